/*
 * Binds the notification interface to libsystemd: one function-local static instance whose two
 * calls pass straight to sd_notify and sd_watchdog_enabled.
 */
#include "liboxio/daemon/service_notify.h"

#include <systemd/sd-daemon.h>

namespace oxio {

IServiceNotify& IServiceNotify::systemd()
{
    static SdServiceNotify notifier;
    return notifier;
}

int SdServiceNotify::notify(const char* state)
{
    return sd_notify(0, state);
}

int SdServiceNotify::watchdogEnabled(uint64_t* usec)
{
    return sd_watchdog_enabled(0, usec);
}

} // namespace oxio
