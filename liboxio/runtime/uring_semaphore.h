#pragma once

#include "liboxio/runtime/io_uring.h"

#include <coroutine>
#include <cstdint>

// The older semaphores that wait through the io_uring ring. Failures are written to
// standard error. New code uses oxio::SemaphoreFd and oxio::SemaphoreFdAsync.

// A counting semaphore on a blocking eventfd in semaphore mode: each acquire takes one unit.
class SemaphoreFd {
public:
    explicit SemaphoreFd(unsigned int initialCount = 0);
    ~SemaphoreFd();
    SemaphoreFd(const SemaphoreFd&) = delete;
    SemaphoreFd& operator=(const SemaphoreFd&) = delete;

    // Blocks until one unit is available.
    void acquire();
    void release();

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// A SemaphoreFd whose units are taken by reads queued on a ring.
class SemaphoreFdAsync {
public:
    explicit SemaphoreFdAsync(unsigned int initialCount = 0);

    // Queues and submits a read of one unit for `registration`, whose callback is told on
    // completion; -1 when nothing was queued.
    int acquireAsync(IoUring& ring, EventIoUring& registration);

    SemaphoreFd& semaphore() { return m_semaphore; }

private:
    SemaphoreFd m_semaphore;
    uint64_t m_buffer = 0;
};

// co_await SemaphoreFdAsyncAwait(semaphore, ring): resumes on the ring's loop thread once a
// unit was taken. Must stay in place until then (the queued read refers to it).
class SemaphoreFdAsyncAwait : public IoUringCallback {
public:
    SemaphoreFdAsyncAwait(SemaphoreFdAsync& semaphore, IoUring* ring);
    SemaphoreFdAsyncAwait(const SemaphoreFdAsyncAwait&) = delete;
    SemaphoreFdAsyncAwait& operator=(const SemaphoreFdAsyncAwait&) = delete;

    // Queues the read; true only when it already completed.
    bool await_ready();
    void await_suspend(std::coroutine_handle<> handle) noexcept { m_handle = handle; }
    void await_resume() noexcept {}

    int handleFdEventComplete(int fd, int operation, int result) override;

    bool completed() const { return m_completed; }

private:
    SemaphoreFdAsync& m_semaphore;
    EventIoUring m_registration;
    std::coroutine_handle<> m_handle;
    bool m_completed = false;
};
