#pragma once

#include "liboxio/runtime/time_tick.h"
#include "liboxio/runtime/timer_fd.h"

#include <coroutine>
#include <cstdint>

// Awaitable that resumes a coroutine after a number of ticks of a tick source, on the
// loop's thread inside the timer's dispatch. 0 ticks resumes without suspending.
class TimeAwait : public ITimeTick {
public:
    TimeAwait(unsigned int ticks, TimerFd& timer);
    ~TimeAwait() = default;

    bool await_ready() const noexcept { return m_remaining == 0; }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() noexcept {}

    int timeTick(unsigned int ticks, const TimerFd* timer) override;

private:
    TimerFd* m_useTimer;
    std::coroutine_handle<> m_handle;
    uint32_t m_remaining;
};
