/*
 * Counts ticks down for a repeating callback: each dispatch subtracts the elapsed ticks, and when
 * the budget runs out the callback runs once, then either reloads the full interval or
 * unregisters. The callback may delete this object, so the call never touches members unless the
 * alive flag says the object still exists.
 */
#include "liboxio/runtime/timer_cb.h"

TimerCb::TimerCb(const std::function<int()>& callback, unsigned int intervalTicks, TimerFd& timer)
    : m_interval(intervalTicks),
      m_remaining(intervalTicks),
      m_callback(std::make_shared<std::function<int()>>(callback)),
      m_alive(std::make_shared<bool>(true))
{
    regTimerCallback(timer);
}

TimerCb::~TimerCb()
{
    *m_alive = false;
}

TimerCb* TimerCb::createTimerCb(std::function<int()> callback, unsigned int intervalTicks, TimerFd& timer)
{
    return new TimerCb(callback, intervalTicks, timer);
}

int TimerCb::timeTick(unsigned int ticks, const TimerFd*)
{
    if (m_remaining == 0) {
        return 0;
    }
    // With 5 remaining and 3 ticks, 2 remain; with 5 remaining and 7 ticks, the callback fires
    // once.
    if (ticks < m_remaining) {
        m_remaining -= ticks;
        return 0;
    }
    // Missed expiries beyond the budget fire once, not once per interval.
    m_remaining = 0;
    // Local copies keep the callback and the flag alive even if the callback deletes this object.
    std::shared_ptr<std::function<int()>> callback = m_callback;
    std::shared_ptr<bool> alive = m_alive;
    int result = (*callback)();
    if (!*alive) {
        return 0;
    }
    if (result == 1) {
        m_remaining = m_interval;
    } else {
        unregTimerCallback();
    }
    return 0;
}
