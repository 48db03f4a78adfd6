/*
 * Turns SIGTERM and SIGINT into events of an epoll loop. start() blocks them in the calling
 * thread, opens a non-blocking signalfd for them and registers it with the loop as owned.
 * handleFdEvent drains the descriptor and acts on the first signal only, recording it in an atomic
 * that received() reads. Later signals are read and ignored.
 */
#include "liboxio/runtime/signal_source.h"

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <cerrno>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace oxio {

sigset_t SignalSource::stopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

bool SignalSource::blockStopSignals()
{
    const sigset_t signals = stopSignals();
    const int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (rc != 0) {
        Log::printOxSystemLog(3, "error blocking the stop signals (%i)\n", rc);
        return false;
    }
    return true;
}

SignalSource::SignalSource(Epoll& loop) : EventEpollCallback(&loop), m_loop(loop) {}

SignalSource::~SignalSource() = default;

bool SignalSource::start(Handler handler)
{
    // Blocking comes before the signalfd is made: while a signal is unblocked, its default action
    // ends the process instead of queuing it for the descriptor.
    if (!blockStopSignals()) {
        return false;
    }
    m_handler = std::move(handler);
    const sigset_t signals = stopSignals();
    const int fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        Log::printOxSystemLog(3, "error creating the signal descriptor (%i)\n", errno);
        return false;
    }
    if (!m_registration.reset(m_loop, fd, *this, FdRegistration::Ownership::Owned)) {
        Log::printOxSystemLog(3, "error adding the signal descriptor to the event loop\n");
        m_registration.reset();
        return false;
    }
    return true;
}

int SignalSource::handleFdEvent(int fd, bool, bool, bool, bool)
{
    if (fd < 0 || fd != m_registration.fd()) {
        return 0;
    }
    signalfd_siginfo info{};
    // Several signals may wait; each read takes one.
    while (::read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        const int signal = static_cast<int>(info.ssi_signo);
        int none = 0;
        // The compare-exchange from 0 lets only the first signal through, and m_received is never
        // reset here.
        if (!m_received.compare_exchange_strong(none, signal)) {
            continue; // a second signal while stopping changes nothing
        }
        Log::printOxSystemLog(5, "stopping on signal %i\n", signal);
        // Copied: the handler may destroy this source.
        Handler handler = m_handler;
        if (handler) {
            handler(signal);
        } else {
            m_loop.stopLoop();
        }
        // Returning right after the handler avoids touching members, since the handler may have
        // destroyed this source.
        return 0;
    }
    return 0;
}

} // namespace oxio
