#pragma once

#include "liboxio/runtime/time_tick.h"
#include "liboxio/runtime/timer_fd.h"

#include <cstdint>
#include <functional>

// A repeating callback counted in ticks of its tick source. The callback returns 1 to
// run again after another full interval; any other result stops it for good.
class TimerCb : public ITimeTick {
public:
    TimerCb(const std::function<int()>& callback, unsigned int intervalTicks, TimerFd& timer);
    virtual ~TimerCb() = default;

    // The caller owns and deletes the result.
    static TimerCb* createTimerCb(std::function<int()> callback, unsigned int intervalTicks, TimerFd& timer);

    int timeTick(unsigned int ticks, const TimerFd* timer) override;

    uint32_t remainingTicks() const { return m_remaining; }

private:
    uint32_t m_interval;
    uint32_t m_remaining; // 0 = stopped
    std::function<int()> m_callback;
};
