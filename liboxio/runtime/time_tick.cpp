/*
 * Keeps tick callbacks and the TimerFd lists they sit in consistent. Registering adds a callback
 * to a timer's list, and unregistering or destruction removes it. clearTimerCallback lets a dying
 * timer drop the back-reference without any removal call.
 */
#include "liboxio/runtime/time_tick.h"

#include "liboxio/runtime/timer_fd.h"

#include <algorithm>

void ITimeTick::regTimerCallback(TimerFd& timer)
{
    // A single-timer callback ignores a second registration until it is unregistered.
    if (m_timer != nullptr) {
        return;
    }
    m_timer = &timer;
    timer.addToList(*this);
}

void ITimeTick::unregTimerCallback()
{
    if (m_timer != nullptr) {
        m_timer->removeFromList(*this);
        m_timer = nullptr;
    }
}

void ITimeTick::clearTimerCallback(TimerFd& timer)
{
    if (m_timer == &timer) {
        m_timer = nullptr;
    }
}

ITimeTick::~ITimeTick()
{
    if (m_timer != nullptr) {
        m_timer->removeFromList(*this);
    }
}

void ITimeTickMulti::regTimerCallback(TimerFd& timer)
{
    timer.addToList(*this);
    m_timers.push_back(&timer);
}

void ITimeTickMulti::unregTimerCallback(TimerFd& timer)
{
    // Every entry for that timer is removed, with one removeFromList call per entry.
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (*it == &timer) {
            timer.removeFromList(*this);
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
}

void ITimeTickMulti::clearTimerCallback(TimerFd& timer)
{
    m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), &timer), m_timers.end());
}

ITimeTickMulti::~ITimeTickMulti()
{
    for (TimerFd* timer : m_timers) {
        timer->removeFromList(*this);
    }
}
