#pragma once

#include "liboxio/runtime/time_tick.h"
#include "liboxio/runtime/timer_fd.h"

#include <cstdint>
#include <functional>
#include <memory>

// A repeating callback counted in ticks of its tick source. The callback returns 1 to
// run again after another full interval; any other result stops it for good. The
// callback may delete its own TimerCb (the usual end of one created by createTimerCb).
class TimerCb : public ITimeTick {
public:
    TimerCb(const std::function<int()>& callback, unsigned int intervalTicks, TimerFd& timer);
    virtual ~TimerCb();

    // The caller owns and deletes the result.
    static TimerCb* createTimerCb(std::function<int()> callback, unsigned int intervalTicks, TimerFd& timer);

    int timeTick(unsigned int ticks, const TimerFd* timer) override;

    uint32_t remainingTicks() const { return m_remaining; }

private:
    uint32_t m_interval;
    uint32_t m_remaining; // 0 = stopped
    // Shared, so a call survives the callback deleting this object; the flag tells the
    // caller afterwards whether the object still exists.
    std::shared_ptr<std::function<int()>> m_callback;
    std::shared_ptr<bool> m_alive;
};
