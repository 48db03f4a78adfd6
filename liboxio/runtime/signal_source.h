#pragma once

#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"

#include <atomic>
#include <csignal>
#include <functional>

class Epoll;

namespace oxio {

// The stop signals of a daemon (SIGTERM from the service manager, SIGINT from a terminal)
// as a source of its event loop: a signalfd whose handler, on the loop's thread, ends the
// loop like any other event, so the daemon's destructors run and it can say goodbye.
//
// A signalfd only sees signals that no thread takes by its default action: the signals
// must be blocked in every thread of the process. Call blockStopSignals() first thing in
// main, before any thread starts; threads inherit the mask. Programs the daemon starts
// inherit it too: spawn them with childSpawnAttributes() (spawn_attributes.h).
class SignalSource : public EventEpollCallback {
public:
    using Handler = std::function<void(int signal)>;

    // SIGTERM and SIGINT.
    static sigset_t stopSignals();
    // Blocks the stop signals in the calling thread; false when the mask cannot be changed.
    static bool blockStopSignals();

    explicit SignalSource(Epoll& loop);
    virtual ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    // Blocks the stop signals in the calling thread and registers the signalfd with the
    // loop. On a stop signal the handler runs on the loop's thread; without one the loop
    // is stopped. False (logged) when the descriptor cannot be made or registered.
    bool start(Handler handler = {});
    // The stop signal that arrived first, 0 while none has. Safe from any thread.
    int received() const { return m_received.load(); }

    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;

private:
    Epoll& m_loop;
    FdRegistration m_registration;
    Handler m_handler;
    std::atomic<int> m_received{0};
};

} // namespace oxio
