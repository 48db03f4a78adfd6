/*
 * Wraps a non-blocking eventfd as a wake-up between threads: release() adds 1 to the counter, and
 * each successful 8-byte read empties it. acquire() waits with poll() measured on the monotonic
 * clock, try_acquire() makes a single read, and reset() closes the descriptor. The constructor
 * leaves the descriptor at -1 when eventfd fails.
 */
#include "liboxio/runtime/semaphore_fd.h"

#include "liboxio/runtime/log.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace oxio {

SemaphoreFd::SemaphoreFd(unsigned int initialCount)
{
    m_fd = eventfd(initialCount, EFD_NONBLOCK);
    if (m_fd < 0) {
        Log::printOxSystemLog(3, "error in semaphore setup eventfd (%i)\n", errno);
        m_fd = -1;
    }
}

SemaphoreFd::~SemaphoreFd()
{
    SemaphoreFd::reset();
}

void SemaphoreFd::reset()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

bool SemaphoreFd::acquire(unsigned int timeoutMs)
{
    // poll() ignores negative descriptors: without this an unlimited wait would never end.
    if (m_fd < 0) {
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Elapsed time is recomputed on every round, so a retry after EINTR or a lost race polls
        // only for the time left: with timeoutMs 500 and 320 ms gone, poll waits 180 ms. A
        // timeoutMs of 0 passes -1, which means no limit.
        const auto elapsed = static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start).count());
        if (timeoutMs != 0 && elapsed >= timeoutMs) {
            return false;
        }
        pollfd pfd{m_fd, POLLIN, 0};
        int rc = poll(&pfd, 1, timeoutMs != 0 ? static_cast<int>(timeoutMs - elapsed) : -1);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log::printOxSystemLog(3, "error in semaphore fd acquire poll (%i, %i)\n", rc, errno);
            return false;
        }
        // A time-out (rc 0) leaves revents empty and ends the attempt here with false.
        if ((pfd.revents & POLLIN) == 0) {
            Log::printOxSystemLog(3, "error in semaphore fd acquire poll not ready\n");
            return false;
        }
        uint64_t value = 0;
        ssize_t n = ::read(m_fd, &value, sizeof(value));
        // A full read takes the whole counter, however many releases added to it.
        if (n == static_cast<ssize_t>(sizeof(value))) {
            return true;
        }
        if (n < 0 && errno == EAGAIN) {
            continue; // another thread took it between poll and read
        }
        Log::printOxSystemLog(3, "error in semaphore fd acquire read eventfd (%i, %i)\n", static_cast<int>(n), errno);
        return false;
    }
}

bool SemaphoreFd::try_acquire()
{
    uint64_t value = 0;
    ssize_t n = ::read(m_fd, &value, sizeof(value));
    if (n == static_cast<ssize_t>(sizeof(value))) {
        return true;
    }
    if (n < 0 && errno == EAGAIN) {
        return false;
    }
    Log::printOxSystemLog(3, "error in semaphore fd acquire read eventfd (%i, %i)\n", static_cast<int>(n), errno);
    return false;
}

bool SemaphoreFd::release()
{
    uint64_t one = 1;
    if (::write(m_fd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        Log::printOxSystemLog(3, "error in semaphore fd release (%i)\n", errno);
        return false;
    }
    return true;
}

} // namespace oxio
