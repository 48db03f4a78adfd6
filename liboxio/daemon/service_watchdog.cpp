#include "liboxio/daemon/service_watchdog.h"

#include "liboxio/daemon/service_notify.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/timeout.h"

#include <limits>

namespace oxio {

ServiceWatchdog::ServiceWatchdog(Epoll& loop, IServiceNotify& notify) : m_loop(loop), m_notify(notify) {}

ServiceWatchdog::~ServiceWatchdog() = default;

unsigned int ServiceWatchdog::feedingPeriodMs(uint64_t watchdogUsec)
{
    const uint64_t ms = watchdogUsec / 3000;
    return ms > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max()
                                                         : static_cast<unsigned int>(ms);
}

ServiceWatchdog::Start ServiceWatchdog::start()
{
    uint64_t usec = 0;
    const int wanted = m_notify.watchdogEnabled(&usec);
    if (wanted == 0) {
        Log::printOxSystemLog(5, "watchdog not enabled\n");
        return Start::NotWanted;
    }
    // A negative answer is a WATCHDOG_USEC that is set but no period ("0", "abc"): the
    // manager wants a watchdog that cannot be fed, which is no reason to run without one.
    m_periodMs = wanted > 0 ? feedingPeriodMs(usec) : 0;
    if (m_periodMs == 0) {
        Log::printOxSystemLog(2, "invalid watchdog time\n");
        return Start::Invalid;
    }
    m_timeout = Timeout::createTimeoutCb(m_periodMs, [this]() { feed(); }, m_loop);
    if (!m_timeout->attached()) {
        Log::printOxSystemLog(2, "error arming the watchdog time-out\n");
        m_timeout.reset();
        return Start::Invalid;
    }
    return Start::Running;
}

void ServiceWatchdog::feed()
{
    m_notify.notify("WATCHDOG=1");
    m_timeout->rearm(m_periodMs);
}

} // namespace oxio
