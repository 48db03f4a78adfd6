/*
 * Carries a transfer's result from the stack to the caller. finish stores the state, count and
 * data under the mutex, and the caller blocks in wait or polls extractIfFinished. The Fd variant
 * signals through a semaphore instead.
 */
#include "liboxcan/stack/sdo_callback.h"

void SdoCallback::finish(SdoTransferState state, unsigned int count, void* data)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info.state = state;
        m_info.done = count;
        // The data pointer is handed to m_info.data, replacing what it held.
        m_info.data.reset(static_cast<unsigned char*>(data));
    }
    m_cond.notify_one();
}

SdoCallbackInfo SdoCallback::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waits until the state leaves SDO_IN_PROGRESS, then moves the whole record out, data
    // included.
    m_cond.wait(lock, [this] { return m_info.state != SDO_IN_PROGRESS; });
    return std::move(m_info);
}

bool SdoCallback::extractIfFinished(SdoCallbackInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // While the transfer runs, only the state and the progress are copied out, so the data stays
    // for the final extract.
    if (m_info.state == SDO_IN_PROGRESS) {
        info.state = SDO_IN_PROGRESS;
        info.done = m_info.done;
        info.total = m_info.total;
        return false;
    }
    info = std::move(m_info);
    return true;
}

void SdoCallback::setProgress(unsigned int done, unsigned int total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info.done = done;
    m_info.total = total;
}

void SdoCallback::setStatus(SdoTransferState state)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info.state = state;
    }
    // notify_all wakes every waiter, and each one checks the state again.
    m_cond.notify_all();
}

void SdoCallbackFd::finish(SdoTransferState state, unsigned int count, void* data)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info.state = state;
        m_info.done = count;
        m_info.data.reset(static_cast<unsigned char*>(data));
    }
    m_semaphore.release();
}

SdoCallbackInfo SdoCallbackFd::getCallbackInfo()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes the record without waiting; the semaphore is left to the caller.
    return std::move(m_info);
}
