/*
 * An epoll event loop that waits on registered descriptors on the thread that calls run() and
 * hands each ready one to the handler in its EventEpoll record. setup() creates the epoll set, a
 * stop eventfd registered for reading and a work queue tied to this loop. In run(), the optional
 * mutex is held while hooks and handlers run and is released only around epoll_wait. Wake hooks
 * run before each wait and after each wake-up, ahead of that wake-up's handlers. Removing a
 * registration through the loop also clears it from the batch being dispatched. reset() renews the
 * lifetime token so that FdRegistrations stop calling into a closed set.
 */
#include "liboxio/runtime/epoll.h"

#include "liboxio/runtime/log.h"
#include "liboxio/runtime/work_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

using oxio::Log;

Epoll* Epoll::defaultHandle = nullptr;

Epoll* EventEpollCallback::getEpollHandle()
{
    // A null handle is resolved to the default loop once and then cached, so a later change of the
    // default does not move this callback.
    if (m_epoll == nullptr) {
        m_epoll = Epoll::getDefaultHandle();
    }
    return m_epoll;
}

Epoll::Epoll()
{
    // Only the first loop constructed becomes the default; later loops never replace it while it
    // lives.
    if (defaultHandle == nullptr) {
        defaultHandle = this;
    }
}

Epoll::~Epoll()
{
    reset();
    m_workQueue.reset();
    // A destroyed loop must not stay reachable as the process default.
    if (defaultHandle == this) {
        defaultHandle = nullptr;
    }
}

Epoll* Epoll::getDefaultHandle()
{
    if (defaultHandle == nullptr) {
        // Never freed: the default loop lives as long as the process.
        Epoll* loop = new Epoll();
        // The constructor has already stored this loop as defaultHandle, which is returned below;
        // it runs without a mutex.
        loop->setup(nullptr);
    }
    return defaultHandle;
}

bool Epoll::setup(std::mutex* mutex)
{
    m_mutex = mutex;
    m_epollFd = createEpoll();
    m_workQueue = std::make_unique<WorkQueue>();
    if (m_epollFd < 0) {
        return false;
    }
    if (!createEventStopFd()) {
        return false;
    }
    return m_workQueue->setup(this);
}

int Epoll::createEpoll()
{
    // The size argument is ignored by current kernels but must be positive.
    int fd = epoll_create(1);
    if (fd < 0) {
        Log::printOxSystemLog(3, "EventLoop, failed to create eventloop (%i)\n", errno);
        return -1;
    }
    return fd;
}

bool Epoll::createEventStopFd()
{
    if (m_epollFd < 0) {
        return false;
    }
    int fd = eventfd(0, EFD_NONBLOCK);
    if (fd < 0) {
        Log::printOxSystemLog(3, "EventLoop failed to create stop fd (%i)\n", errno);
        return false;
    }
    // The stop record has no callback: run() recognises it by its address before any callback
    // would be called.
    m_stop = EventEpoll(nullptr, fd);
    // The stop fd is level-triggered and only for reading, so once written it stays ready at every
    // later wait.
    return eventAddFd(m_stop, true, false, false);
}

int Epoll::run()
{
    int result = 0;
    // The mutex is held whenever hooks or handlers run, and run() always returns with it unlocked.
    if (m_mutex != nullptr) {
        m_mutex->lock();
    }
    bool running = true;
    while (running) {
        for (size_t h = 0; h < m_wakeHooks.size(); ++h) {
            m_wakeHooks[h]->beforeWait();
        }
        if (m_mutex != nullptr) {
            m_mutex->unlock();
        }
        // Zero while blocked, so dropPendingEvents() has no stale entries to scan between batches.
        m_batchSize = 0;
        // With no timeout this blocks until something is ready; at most MAX_EVENTS (10) entries
        // are fetched, and any further ready descriptors come back at the next wait.
        int n = epoll_wait(m_epollFd, m_events, MAX_EVENTS, -1);
        // errno is saved before locking, because the lock or the hooks may change it.
        int waitErrno = errno;
        ++m_wakeUps;
        if (m_mutex != nullptr) {
            m_mutex->lock();
        }
        if (n < 0) {
            // An interrupted wait goes back to the top, so beforeWait runs again without a
            // matching afterWake.
            if (waitErrno == EINTR) {
                continue;
            }
            Log::printOxSystemLog(3, "EventLoop, error wait function returned -1(%i)\n", waitErrno);
            result = -1;
            break;
        }
        // Zero can only mean a timeout, which a wait of -1 never asks for; the loop ends with 0.
        if (n == 0) {
            Log::printOxSystemLog(3, "EventLoop, wait returned with 0, timeout should not happen!\n");
            result = 0;
            break;
        }
        m_batchSize = n;
        // Time kept by the hooks is brought up to date before any handler of this wake-up
        // runs, so work a handler starts is counted from now and not from the last wait.
        for (size_t h = 0; h < m_wakeHooks.size() && running; ++h) {
            if (m_wakeHooks[h]->afterWake() == -1) {
                Log::printOxSystemLog(3, "EventLoop, error in handler detected\n");
                result = -1;
                running = false;
            }
        }
        if (!running) {
            break;
        }
        // m_batchSize drops to 0 when a handler of this batch resets the loop.
        for (int i = 0; i < m_batchSize; ++i) {
            // The user data is the address of the EventEpoll record that eventAddFd or
            // eventModifyFd stored.
            auto* registration = static_cast<EventEpoll*>(m_events[i].data.ptr);
            if (registration == nullptr) {
                continue; // removed by an earlier handler of this batch
            }
            // Events after the stop fd in the same batch are not dispatched.
            if (registration == &m_stop) {
                Log::printOxSystemLog(5, "EventLoop, stopped via stop fd\n");
                result = 0;
                running = false;
                break;
            }
            uint32_t ev = m_events[i].events;
            // Both EPOLLRDHUP and EPOLLHUP count as a hang-up; the kernel reports EPOLLERR and
            // EPOLLHUP even when they are not in the mask.
            int rc = registration->callback->handleFdEvent(registration->fd, (ev & EPOLLIN) != 0,
                (ev & EPOLLOUT) != 0, (ev & EPOLLERR) != 0, (ev & (EPOLLRDHUP | EPOLLHUP)) != 0);
            if (rc == -1) {
                Log::printOxSystemLog(3, "EventLoop, error in handler detected\n");
                result = -1;
                running = false;
                break;
            }
        }
    }
    // The batch is cleared so that removals after run() returns do not scan old entries.
    m_batchSize = 0;
    if (m_mutex != nullptr) {
        m_mutex->unlock();
    }
    Log::printOxSystemLog(5, "EventLoop exits\n");
    return result;
}

// No EPOLLET is ever set, so every registration is level-triggered.
uint32_t Epoll::eventMask(bool in, bool out, bool rdhup)
{
    uint32_t mask = 0;
    if (in) {
        mask |= EPOLLIN;
    }
    if (out) {
        mask |= EPOLLOUT;
    }
    if (rdhup) {
        mask |= EPOLLRDHUP;
    }
    return mask;
}

bool Epoll::eventAddFd(EventEpoll& registration)
{
    epoll_event ev{};
    ev.events = registration.events;
    // The kernel keeps this address, so the record must not move until it is removed.
    ev.data.ptr = &registration;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, registration.fd, &ev) != 0) {
        Log::printOxSystemLog(3, "EventLoop error in add fd: %i errno: %i\n", registration.fd, errno);
        return false;
    }
    return true;
}

bool Epoll::eventModifyFd(EventEpoll& registration)
{
    epoll_event ev{};
    ev.events = registration.events;
    ev.data.ptr = &registration;
    if (epoll_ctl(m_epollFd, EPOLL_CTL_MOD, registration.fd, &ev) != 0) {
        Log::printOxSystemLog(3, "EventLoop error in modify fd: %i errno: %i\n", registration.fd, errno);
        return false;
    }
    return true;
}

bool Epoll::eventAddFd(EventEpoll& registration, bool in, bool out, bool rdhup)
{
    registration.events = eventMask(in, out, rdhup);
    return eventAddFd(registration);
}

bool Epoll::eventModifyFd(EventEpoll& registration, bool in, bool out, bool rdhup)
{
    registration.events = eventMask(in, out, rdhup);
    return eventModifyFd(registration);
}

void Epoll::dropPendingEvents(const EventEpoll& registration)
{
    // Example: in a batch of three, the handler of entry 0 removes the registration of entry 2;
    // entry 2's pointer becomes null, and the dispatch loop skips it.
    for (int i = 0; i < m_batchSize; ++i) {
        if (m_events[i].data.ptr == &registration) {
            m_events[i].data.ptr = nullptr;
        }
    }
}

bool Epoll::eventsRemoveFd(EventEpoll& registration)
{
    // A registration removed by a handler must not be dispatched later in the same batch.
    dropPendingEvents(registration);
    // A null event pointer is accepted for EPOLL_CTL_DEL by current kernels.
    if (epoll_ctl(m_epollFd, EPOLL_CTL_DEL, registration.fd, nullptr) != 0) {
        Log::printOxSystemLog(3, "EventLoop error in delete fd: %i errno: %i\n", registration.fd, errno);
        return false;
    }
    return true;
}

bool Epoll::pushWork(const std::function<void()>& work)
{
    if (!m_workQueue) {
        return false;
    }
    return m_workQueue->pushWork(work);
}

void Epoll::stopLoop()
{
    // This adds 1 to the stop eventfd's counter. It touches nothing else in the loop, so any
    // thread can call it. A failed nonblocking write can only mean the counter is full, and the fd
    // is then already readable.
    uint64_t one = 1;
    ssize_t rc = ::write(m_stop.fd, &one, sizeof(one));
    (void)rc;
}

void Epoll::addWakeHook(EpollWakeHook& hook)
{
    // Adding a hook twice keeps one entry, so it still runs once per wait.
    if (std::find(m_wakeHooks.begin(), m_wakeHooks.end(), &hook) == m_wakeHooks.end()) {
        m_wakeHooks.push_back(&hook);
    }
}

void Epoll::removeWakeHook(EpollWakeHook& hook)
{
    m_wakeHooks.erase(std::remove(m_wakeHooks.begin(), m_wakeHooks.end(), &hook), m_wakeHooks.end());
}

void Epoll::reset()
{
    // Zeroing the entries nulls every pending pointer, and a batch size of 0 ends any dispatch in
    // progress.
    memset(m_events, 0, sizeof(m_events));
    m_batchSize = 0;
    // Registrations made so far belong to the epoll set closed below.
    m_lifetime = std::make_shared<char>(0);
    m_mutex = nullptr;
    // The work queue goes before the descriptors are closed.
    m_workQueue.reset();
    if (m_stop.fd >= 0) {
        close(m_stop.fd);
    }
    // With fd back at -1, a second reset (the destructor calls it) does not close the stop fd
    // again.
    m_stop = EventEpoll();
    if (m_epollFd >= 0) {
        close(m_epollFd);
        m_epollFd = -1;
    }
}
