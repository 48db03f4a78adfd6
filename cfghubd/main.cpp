#include "cfghubd/cfghubd.h"
#include "cfghubd/cfghubd_options.h"
#include "cfghubd/pyr_cfghubd.h"
#include "cfghubd/watchdog_notifier.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <systemd/sd-daemon.h>

using oxio::Log;

int main(int argc, char** argv)
{
    CfghubdOptions options = CfghubdOptions::parse(argc, argv);
    if (options.help) {
        std::fputs(CfghubdOptions::usage().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }

    std::unique_ptr<ICfghubd> daemon;
    if (options.pyr) {
        daemon = std::make_unique<PyrCfghubd>();
    } else {
        daemon = std::make_unique<Cfghubd>();
    }
    if (!daemon->setup()) {
        return 1;
    }

    WatchdogNotifier watchdog;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        Log::setLogStdout();
        Log::printOxSystemLog(5, "watchdog not enabled\n");
    } else {
        const char* text = std::getenv("WATCHDOG_USEC");
        unsigned long long period = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
        // start() refuses an interval of 0, which is what a missing or too short period gives.
        if (!watchdog.start(WatchdogNotifier::intervalMs(period), *daemon->eventLoop())) {
            Log::printOxSystemLog(2, "invalid watchdog time\n");
            return 1;
        }
    }

    sd_notify(0, "READY=1");
    daemon->eventLoop()->run();
    return 0;
}
