/*
 * Serves the waiters of an eventfd semaphore on an event loop. A SemaphoreCb, optionally with a
 * Timeout, is queued in the semaphore's first-in first-out list, and the loop watches the eventfd
 * only while that list is non-empty. Each readable event consumes the counter once and hands it to
 * the front waiter through triggerCb, which clears the waiter's time-out and link before calling
 * its callback. A waiter and its semaphore point at each other, so cancellation, time-out or
 * destruction on either side unlinks both.
 */
#include "liboxio/runtime/semaphore_fd_async.h"

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/timeout.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace oxio {

SemaphoreFdAsync::SemaphoreFdAsync(unsigned int initialCount) : SemaphoreFd(initialCount) {}

SemaphoreFdAsync::~SemaphoreFdAsync()
{
    // Waiters outliving the semaphore must not reach back into it.
    std::list<SemaphoreCb*> waiters;
    waiters.swap(m_waiters);
    for (SemaphoreCb* waiter : waiters) {
        waiter->detachSemaphore();
    }
    SemaphoreFdAsync::reset();
}

void SemaphoreFdAsync::setEventloopHandle(Epoll& loop)
{
    setEpollHandle(&loop);
}

void SemaphoreFdAsync::acquireAsync(SemaphoreCb& waiter, bool queueOnly)
{
    // The immediate take applies only when nobody is queued, so a newcomer cannot overtake earlier
    // waiters; queueOnly skips it.
    if (!queueOnly && m_waiters.empty() && try_acquire()) {
        waiter.triggerCb(true);
        return;
    }
    if (waiter.m_semaphore != this) {
        // Queued directly: the waiter must know where to cancel itself.
        if (waiter.m_semaphore != nullptr) {
            waiter.m_semaphore->cancle(waiter);
        }
        waiter.m_semaphore = this;
    }
    // The first queued waiter starts the epoll watch; cancle() and handleFdEvent stop it when the
    // list empties.
    if (m_waiters.empty()) {
        epollStartWatch();
    }
    m_waiters.push_back(&waiter);
}

std::unique_ptr<SemaphoreCb> SemaphoreFdAsync::acquireAsync(std::function<void(bool)> callback, unsigned int timeoutMs)
{
    return std::make_unique<SemaphoreCb>(*this, std::move(callback), timeoutMs);
}

void SemaphoreFdAsync::cancle(SemaphoreCb& waiter)
{
    m_waiters.remove(&waiter);
    if (m_waiters.empty()) {
        epollStopWatch();
    }
}

bool SemaphoreFdAsync::epollStartWatch()
{
    if (m_registration.fd() >= 0) {
        return true;
    }
    if (!m_registration.reset(*getEpollHandle(), m_fd, *this, FdRegistration::Ownership::Borrowed)) {
        m_registration.reset();
        Log::printOxSystemLog(3, "error in semaphore async add fd to epoll\n");
        return false;
    }
    return true;
}

void SemaphoreFdAsync::epollStopWatch()
{
    m_registration.reset();
}

void SemaphoreFdAsync::reset()
{
    epollStopWatch();
    SemaphoreFd::reset();
}

int SemaphoreFdAsync::handleFdEvent(int, bool, bool, bool, bool)
{
    // A wake-up with no waiter only stops the watch. The counter stays unread, so the next
    // waiter's try_acquire can still take it.
    if (m_waiters.empty()) {
        Log::printOxSystemLog(5, "semaphore asny fd monitored but empty wait list!\n");
        epollStopWatch();
        return 0;
    }
    uint64_t value = 0;
    ssize_t n = ::read(m_fd, &value, sizeof(value));
    if (n == static_cast<ssize_t>(sizeof(value))) {
        // All bookkeeping before the call: the callback may queue again, cancel others or
        // destroy the waiter or this semaphore.
        SemaphoreCb* first = m_waiters.front();
        m_waiters.pop_front();
        if (m_waiters.empty()) {
            epollStopWatch();
        }
        first->triggerCb(true);
        return 0;
    }
    // EAGAIN means another reader (try_acquire or a thread's acquire) emptied the counter first;
    // the front waiter stays queued.
    if (n < 0 && errno == EAGAIN) {
        return 0;
    }
    Log::printOxSystemLog(3, "error in semaphore async fd read event fd (%i, %i)\n", static_cast<int>(n), errno);
    return -1;
}

SemaphoreCb::SemaphoreCb(SemaphoreFdAsync& semaphore, std::function<void(bool)> callback, unsigned int timeoutMs)
    : m_callback(std::move(callback))
{
    acquireAsync(semaphore, timeoutMs);
}

SemaphoreCb::~SemaphoreCb()
{
    cancle();
}

void SemaphoreCb::acquireAsync(SemaphoreFdAsync& semaphore, std::function<void(bool)> callback, unsigned int timeoutMs)
{
    m_callback = std::move(callback);
    acquireAsync(semaphore, timeoutMs);
}

void SemaphoreCb::acquireAsync(SemaphoreFdAsync& semaphore, unsigned int timeoutMs)
{
    // Cancelling first drops any earlier time-out and unlinks the waiter from its previous
    // semaphore before the new wait is set up.
    cancle();
    if (timeoutMs != 0) {
        // The timer is created on the semaphore's loop, so the time-out is delivered on the same
        // loop as the acquisition.
        m_timeout = Timeout::createTimeoutCb(timeoutMs, [this]() { timeoutExpired(); }, *semaphore.getEpollHandle());
    }
    m_semaphore = &semaphore;
    semaphore.acquireAsync(*this, false);
}

void SemaphoreCb::timeoutExpired()
{
    if (m_semaphore != nullptr) {
        m_semaphore->cancle(*this);
        m_semaphore = nullptr;
    }
    triggerCb(false);
}

void SemaphoreCb::triggerCb(bool acquired)
{
    // Clearing the time-out and the link first means a callback that restarts the wait begins from
    // a clean state, and the old timer cannot fire afterwards.
    m_timeout.reset();
    m_semaphore = nullptr;
    if (m_callback) {
        // A copy: the callback may destroy this waiter or replace its callback.
        std::function<void(bool)> callback = m_callback;
        callback(acquired);
    }
}

void SemaphoreCb::cancle()
{
    m_timeout.reset();
    if (m_semaphore != nullptr) {
        SemaphoreFdAsync* semaphore = m_semaphore;
        m_semaphore = nullptr;
        semaphore->cancle(*this);
    }
}

void SemaphoreCb::detachSemaphore()
{
    m_timeout.reset();
    m_semaphore = nullptr;
}

} // namespace oxio
