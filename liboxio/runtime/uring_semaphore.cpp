/*
 * Implements the eventfd semaphores. SemaphoreFd writes 1 to release a unit and reads to take one,
 * on an EFD_SEMAPHORE eventfd. SemaphoreFdAsync queues that read on an io_uring ring instead of
 * blocking. The awaiter queues the read when awaited and resumes its coroutine from the ring's
 * completion callback.
 */
#include "liboxio/runtime/uring_semaphore.h"

#include <cerrno>
#include <iostream>
#include <sys/eventfd.h>
#include <unistd.h>

SemaphoreFd::SemaphoreFd(unsigned int initialCount)
{
    // In semaphore mode each successful read returns 1 and lowers the counter by one; without
    // EFD_NONBLOCK, a read at zero blocks.
    m_fd = eventfd(initialCount, EFD_SEMAPHORE);
    if (m_fd < 0) {
        std::cerr << "SemaphoreFd::SemaphoreFd() eventfd() failed with errno: " << errno << std::endl;
        m_fd = -1;
    }
}

SemaphoreFd::~SemaphoreFd()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void SemaphoreFd::acquire()
{
    uint64_t value = 0;
    ssize_t n = ::read(m_fd, &value, sizeof(value));
    if (n != static_cast<ssize_t>(sizeof(value))) {
        std::cerr << "SemaphoreFd::acquire() read() failed with: " << n << " and errno: " << errno << std::endl;
    }
}

void SemaphoreFd::release()
{
    uint64_t one = 1;
    ssize_t n = ::write(m_fd, &one, sizeof(one));
    if (n != static_cast<ssize_t>(sizeof(one))) {
        std::cerr << "SemaphoreFd::release() write() failed with: " << n << " and errno: " << errno << std::endl;
    }
}

SemaphoreFdAsync::SemaphoreFdAsync(unsigned int initialCount) : m_semaphore(initialCount) {}

int SemaphoreFdAsync::acquireAsync(IoUring& ring, EventIoUring& registration)
{
    if (registration.callback == nullptr) {
        return -1;
    }
    // The caller's registration is pointed at the semaphore's descriptor, so its completion
    // arrives with that fd.
    registration.fd = m_semaphore.fd();
    if (ring.prepRead(registration, &m_buffer, sizeof(m_buffer)) != 0) {
        return -1;
    }
    int submitted = ring.submit();
    return submitted < 0 ? -1 : 0;
}

SemaphoreFdAsyncAwait::SemaphoreFdAsyncAwait(SemaphoreFdAsync& semaphore, IoUring* ring)
    : IoUringCallback(ring), m_semaphore(semaphore)
{
    m_registration.callback = this;
}

bool SemaphoreFdAsyncAwait::await_ready()
{
    // m_completed is true only if the completion already ran during this call; otherwise
    // await_suspend stores the handle for the callback to resume.
    m_semaphore.acquireAsync(*getIoUringHandle(), m_registration);
    return m_completed;
}

int SemaphoreFdAsyncAwait::handleFdEventComplete(int fd, int, int result)
{
    // A failed read (negative errno) does not hand over a unit.
    if (fd != m_registration.fd || result < 0) {
        return 0;
    }
    // A completion before suspension only sets the flag; after suspension the handle is cleared
    // before resuming, because resuming may end the awaiter's lifetime.
    if (m_handle) {
        std::coroutine_handle<> handle = m_handle;
        m_handle = nullptr;
        handle.resume();
    } else {
        m_completed = true;
    }
    return 0;
}
