#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace oxio {

// A signal between threads that stays set until reset(): every wait after notify()
// returns at once.
class CondVar {
public:
    static std::shared_ptr<CondVar> createSharedCondVar();

    void notify();
    void wait();
    // Waits at most `ms` milliseconds; returns whether the signal is set.
    bool waitFor(unsigned int ms);
    void reset();

private:
    bool m_signalled = false;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

} // namespace oxio
