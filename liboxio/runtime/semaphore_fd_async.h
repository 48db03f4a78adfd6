#pragma once

#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"
#include "liboxio/runtime/semaphore_fd.h"
#include "liboxio/runtime/timeout.h"

#include <functional>
#include <list>
#include <memory>

class Epoll;

namespace oxio {

class SemaphoreCb;

// A SemaphoreFd whose waiters are served on an event loop, strictly in arrival order, one
// waiter per successful read of the counter. The wait list belongs to the loop thread;
// release() may come from any thread and wakes the loop through the eventfd.
class SemaphoreFdAsync : public SemaphoreFd, public EventEpollCallback {
public:
    explicit SemaphoreFdAsync(unsigned int initialCount = 0);
    ~SemaphoreFdAsync() override;

    // The loop the waiters are served on (the default loop when never set).
    void setEventloopHandle(Epoll& loop);

    // Queues `waiter`; with `queueOnly` false and nobody waiting, an available counter is
    // taken and the waiter is told at once.
    void acquireAsync(SemaphoreCb& waiter, bool queueOnly);
    std::unique_ptr<SemaphoreCb> acquireAsync(std::function<void(bool)> callback, unsigned int timeoutMs);
    // (sic) Removes every entry of `waiter`.
    void cancle(SemaphoreCb& waiter);

    bool epollStartWatch();
    void epollStopWatch();
    void reset() override;

    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;

    size_t waiterCount() const { return m_waiters.size(); }
    bool watching() const { return m_registration.fd() >= 0; }

private:
    FdRegistration m_registration;
    std::list<SemaphoreCb*> m_waiters;
};

// One asynchronous waiter: told true when it got the semaphore, false when its time-out
// expired first. Reusable; destroying it cancels the wait.
class SemaphoreCb {
public:
    SemaphoreCb() = default;
    SemaphoreCb(SemaphoreFdAsync& semaphore, std::function<void(bool)> callback, unsigned int timeoutMs);
    virtual ~SemaphoreCb();
    SemaphoreCb(const SemaphoreCb&) = delete;
    SemaphoreCb& operator=(const SemaphoreCb&) = delete;

    void acquireAsync(SemaphoreFdAsync& semaphore, std::function<void(bool)> callback, unsigned int timeoutMs);
    // Starts a wait, cancelling one in progress; `timeoutMs` 0 waits without limit.
    void acquireAsync(SemaphoreFdAsync& semaphore, unsigned int timeoutMs);
    void triggerCb(bool acquired);
    bool pending() const { return m_semaphore != nullptr; }
    // (sic) Ends a wait silently.
    void cancle();

private:
    friend class SemaphoreFdAsync;

    void timeoutExpired();
    // The semaphore is going away: forget it without telling the callback.
    void detachSemaphore();

    SemaphoreFdAsync* m_semaphore = nullptr;
    std::function<void(bool)> m_callback;
    std::unique_ptr<TimeoutCb> m_timeout;
};

} // namespace oxio
