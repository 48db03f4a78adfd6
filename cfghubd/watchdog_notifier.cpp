/*
 * Sends the systemd watchdog keep-alive from a loop time-out that is armed again after each
 * notification.
 */
#include "cfghubd/watchdog_notifier.h"

#include <climits>
#include <systemd/sd-daemon.h>

unsigned int WatchdogNotifier::intervalMs(uint64_t watchdogUsec)
{
    // Microseconds divided by 3000 give a third of the period in milliseconds: 30 000 000 µs gives
    // 10 000 ms. The result is clamped to UINT_MAX.
    uint64_t ms = watchdogUsec / 3000;
    return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(ms);
}

bool WatchdogNotifier::start(unsigned int intervalMs, Epoll& loop)
{
    if (intervalMs == 0) {
        return false;
    }
    m_intervalMs = intervalMs;
    m_timeout = Timeout::createTimeoutCb(intervalMs, [this]() { notify(); }, loop);
    return m_timeout->attached();
}

void WatchdogNotifier::notify()
{
    sd_notify(0, "WATCHDOG=1");
    // Arming again here makes the next notification follow one interval later.
    m_timeout->rearm(m_intervalMs);
}
