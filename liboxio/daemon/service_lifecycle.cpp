/*
 * Sends the daemon's service manager notifications and starts its signal source and watchdog,
 * keeping readiness in a shared block the subscription callback can reach.
 */
#include "liboxio/daemon/service_lifecycle.h"

#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/epoll.h"

namespace oxio {

ServiceLifecycle::ServiceLifecycle(Epoll& loop, IServiceNotify& notify)
    : m_notify(notify), m_state(std::make_shared<State>()), m_signals(loop), m_watchdog(loop, notify)
{
    m_state->notify = &notify;
}

ServiceLifecycle::~ServiceLifecycle() = default;

ServiceWatchdog::Start ServiceLifecycle::start()
{
    m_signals.start();
    return m_watchdog.start();
}

void ServiceLifecycle::readyWhenSubscribed(Mqtt& client)
{
    std::weak_ptr<State> state = m_state;
    client.whenSubscribed([state]() {
        // The weak pointer turns a callback after this object is gone into nothing, and exchange
        // sends READY=1 at most once however often it fires.
        if (std::shared_ptr<State> alive = state.lock(); alive && !alive->ready.exchange(true)) {
            alive->notify->notify("READY=1");
        }
    });
}

void ServiceLifecycle::stopping()
{
    m_notify.notify("STOPPING=1");
}

} // namespace oxio
