#pragma once

#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"
#include "liboxio/runtime/time_tick.h"

#include <list>
#include <sys/timerfd.h>
#include <vector>

// A periodic tick source: one timerfd on a loop; every expiry calls each registered
// callback with the number of ticks elapsed, so one descriptor serves any number of
// timers of the same granularity.
class TimerFd : public EventEpollCallback {
public:
    TimerFd() = default;
    virtual ~TimerFd();
    TimerFd(const TimerFd&) = delete;
    TimerFd& operator=(const TimerFd&) = delete;

    static itimerspec createInterval(unsigned int seconds, unsigned int milliseconds);
    static itimerspec createOneshot(unsigned int seconds, unsigned int milliseconds);

    // `loop` null means the default loop.
    bool setup(itimerspec spec, Epoll* loop);
    bool rearm(itimerspec spec);
    itimerspec getTickInterval() const { return m_spec; }

    void addToList(ITimeTickCb& callback);
    void removeFromList(ITimeTickCb& callback);

    // Expirations since the last read; 0 when none, -1 on error.
    int readElapsedTime();
    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;
    // Calls every callback with `ticks` (1 or more), as an expiry with that count does;
    // for a caller that keeps the time itself. The result is the first non-zero result of
    // a callback, which ends the dispatch, or 0.
    int dispatch(unsigned int ticks);

    int fd() const { return m_registration.fd(); }
    size_t callbackCount() const { return m_callbacks.size(); }

    // The process-wide 1 ms and 1 s tick sources, created lazily on the default loop.
    static TimerFd* getDefHighPrecTimer();
    static TimerFd* getDefLowPrecTimer();
    // Installs a caller-owned timer as default; a library-allocated default is deleted.
    static void setDefaultHighPrecTimer(TimerFd& timer);
    static void setDefaultLowPrecTimer(TimerFd& timer);

    static TimerFd* defaultHighPrecTimer;
    static TimerFd* defaultLowPrecTimer;
    static bool defaultHighPrecTimerDynAlloc;
    static bool defaultLowPrecTimerDynAlloc;

private:
    using CallbackList = std::list<ITimeTickCb*>;

    void finishDispatch();

    CallbackList::iterator* m_dispatchPos = nullptr;
    CallbackList m_callbacks;
    std::vector<ITimeTickCb*> m_deferredRemovals;
    itimerspec m_spec{};
    FdRegistration m_registration;
};
