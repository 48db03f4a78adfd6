/*
 * Drives an sd-bus connection from the epoll loop. After each round of processing, the
 * connection's poll data decides the descriptor registration (added, moved to a new descriptor, or
 * given new events) and a one-shot time-out for its next deadline. Readiness on the descriptor and
 * the expiring time-out both lead back to process(), so registration and deadline are refreshed
 * after every round.
 */
#include "cfghubd/sdbus_connection.h"

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <algorithm>
#include <poll.h>
#include <sdbus-c++/Error.h>
#include <time.h>

using oxio::Log;

SdbusConnection::SdbusConnection(std::unique_ptr<sdbus::IConnection> connection, Epoll* loop)
    : EventEpollCallback(loop), m_connection(std::move(connection)), m_registration(this, -1)
{
    updateRegistration();
}

SdbusConnection::~SdbusConnection()
{
    // Dropped first so that no pending time-out can call process() while the registration is being
    // removed.
    m_timeout.reset();
    if (m_registered) {
        getEpollHandle()->eventsRemoveFd(m_registration);
    }
}

bool SdbusConnection::process()
{
    try {
        // Drains every queued request until processPendingRequest() reports none left; an sd-bus
        // error ends the draining early, but the registration is still refreshed below.
        while (m_connection->processPendingRequest()) {
        }
    } catch (const sdbus::Error& error) {
        Log::printOxSystemLog(3, "error processing d-bus events: %s %s\n", error.getName().c_str(),
            error.getMessage().c_str());
    }
    return updateRegistration();
}

int SdbusConnection::handleFdEvent(int fd, bool, bool, bool, bool)
{
    // Events of any other descriptor are ignored; a failed registration update returns -1 to the
    // loop.
    if (fd != m_registration.fd) {
        return 0;
    }
    return process() ? 0 : -1;
}

bool SdbusConnection::updateRegistration()
{
    sdbus::IConnection::PollData data = m_connection->getEventLoopPollData();
    bool in = (data.events & POLLIN) != 0;
    bool out = (data.events & POLLOUT) != 0;
    Epoll* loop = getEpollHandle();
    // A first registration or a new descriptor needs remove and add; the same descriptor with
    // other events needs only a modify. m_events changes only after success, so a failed change is
    // tried again on the next call.
    if (!m_registered || data.fd != m_registration.fd) {
        if (m_registered) {
            loop->eventsRemoveFd(m_registration);
            m_registered = false;
        }
        m_registration.fd = data.fd;
        if (!loop->eventAddFd(m_registration, in, out, false)) {
            return false;
        }
        m_registered = true;
        m_events = data.events;
    } else if (m_events != data.events) {
        if (!loop->eventModifyFd(m_registration, in, out, false)) {
            return false;
        }
        m_events = data.events;
    }
    m_timeout.reset();
    // UINT64_MAX means no deadline. The deadline is absolute microseconds on CLOCK_MONOTONIC,
    // turned into milliseconds rounded up and capped at one day: 1500 µs ahead gives (1500 + 999)
    // / 1000 = 2 ms, a passed deadline gives 1 ms.
    if (data.timeout_usec != UINT64_MAX && data.timeout_usec != 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        uint64_t ms = data.timeout_usec > nowUsec ? (data.timeout_usec - nowUsec + 999) / 1000 : 1;
        ms = std::min<uint64_t>(ms, 24u * 3600u * 1000u);
        if (ms > 0) {
            m_timeout = Timeout::createTimeoutCb(static_cast<unsigned int>(ms), [this]() { process(); }, *loop);
        }
    }
    return true;
}
