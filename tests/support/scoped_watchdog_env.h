#pragma once

#include <cstdlib>

namespace oxtest {

// WATCHDOG_USEC as systemd would set it, for the scope, and no WATCHDOG_PID; null unsets it.
class ScopedWatchdogEnv {
public:
    explicit ScopedWatchdogEnv(const char* usec)
    {
        unsetenv("WATCHDOG_PID");
        if (usec != nullptr) {
            setenv("WATCHDOG_USEC", usec, 1);
        } else {
            unsetenv("WATCHDOG_USEC");
        }
    }
    ~ScopedWatchdogEnv() { unsetenv("WATCHDOG_USEC"); }
    ScopedWatchdogEnv(const ScopedWatchdogEnv&) = delete;
    ScopedWatchdogEnv& operator=(const ScopedWatchdogEnv&) = delete;
};

} // namespace oxtest
