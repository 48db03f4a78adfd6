#pragma once

#include "liboxio/runtime/epoll_wake_hook.h"
#include "liboxio/runtime/event_epoll.h"

#include <functional>
#include <memory>
#include <mutex>
#include <sys/epoll.h>
#include <vector>

class WorkQueue;

// The event loop: waits on registered descriptors and dispatches each ready one to its
// handler, on the thread that calls run(). pushWork() and stopLoop() are the only entry
// points safe from other threads.
class Epoll {
public:
    static constexpr int MAX_EVENTS = 10;

    Epoll();
    ~Epoll();
    Epoll(const Epoll&) = delete;
    Epoll& operator=(const Epoll&) = delete;

    // The first loop constructed in a process; created and set up on first use if none.
    static Epoll* getDefaultHandle();

    bool setup(std::mutex* mutex);
    int createEpoll();
    bool createEventStopFd();

    int run();

    bool eventAddFd(EventEpoll& registration);
    bool eventModifyFd(EventEpoll& registration);
    bool eventAddFd(EventEpoll& registration, bool in, bool out, bool rdhup);
    bool eventModifyFd(EventEpoll& registration, bool in, bool out, bool rdhup);
    bool eventsRemoveFd(EventEpoll& registration);
    // Events of `registration` fetched in the batch being dispatched are not delivered.
    void dropPendingEvents(const EventEpoll& registration);
    // Expires when the loop is destroyed or reset: its epoll set is gone then.
    std::weak_ptr<const void> lifetime() const { return m_lifetime; }

    // Hooks called around every wait, in the order they were added; a hook must be removed
    // before it goes away.
    void addWakeHook(EpollWakeHook& hook);
    void removeWakeHook(EpollWakeHook& hook);
    // Wake-ups of run() so far (each return of the wait, interrupted ones included).
    uint64_t wakeUps() const { return m_wakeUps; }

    bool pushWork(const std::function<void()>& work);
    void stopLoop();
    void reset();

    static Epoll* defaultHandle;

private:
    static uint32_t eventMask(bool in, bool out, bool rdhup);

    std::mutex* m_mutex = nullptr;
    int m_epollFd = -1;
    EventEpoll m_stop;
    std::unique_ptr<WorkQueue> m_workQueue;
    epoll_event m_events[MAX_EVENTS]{};
    // Entries of m_events filled by the wait being dispatched.
    int m_batchSize = 0;
    uint64_t m_wakeUps = 0;
    std::vector<EpollWakeHook*> m_wakeHooks;
    std::shared_ptr<const void> m_lifetime = std::make_shared<char>(0);
};
