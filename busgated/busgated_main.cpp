// busgated: the CAN daemon. Builds the MQTT binding and the facade (the facade first among
// everything that owns an event loop, so that the CAN driver's loop becomes the process
// default), sets the service up, runs the CAN thread and waits for SIGTERM or SIGINT.
#include "busgated/busgated_options.h"
#include "liboxcan/service/galvori.h"
#include "liboxcan/service/mqtt_cb.h"
#include "liboxio/mqtt/config_paths.h"
#include "liboxio/runtime/log.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using oxio::Log;

namespace {

// Waits for a stop signal while the CAN thread runs; false when the loop ended by itself.
bool waitForStopSignal(const sigset_t& signals, const Galvori& galvori)
{
    const timespec poll{0, 200 * 1000 * 1000};
    while (!galvori.loopEnded()) {
        const int signal = sigtimedwait(&signals, nullptr, &poll);
        if (signal == SIGTERM || signal == SIGINT) {
            Log::printOxSystemLog(5, "busgated: stopping on signal %i\n", signal);
            return true;
        }
    }
    return false;
}

} // namespace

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

    // Blocked before any thread exists, so every thread inherits the mask and the signals
    // wait for sigtimedwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
    std::unique_ptr<std::thread> canThread(galvori->run());
    sd_notify(0, "READY=1");

    const bool signalled = waitForStopSignal(signals, *galvori);
    sd_notify(0, "STOPPING=1");
    galvori->stop();
    canThread->join();
    // The facade's reference to the binding must be the last one: the binding then ends inside
    // the facade's destructor, while the driver's loop that its client is registered on still
    // exists, and clears the retained configuration and says "inactive" on its way out.
    binding.reset();
    galvori.reset();
    return signalled ? 0 : 1;
}
