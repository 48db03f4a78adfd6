#pragma once

#include <cstdint>

namespace oxio {

// A daemon's messages to the service manager: the platform seam, so that tests can listen
// in place of systemd.
class IServiceNotify {
public:
    virtual ~IServiceNotify() = default;
    // sd_notify: > 0 sent, 0 no notification socket, < 0 error.
    virtual int notify(const char* state) = 0;
    // sd_watchdog_enabled: > 0 a watchdog is wanted (its period in `usec`), 0 none is
    // wanted for this process, < 0 the manager's WATCHDOG_USEC or WATCHDOG_PID is no
    // number (or "0").
    virtual int watchdogEnabled(uint64_t* usec) = 0;

    // libsystemd's, for the whole process.
    static IServiceNotify& systemd();
};

// libsystemd.
class SdServiceNotify : public IServiceNotify {
public:
    int notify(const char* state) override;
    int watchdogEnabled(uint64_t* usec) override;
};

} // namespace oxio
