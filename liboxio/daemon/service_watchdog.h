#pragma once

#include <cstdint>
#include <memory>

class Epoll;
class TimeoutCb;

namespace oxio {

class IServiceNotify;

// Feeds the service manager's watchdog ("WATCHDOG=1") from a time-out of the daemon's loop,
// every third of the period the manager asked for: a loop that is stuck stops feeding it.
class ServiceWatchdog {
public:
    enum class Start {
        NotWanted, // no watchdog for this process (logged)
        Running,
        Invalid,   // a period that is no number, 0 or too short to feed (logged); the
                   // daemon ends with status 1
    };

    ServiceWatchdog(Epoll& loop, IServiceNotify& notify);
    ~ServiceWatchdog();
    ServiceWatchdog(const ServiceWatchdog&) = delete;
    ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

    // Asks the manager whether and how often; arms the feeding time-out when it wants one.
    Start start();
    unsigned int periodMs() const { return m_periodMs; }

    // A third of the watchdog period in whole milliseconds (0 below 3 ms).
    static unsigned int feedingPeriodMs(uint64_t watchdogUsec);

private:
    void feed();

    Epoll& m_loop;
    IServiceNotify& m_notify;
    std::unique_ptr<TimeoutCb> m_timeout;
    unsigned int m_periodMs = 0;
};

} // namespace oxio
