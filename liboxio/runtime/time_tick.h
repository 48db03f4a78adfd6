#pragma once

#include <vector>

class TimerFd;

// A callback of tick sources. `ticks` is the number of expirations since the previous
// call (1 or more); a non-zero result ends that expiry's dispatch.
class ITimeTickCb {
public:
    virtual int timeTick(unsigned int ticks, const TimerFd* timer) = 0;
    // Called by a timer that is being destroyed: forget it without calling back into it.
    virtual void clearTimerCallback(TimerFd& timer) = 0;
    // Whether a tick of `timer` would change anything here now. A source that ticks on
    // demand sleeps while none of its callbacks wants ticks; the ticks of such a pause are
    // still delivered (counted) on its next wake-up, so a callback that answers false must
    // not care when they arrive. Asked before every wait of the loop: keep it cheap.
    virtual bool wantsTicks(const TimerFd* /*timer*/) const { return true; }

protected:
    ~ITimeTickCb() = default;
};

// A callback registered with at most one tick source.
class ITimeTick : public ITimeTickCb {
public:
    ITimeTick() = default;
    ITimeTick(const ITimeTick&) = delete;
    ITimeTick& operator=(const ITimeTick&) = delete;

    void regTimerCallback(TimerFd& timer);
    void unregTimerCallback();
    void clearTimerCallback(TimerFd& timer) override;
    TimerFd* registeredTimer() const { return m_timer; }

protected:
    ~ITimeTick();

private:
    TimerFd* m_timer = nullptr;
};

// A callback registered with several tick sources (one entry per registration).
class ITimeTickMulti : public ITimeTickCb {
public:
    ITimeTickMulti() = default;
    ITimeTickMulti(const ITimeTickMulti&) = delete;
    ITimeTickMulti& operator=(const ITimeTickMulti&) = delete;

    void regTimerCallback(TimerFd& timer);
    void unregTimerCallback(TimerFd& timer);
    void clearTimerCallback(TimerFd& timer) override;

protected:
    ~ITimeTickMulti();

private:
    std::vector<TimerFd*> m_timers;
};
