#include "cfghubd/cfghubd.h"
#include "cfghubd/cfghubd_options.h"
#include "cfghubd/pyr_cfghubd.h"
#include "liboxio/daemon/service_lifecycle.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"

#include <cstdio>
#include <memory>

using oxio::Log;

int main(int argc, char** argv)
{
    CfghubdOptions options = CfghubdOptions::parse(argc, argv);
    if (options.help) {
        std::fputs(CfghubdOptions::usage().c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    // Before anything can start a thread: SIGTERM and SIGINT reach the daemon through its loop.
    oxio::SignalSource::blockStopSignals();

    std::unique_ptr<ICfghubd> daemon;
    if (options.pyr) {
        daemon = std::make_unique<PyrCfghubd>();
    } else {
        daemon = std::make_unique<Cfghubd>();
    }
    if (!daemon->setup()) {
        return 1;
    }

    Epoll& loop = *daemon->eventLoop();
    auto lifecycle = std::make_unique<oxio::ServiceLifecycle>(loop);
    switch (lifecycle->start()) {
    case oxio::ServiceWatchdog::Start::Invalid:
        return 1;
    case oxio::ServiceWatchdog::Start::NotWanted:
        Log::setLogStdout();
        break;
    case oxio::ServiceWatchdog::Start::Running:
        break;
    }
    lifecycle->readyWhenSubscribed(*daemon->mqtt());
    loop.run();

    if (lifecycle->stopSignal() != 0) {
        lifecycle->stopping();
    }
    // Its subscriptions end while the client is still connected; then the client says
    // goodbye to the broker.
    lifecycle.reset();
    daemon.reset();
    return 0;
}
