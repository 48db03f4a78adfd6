/*
 * Runs an Epoll loop on a thread started in the constructor. m_finished marks that run() returned,
 * and m_result keeps its value. call queues work with pushWork and blocks on a promise, or runs
 * the work on the caller's thread when the loop can't. waitFor polls a condition through call.
 */
#include "support/loop_thread.h"

#include <future>
#include <memory>

namespace oxtest {

LoopThread::LoopThread()
{
    m_loop.setup(nullptr);
    m_thread = std::thread([this]() {
        m_result = m_loop.run();
        m_finished = true;
    });
}

LoopThread::~LoopThread()
{
    m_loop.stopLoop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool LoopThread::call(const std::function<void()>& work)
{
    if (m_finished) {
        work();
        return false;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!m_loop.pushWork([work, done]() {
            work();
            done->set_value();
        })) {
        work();
        return false;
    }
    // Wakes every 20 ms to check for a loop that ended with the work still queued, which would
    // otherwise leave this wait hanging.
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (m_finished) {
            // The loop ended before it got to the work.
            if (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                work();
                return false;
            }
        }
    }
    return true;
}

bool LoopThread::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        bool holds = false;
        if (!call([&]() { holds = condition(); })) {
            // Without the loop, the condition was just evaluated here, so its result is final.
            return holds;
        }
        if (holds) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace oxtest
