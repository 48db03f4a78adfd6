#pragma once

#include "liboxio/runtime/semaphore_fd_async.h"

#include <coroutine>

namespace oxio {

// co_await SemaphoreCbAwait(semaphore, timeoutMs): suspends until the semaphore is taken
// or the time-out expired, and resumes on the semaphore's loop thread. haveLock() tells
// which. An available semaphore is taken without suspending.
class SemaphoreCbAwait : public SemaphoreCb {
public:
    SemaphoreCbAwait(SemaphoreFdAsync& semaphore, unsigned int timeoutMs);

    bool await_ready() const noexcept { return m_locked; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { m_handle = handle; }
    void await_resume() noexcept {}

    void semaphoreLockedCb(bool acquired);
    bool haveLock() const { return m_locked; }

private:
    bool m_locked = false;
    std::coroutine_handle<> m_handle;
};

} // namespace oxio
