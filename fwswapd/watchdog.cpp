/*
 * Feeds systemd's watchdog from the event loop: start() turns WATCHDOG_USEC into a feeding period
 * and arms a one-shot timeout whose callback notifies systemd and rearms it.
 */
#include "fwswapd/watchdog.h"

#include "fwswapd/systemd_notify.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/timeout.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

Watchdog::Watchdog(ISystemdNotify& notify) : m_notify(notify) {}

Watchdog::~Watchdog() = default;

unsigned int Watchdog::feedingPeriodMs(const char* watchdogUsec)
{
    // strtoull accepts leading spaces and a minus sign; requiring a digit first refuses both.
    if (watchdogUsec == nullptr || *watchdogUsec < '0' || *watchdogUsec > '9') {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long usec = std::strtoull(watchdogUsec, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return 0;
    }
    // Dividing by 3000 gives a third in milliseconds: "30000000" gives 10000, and anything under
    // 3000 gives 0.
    const unsigned long long period = usec / 3000;
    return period > std::numeric_limits<unsigned int>::max() ? std::numeric_limits<unsigned int>::max()
                                                             : static_cast<unsigned int>(period);
}

Watchdog::Start Watchdog::start(Epoll& loop)
{
    uint64_t usec = 0;
    if (m_notify.watchdogEnabled(&usec) <= 0) {
        oxio::Log::printOxSystemLog(5, "watchdog not enabled\n");
        return Start::NotWanted;
    }
    m_periodMs = feedingPeriodMs(std::getenv("WATCHDOG_USEC"));
    if (m_periodMs == 0) {
        oxio::Log::printOxSystemLog(2, "invalid watchdog time\n");
        return Start::Invalid;
    }
    m_timeout = Timeout::createTimeoutCb(m_periodMs, [this]() { feed(); }, loop);
    return Start::Running;
}

void Watchdog::feed()
{
    m_notify.notify("WATCHDOG=1");
    if (m_timeout) {
        m_timeout->rearm(m_periodMs);
    }
}
