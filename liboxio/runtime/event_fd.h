#pragma once

#include <cstdint>

namespace oxio {

// A Linux eventfd for blocking or bounded waits outside an event loop.
class EventFd {
public:
    EventFd(unsigned int initialValue, bool semaphore, bool nonBlocking);
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    bool write(uint64_t value);
    bool read(uint64_t& value);
    // Waits at most timeoutMs (0: poll once, negative: without limit) for a value.
    bool readFor(uint64_t& value, int timeoutMs);

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace oxio
