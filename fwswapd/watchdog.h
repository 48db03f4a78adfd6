#pragma once

#include <memory>

class Epoll;
class ISystemdNotify;
class TimeoutCb;

// Feeds systemd's watchdog from the event loop every third of its interval, so a stuck
// loop is noticed.
class Watchdog {
public:
    enum class Start {
        NotWanted,   // systemd asks for no watchdog (logged)
        Running,
        Invalid,     // an interval that gives no feeding period (logged)
    };

    explicit Watchdog(ISystemdNotify& notify);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Reads the interval from WATCHDOG_USEC when systemd wants a watchdog.
    Start start(Epoll& loop);
    unsigned int periodMs() const { return m_periodMs; }

    // A third of `watchdogUsec` (decimal microseconds) in whole milliseconds; 0 for a
    // missing, malformed or too short interval.
    static unsigned int feedingPeriodMs(const char* watchdogUsec);

private:
    void feed();

    ISystemdNotify& m_notify;
    std::unique_ptr<TimeoutCb> m_timeout;
    unsigned int m_periodMs = 0;
};
