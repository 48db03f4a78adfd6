#pragma once

#include "liboxio/runtime/timeout.h"

#include <cstdint>
#include <memory>

class Epoll;

// Tells systemd "WATCHDOG=1" every third of the watchdog period, on a loop time-out.
class WatchdogNotifier {
public:
    // A third of the watchdog period in milliseconds (0 for periods under 3 ms).
    static unsigned int intervalMs(uint64_t watchdogUsec);

    // Arms the repeating notification; false when the interval is 0 or the time-out
    // cannot be armed.
    bool start(unsigned int intervalMs, Epoll& loop);

private:
    void notify();

    std::unique_ptr<TimeoutCb> m_timeout;
    unsigned int m_intervalMs = 0;
};
