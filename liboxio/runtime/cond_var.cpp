#include "liboxio/runtime/cond_var.h"

#include <chrono>

namespace oxio {

std::shared_ptr<CondVar> CondVar::createSharedCondVar()
{
    return std::make_shared<CondVar>();
}

void CondVar::notify()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
    // The flag stays set, so every thread already waiting must see it too.
    m_cond.notify_all();
}

void CondVar::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this]() { return m_signalled; });
}

bool CondVar::waitFor(unsigned int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this]() { return m_signalled; });
}

void CondVar::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
}

} // namespace oxio
