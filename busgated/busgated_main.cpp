// busgated: the CAN daemon. Builds the MQTT binding and the facade (the facade first among
// everything that owns an event loop, so that the CAN driver's loop becomes the process
// default), sets the service up and runs the CAN thread until SIGTERM or SIGINT ends its
// loop. The CAN thread's loop also feeds the watchdog, so a stuck CAN thread is noticed.
#include "busgated/busgated_options.h"
#include "liboxcan/service/galvori.h"
#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/stack/interface_driver.h"
#include "liboxio/daemon/service_lifecycle.h"
#include "liboxio/mqtt/config_paths.h"
#include "liboxio/runtime/log.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using oxio::Log;

int main(int argc, char** argv)
{
    const std::string program = argc > 0 ? argv[0] : "busgated";
    BusgatedOptions options;
    std::string error;
    if (!BusgatedOptions::parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), options, error)) {
        std::fprintf(stderr, "%s: %s\n%s", program.c_str(), error.c_str(), BusgatedOptions::usage(program).c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(BusgatedOptions::usage(program).c_str(), stdout);
        return 0;
    }
    if (options.configDir) {
        oxio::config::setConfigPath(*options.configDir);
    }

    // Before any thread exists: SIGTERM and SIGINT reach the daemon through the CAN thread's
    // loop, and every thread inherits the mask.
    oxio::SignalSource::blockStopSignals();

    auto binding = std::make_shared<MqttCb>();
    Mqtt* client = binding->mqtt();
    MqttSettings settings = client->getMqttSettings();
    if (options.host) {
        settings.host = *options.host;
    }
    if (options.port) {
        settings.port = *options.port;
    }
    client->setMqttSettings(settings);

    auto galvori = std::make_unique<Galvori>(binding);
    if (!galvori->setup(static_cast<oxio::DeviceCode>(options.deviceCode), options.vcanSocket.value_or(""))) {
        Log::printOxSystemLog(3, "busgated: setting up the CAN service failed\n");
        binding.reset();
        galvori.reset();
        return 1;
    }
    // Kept by the CAN thread's loop; made before that thread runs it.
    auto lifecycle = std::make_unique<oxio::ServiceLifecycle>(galvori->driver().epoll());
    if (lifecycle->start() == oxio::ServiceWatchdog::Start::Invalid) {
        lifecycle.reset();
        binding.reset();
        galvori.reset();
        return 1;
    }
    lifecycle->readyWhenSubscribed(*binding->mqtt());
    std::unique_ptr<std::thread> canThread(galvori->run());
    canThread->join();

    const bool signalled = lifecycle->stopSignal() != 0;
    if (signalled) {
        lifecycle->stopping();
    }
    lifecycle.reset();
    // The facade's reference to the binding must be the last one: the binding then ends inside
    // the facade's destructor, while the driver's loop that its client is registered on still
    // exists, and clears the retained configuration and says "inactive" on its way out.
    binding.reset();
    galvori.reset();
    return signalled ? 0 : 1;
}
