#pragma once

#include <coroutine>
#include <exception>
#include <utility>

// A coroutine of the CAN service (designation reader, log read-out, message action). It
// starts at once and keeps its frame after it has finished, so its owner can tell a
// running reader from a finished one (done()) and destroys the frame by dropping the task.
// Dropping a task that is suspended destroys the frame with its awaitables, which cancel
// their waits.
class CanTask {
public:
    struct promise_type {
        CanTask get_return_object() { return CanTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };

    CanTask() = default;
    CanTask(CanTask&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    CanTask& operator=(CanTask&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    CanTask(const CanTask&) = delete;
    CanTask& operator=(const CanTask&) = delete;
    ~CanTask() { reset(); }

    // A coroutine exists and has not reached its end.
    bool running() const { return m_handle && !m_handle.done(); }
    void reset()
    {
        if (m_handle) {
            std::exchange(m_handle, nullptr).destroy();
        }
    }

private:
    explicit CanTask(std::coroutine_handle<promise_type> handle) : m_handle(handle) {}
    std::coroutine_handle<promise_type> m_handle;
};
