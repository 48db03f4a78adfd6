#pragma once

#include <cstdint>

// The daemon's messages to systemd.
class ISystemdNotify {
public:
    virtual ~ISystemdNotify() = default;
    // sd_notify: > 0 sent, 0 no notification socket, < 0 error.
    virtual int notify(const char* state) = 0;
    // sd_watchdog_enabled: > 0 wanted (interval in `usec`), 0 not wanted, < 0 error.
    virtual int watchdogEnabled(uint64_t* usec) = 0;
};

// libsystemd.
class SdNotify : public ISystemdNotify {
public:
    int notify(const char* state) override;
    int watchdogEnabled(uint64_t* usec) override;
};
