#include "liboxio/runtime/semaphore_cb_await.h"

namespace oxio {

SemaphoreCbAwait::SemaphoreCbAwait(SemaphoreFdAsync& semaphore, unsigned int timeoutMs)
{
    acquireAsync(semaphore, [this](bool acquired) { semaphoreLockedCb(acquired); }, timeoutMs);
}

void SemaphoreCbAwait::semaphoreLockedCb(bool acquired)
{
    m_locked = acquired;
    if (m_handle) {
        // The resumed coroutine usually destroys this awaitable: touch nothing afterwards.
        std::coroutine_handle<> handle = m_handle;
        m_handle = nullptr;
        handle.resume();
    }
}

} // namespace oxio
