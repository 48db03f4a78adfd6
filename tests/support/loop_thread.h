#pragma once

#include "liboxio/runtime/epoll.h"

#include <chrono>
#include <functional>
#include <thread>

namespace oxtest {

// An event loop running on a thread of its own for the lifetime of the object. Objects
// that belong to the loop are created, used and destroyed through call(), so that the
// test thread never touches them while the loop runs.
class LoopThread {
public:
    LoopThread();
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    Epoll& loop() { return m_loop; }

    // Runs `work` on the loop's thread and waits for it; false when the loop no longer
    // runs (then `work` is run on the calling thread, so clean-up still happens).
    bool call(const std::function<void()>& work);
    // Evaluates `condition` on the loop's thread every few milliseconds until it holds
    // or `timeout` passed.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
    // Whether run() has returned (a handler reported a fatal error).
    bool stopped() const { return m_finished; }
    int result() const { return m_result; }

private:
    Epoll m_loop;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
    int m_result = 0;
};

} // namespace oxtest
