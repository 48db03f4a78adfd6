/*
 * Counts down the ticks of a TimerFd and resumes the suspended coroutine once the count reaches
 * zero.
 */
#include "liboxio/runtime/time_await.h"

TimeAwait::TimeAwait(unsigned int ticks, TimerFd& timer) : m_useTimer(&timer), m_remaining(ticks) {}

void TimeAwait::await_suspend(std::coroutine_handle<> handle)
{
    m_handle = handle;
    regTimerCallback(*m_useTimer);
}

int TimeAwait::timeTick(unsigned int ticks, const TimerFd*)
{
    if (m_remaining == 0) {
        return 0;
    }
    // Ticks arrive in batches: with 5 remaining, 3 delivered leave 2, while 7 delivered finish the
    // wait.
    if (ticks < m_remaining) {
        m_remaining -= ticks;
        return 0;
    }
    m_remaining = 0;
    unregTimerCallback();
    if (m_handle) {
        std::coroutine_handle<> handle = m_handle;
        m_handle = nullptr;
        handle.resume();
    }
    return 0;
}
