// The system-update daemon's update manager as it runs: subscribed through its own set-up,
// then fed sequences of MQTT messages on its topics (restart, automatic, manual and scan
// requests, SD card states during a button update) together with what the installer
// reports from outside (running and bundle versions, compatible strings, the last error, a
// refused installation, the completion with any result). Work the manager hands to its
// loop runs in between. The installer, the reboot command and the boot environment are
// stand-ins; the installer's bus connection fails, as it does without a system bus, after
// the subscriptions are made.

#include "fwswapd/boot_env.h"
#include "fwswapd/command_runner.h"
#include "fwswapd/dbus_interface.h"
#include "fwswapd/restart.h"
#include "fwswapd/update_manager.h"
#include "fuzz/support/fuzz_clock.h"
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/fuzz_mqtt.h"
#include "liboxio/runtime/epoll.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sdbus-c++/Error.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

class ScriptedInstaller : public DBusInterface {
public:
    void installBundle(std::string location) override
    {
        lastLocation = std::move(location);
        if (refuse) {
            throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "refused");
        }
    }
    std::string getLastError() override
    {
        if (errorThrows) {
            throw sdbus::Error("org.freedesktop.DBus.Error.NoReply", "no reply");
        }
        return lastError;
    }
    std::string getCurrentVersion() override { return current; }
    bool inspectBundle(std::string, std::string& version, std::string& compatibleOut) override
    {
        version = bundle;
        compatibleOut = compatible;
        return !compatible.empty();
    }

    std::string lastLocation;
    std::string lastError = "installation failed";
    std::string current = "1.2.3";
    std::string bundle = "1.3.0";
    std::string compatible = "pyr";
    bool refuse = false;
    bool errorThrows = false;
};

class NoCommands : public ICommandRunner {
public:
    int run(const char*) override { return 0; }
};

class MemoryBootEnv : public IBootEnv {
public:
    bool getBootEnv(const std::string&, std::string& value) override
    {
        value = "true";
        return true;
    }
    bool setBootEnv(const std::string&, const std::string&) override { return true; }
};

std::string g_remoteRequest;
oxfuzz::FuzzClock* g_clock = nullptr;

const char* const PAYLOADS[] = {
    R"({"source":"fuzz"})",
    "true",
    "false",
    R"({"url":"https://update.invalid/bundle.raucb"})",
    R"({"url":"file:///nonexistent/bundle.raucb"})",
    nullptr, // a manual request naming a remote description file
    R"({"available_storage":0,"error":false,"mounted":true,"mountpoint":"/media/sd0","used_storage":0})",
    "",
};

// Runs what the manager handed to its loop.
void runLoopWork(Epoll& loop)
{
    if (loop.pushWork([&loop] { loop.stopLoop(); })) {
        loop.run();
    }
}

void runOne(FuzzedDataProvider& in)
{
    g_clock->restart();
    static NoCommands commands;
    static IRestart restart(&commands);
    ScriptedInstaller installer;
    MemoryBootEnv bootEnv;
    oxfuzz::FuzzMqtt client("fwswapd");
    Epoll& loop = *Epoll::getDefaultHandle();
    {
        UpdateManager manager(&loop);
        manager.mqtt(&client);
        manager.dbus(&installer);
        manager.bootEnv(&bootEnv);
        manager.setClock([] { return int64_t{1700000000} + static_cast<int64_t>(g_clock->now() / 1000u); });
        manager.setup(&restart, "https://update.invalid/auto.raucb");

        while (in.remaining_bytes() > 0) {
            const int op = in.ConsumeIntegralInRange<int>(0, 16);
            if (op < 8) {
                const std::string topic = client.pickTopic(in);
                std::string payload;
                if (in.ConsumeBool()) {
                    const char* known = PAYLOADS[in.ConsumeIntegralInRange<size_t>(0, std::size(PAYLOADS) - 1)];
                    payload = known != nullptr ? known : g_remoteRequest;
                } else {
                    payload = in.ConsumeRandomLengthString(1024);
                }
                const int response = in.ConsumeIntegralInRange<int>(0, 2);
                client.deliver(topic, payload, response == 0 ? nullptr : response == 1 ? "fuzz/response" : "");
            } else if (op == 8) {
                switch (in.ConsumeIntegralInRange<int>(0, 3)) {
                case 0:
                    installer.current = in.ConsumeRandomLengthString(32);
                    break;
                case 1:
                    installer.bundle = in.ConsumeRandomLengthString(32);
                    break;
                case 2:
                    installer.compatible = in.ConsumeRandomLengthString(16);
                    break;
                default:
                    installer.lastError = in.ConsumeRandomLengthString(128);
                    break;
                }
            } else if (op == 9) {
                installer.refuse = !installer.refuse;
            } else if (op == 10) {
                installer.errorThrows = !installer.errorThrows;
            } else if (op == 11) {
                manager.onInstallCompleted(in.ConsumeIntegral<int>());
            } else if (op == 12) {
                manager.performButtonUpdate();
            } else if (op == 13) {
                std::string version;
                manager.checkUpdateAvailable(version);
            } else if (op == 14) {
                runLoopWork(loop);
            } else if (op == 15) {
                client.failPublish = !client.failPublish;
            } else {
                // The button update's wait, the daily check.
                g_clock->advance(in);
            }
        }
        runLoopWork(loop);
    }
    // What the manager left for its loop finds it gone.
    runLoopWork(loop);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietEnvironment();
    g_clock = new oxfuzz::FuzzClock;
    const std::string remote = oxfuzz::workDir() + "/remote.json";
    std::ofstream(remote) << R"({"oxvalde_remote_firmware":{"device":165,"remote_firmware_url":"https://update.invalid/r.raucb"}})";
    g_remoteRequest = R"({"url":"file://)" + remote + R"("})";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    oxfuzz::Digest::instance().run([data, size] {
        FuzzedDataProvider in(data, size);
        runOne(in);
    });
    return 0;
}
