/*
 * Forwards state messages and watchdog queries to libsystemd, leaving the notification environment
 * variables set (first argument 0).
 */
#include "fwswapd/systemd_notify.h"

#include <systemd/sd-daemon.h>

int SdNotify::notify(const char* state)
{
    return sd_notify(0, state);
}

int SdNotify::watchdogEnabled(uint64_t* usec)
{
    return sd_watchdog_enabled(0, usec);
}
