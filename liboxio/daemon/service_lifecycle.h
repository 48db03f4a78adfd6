#pragma once

#include "liboxio/daemon/service_notify.h"
#include "liboxio/daemon/service_watchdog.h"
#include "liboxio/runtime/signal_source.h"

#include <atomic>
#include <memory>

class Epoll;
class Mqtt;

namespace oxio {

// The life of a daemon under the service manager, kept by its event loop:
// 1. main blocks the stop signals before any thread starts (SignalSource::blockStopSignals),
//    then sets the daemon up;
// 2. start(): SIGTERM and SIGINT become a source of the loop that ends it, and the
//    watchdog is fed from the loop (an invalid watchdog period ends the daemon with 1);
// 3. readyWhenSubscribed(): "READY=1" goes out once the broker has acknowledged the
//    connection and every subscription, so a unit ordered after the daemon cannot lose
//    its first request;
// 4. the loop runs; when a stop signal ended it, stopping() says "STOPPING=1", the daemon
//    tears down (subscriptions before the connection) and exits with 0.
// Everything but stopSignal() and readySent() belongs to the loop's thread (or to the time
// before the loop runs).
class ServiceLifecycle {
public:
    explicit ServiceLifecycle(Epoll& loop, IServiceNotify& notify = IServiceNotify::systemd());
    ~ServiceLifecycle();
    ServiceLifecycle(const ServiceLifecycle&) = delete;
    ServiceLifecycle& operator=(const ServiceLifecycle&) = delete;

    // Invalid: the daemon must end with status 1 (logged). A signal source that cannot be
    // made is logged; the daemon then runs on and stops by the signal's default action.
    ServiceWatchdog::Start start();
    // "READY=1" once `client` is connected and all its subscriptions are acknowledged.
    void readyWhenSubscribed(Mqtt& client);
    bool readySent() const { return m_state->ready.load(); }
    // The stop signal that ended the loop, 0 when none did.
    int stopSignal() const { return m_signals.received(); }
    // "STOPPING=1".
    void stopping();

private:
    // What the readiness callback needs; it may outlive this object inside the client.
    struct State {
        IServiceNotify* notify = nullptr;
        std::atomic<bool> ready{false};
    };

    IServiceNotify& m_notify;
    std::shared_ptr<State> m_state;
    SignalSource m_signals;
    ServiceWatchdog m_watchdog;
};

} // namespace oxio
