#pragma once

#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"

#include <deque>
#include <functional>
#include <mutex>

// Work handed to a loop's thread from any thread: a mutex-protected FIFO plus an eventfd
// that wakes the loop.
class WorkQueue : public EventEpollCallback {
public:
    WorkQueue();
    virtual ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    bool setup(Epoll* loop);
    bool pushWork(const std::function<void()>& work);
    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    FdRegistration m_registration;
};
