/*
 * Wraps a single eventfd for waits outside an event loop. write() adds to its counter; read()
 * takes the counter, or 1 in semaphore mode. readFor() polls for the remaining time and tries the
 * read again when the value was taken first.
 */
#include "liboxio/runtime/event_fd.h"

#include "liboxio/runtime/log.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace oxio {

EventFd::EventFd(unsigned int initialValue, bool semaphore, bool nonBlocking)
{
    // With EFD_SEMAPHORE each read returns 1 and decrements the counter; without it a read returns
    // the whole counter and sets it to zero.
    int flags = (semaphore ? EFD_SEMAPHORE : 0) | (nonBlocking ? EFD_NONBLOCK : 0);
    m_fd = eventfd(initialValue, flags);
    if (m_fd < 0) {
        Log::printOxSystemLog(3, "eventFd: error in creation eventfd (%i)\n", errno);
        // If creation fails, every later read or write fails on the descriptor -1 and is logged.
        m_fd = -1;
    }
}

EventFd::~EventFd()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool EventFd::write(uint64_t value)
{
    if (::write(m_fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
        Log::printOxSystemLog(3, "eventFd: error in write (%i)\n", errno);
        return false;
    }
    return true;
}

bool EventFd::read(uint64_t& value)
{
    value = 0;
    ssize_t n = ::read(m_fd, &value, sizeof(value));
    if (n == static_cast<ssize_t>(sizeof(value))) {
        return true;
    }
    // EAGAIN only comes from a nonblocking eventfd whose counter is zero, and it is not logged.
    if (n < 0 && errno == EAGAIN) {
        return false;
    }
    Log::printOxSystemLog(3, "eventFd: error in read (%i)\n", errno);
    return false;
}

bool EventFd::readFor(uint64_t& value, int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start).count();
        if (timeoutMs > 0 && elapsed >= timeoutMs) {
            return false;
        }
        pollfd pfd{m_fd, POLLIN, 0};
        // Example: with timeoutMs 100 and 30 ms elapsed, poll waits 70; a 0 or negative timeout is
        // passed as it is, so poll either returns at once or waits without limit.
        int rc = poll(&pfd, 1, timeoutMs > 0 ? timeoutMs - static_cast<int>(elapsed) : timeoutMs);
        if (rc < 0) {
            Log::printOxSystemLog(3, "eventFd: error in poll (%i)\n", errno);
            return false;
        }
        // A poll timeout returns 0 and leaves revents empty, so it ends here as false.
        if ((pfd.revents & POLLIN) == 0) {
            Log::printOxSystemLog(3, "eventFd: error in poll, not ready\n");
            return false;
        }
        if (read(value)) {
            return true;
        }
        // EAGAIN means the value was taken between poll and read; the loop then waits again for
        // whatever time is left.
        if (errno != EAGAIN) {
            return false;
        }
    }
}

} // namespace oxio
