#pragma once

// Work a loop does around its waits, for sources that keep time without a descriptor of
// their own being ready (a tick source that sleeps while nobody needs it). Hooks run on
// the loop's thread: beforeWait just before each wait, afterWake after each wake-up and
// before the descriptors of that wake-up are dispatched.
class EpollWakeHook {
public:
    // -1 is fatal and ends the loop, like a handler's result.
    virtual int afterWake() = 0;
    virtual void beforeWait() = 0;

protected:
    ~EpollWakeHook() = default;
};
