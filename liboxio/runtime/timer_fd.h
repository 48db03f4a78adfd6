#pragma once

#include "liboxio/runtime/epoll_wake_hook.h"
#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"
#include "liboxio/runtime/time_tick.h"

#include <cstdint>
#include <list>
#include <sys/timerfd.h>
#include <vector>

// A periodic tick source: one timerfd on a loop; every expiry calls each registered
// callback with the number of ticks elapsed, so one descriptor serves any number of
// timers of the same granularity.
//
// On demand (setTicksOnDemand), a periodic source keeps its period and phase but arms its
// descriptor only while a callback wants ticks (ITimeTickCb::wantsTicks), so an idle
// process does not wake for it. The ticks that passed meanwhile are counted from the
// monotonic clock and delivered, all of them, when the loop next wakes for any reason,
// before the handlers of that wake-up run.
class TimerFd : public EventEpollCallback, private EpollWakeHook {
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

    // Switches ticking on demand on or off; false when the timer is not set up or not
    // periodic. Off again, the descriptor ticks periodically from now on.
    bool setTicksOnDemand(bool onDemand);
    bool ticksOnDemand() const { return m_onDemand; }
    // Whether the descriptor is armed (always, unless ticking on demand).
    bool armed() const { return m_armed; }
    // Expirations read from the descriptor, and ticks given to the callbacks, so far.
    uint64_t expirations() const { return m_expirations; }
    uint64_t ticksDelivered() const { return m_ticksDelivered; }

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
    // On demand: the ticks between the last delivered one and now.
    int catchUp();
    bool armOnDemand(bool arm);
    int afterWake() override;
    void beforeWait() override;

    CallbackList::iterator* m_dispatchPos = nullptr;
    CallbackList m_callbacks;
    std::vector<ITimeTickCb*> m_deferredRemovals;
    itimerspec m_spec{};
    FdRegistration m_registration;
    bool m_onDemand = false;
    bool m_armed = false;
    Epoll* m_hookLoop = nullptr;
    // On demand: monotonic time of the last tick delivered, and the period, in ns.
    int64_t m_phaseNs = 0;
    int64_t m_intervalNs = 0;
    uint64_t m_expirations = 0;
    uint64_t m_ticksDelivered = 0;
};
