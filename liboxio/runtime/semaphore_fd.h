#pragma once

namespace oxio {

// A binary event between threads on a non-blocking eventfd (not in semaphore mode): one
// successful read takes the whole counter, so several releases before one acquire count
// as one. release() is safe from any thread.
class SemaphoreFd {
public:
    explicit SemaphoreFd(unsigned int initialCount = 0);
    virtual ~SemaphoreFd();
    SemaphoreFd(const SemaphoreFd&) = delete;
    SemaphoreFd& operator=(const SemaphoreFd&) = delete;

    // Closes the descriptor.
    virtual void reset();

    // Blocks until released or `timeoutMs` passed; 0 waits without limit.
    bool acquire(unsigned int timeoutMs);
    // One non-blocking attempt.
    bool try_acquire();
    bool release();

    int fd() const { return m_fd; }

protected:
    int m_fd = -1;
};

} // namespace oxio
