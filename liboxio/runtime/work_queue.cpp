/*
 * Hands work from any thread to one loop thread. pushWork appends under the mutex and adds 1 to
 * the eventfd counter; the loop's handler then drains the counter and runs every queued item in
 * FIFO order. setup must succeed before pushWork, which writes to the registered descriptor.
 */
#include "liboxio/runtime/work_queue.h"

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

using oxio::Log;

WorkQueue::WorkQueue() : EventEpollCallback(nullptr) {}

WorkQueue::~WorkQueue() = default;

bool WorkQueue::setup(Epoll* loop)
{
    setEpollHandle(loop);
    // Nonblocking, so reading the counter at zero returns EAGAIN instead of stalling the loop.
    int fd = eventfd(0, EFD_NONBLOCK);
    if (fd < 0) {
        Log::printOxSystemLog(3, "WorkQueue failed to setup event fd (%i)\n", errno);
        return false;
    }
    if (!m_registration.reset(*getEpollHandle(), fd, *this, FdRegistration::Ownership::Owned)) {
        Log::printOxSystemLog(3, "WorkQueue failed to add  event fd to epoll\n");
        m_registration.reset();
        return false;
    }
    return true;
}

bool WorkQueue::pushWork(const std::function<void()>& work)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(work);
    }
    // Several pushes before the loop wakes add up in the counter and are all handled by one event.
    uint64_t one = 1;
    if (::write(m_registration.fd(), &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        Log::printOxSystemLog(3, "WorkQueue pushWork notification via event fd failed, errno: %i\n", errno);
        return false;
    }
    return true;
}

int WorkQueue::handleFdEvent(int fd, bool, bool, bool, bool)
{
    if (fd == -1 || fd != m_registration.fd()) {
        Log::printOxSystemLog(3, "WorkQueue handle fd failed, different fs %i %i\n", m_registration.fd(), fd);
        return -1;
    }
    uint64_t counter = 0;
    // One read resets the whole counter, however many pushes it counted.
    if (::read(fd, &counter, sizeof(counter)) < 0) {
        if (errno == EAGAIN) {
            return 0;
        }
        Log::printOxSystemLog(3, "WorkQueue handle fd failed to read from event fd %i\n", errno);
        return -1;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_queue.empty()) {
        // Runs unlocked, so an item (or another thread) may push more work meanwhile.
        std::function<void()>& item = m_queue.front();
        // The reference to the front stays valid while unlocked, because deque push_back keeps
        // existing element references; the item is popped only after it has run.
        lock.unlock();
        item();
        lock.lock();
        m_queue.pop_front();
    }
    return 0;
}
