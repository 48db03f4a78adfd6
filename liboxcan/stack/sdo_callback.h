#pragma once

#include "liboxcan/stack/sdo_callback_info.h"
#include "liboxcan/stack/sdo_transfer_state.h"
#include "liboxio/runtime/semaphore_cb_await.h"
#include "liboxio/runtime/semaphore_fd_async.h"

#include <condition_variable>
#include <mutex>

// How the client channel hands the result of a request back: exactly one finish call per
// request, on the CAN thread. `data` is memory the client allocated (null otherwise); the
// callback owns it from then on and releases it with free.
class ISdoCallback {
public:
    virtual ~ISdoCallback() = default;
    virtual void finish(SdoTransferState state, unsigned int count, void* data) = 0;
};

// Waited on by a blocking thread; also polled for progress.
class SdoCallback : public ISdoCallback {
public:
    void finish(SdoTransferState state, unsigned int count, void* data) override;
    // Blocks while the request runs, then moves the result out.
    SdoCallbackInfo wait();
    // While running: copies only the progress counters and returns false. Afterwards moves
    // the result out and returns true.
    bool extractIfFinished(SdoCallbackInfo& info);
    void setProgress(unsigned int done, unsigned int total);
    // Ends the request without the channel (a request refused before it was posted).
    void setStatus(SdoTransferState state);

private:
    SdoCallbackInfo m_info;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// Waited on by an event loop: finish releases a semaphore whose descriptor the loop watches.
class SdoCallbackFd : public ISdoCallback {
public:
    SdoCallbackFd() : m_semaphore(0) {}

    void finish(SdoTransferState state, unsigned int count, void* data) override;
    // co_await callback.wait(): resumes on the semaphore's loop once finish has run.
    oxio::SemaphoreCbAwait wait() { return oxio::SemaphoreCbAwait(m_semaphore, 0); }
    // Moves the result out.
    SdoCallbackInfo getCallbackInfo();
    oxio::SemaphoreFdAsync& semaphore() { return m_semaphore; }

private:
    SdoCallbackInfo m_info;
    std::mutex m_mutex;
    oxio::SemaphoreFdAsync m_semaphore;
};
