#pragma once

// The gateway as it runs on the device, on this machine: a private broker, the three daemons
// as programs of the build (busgated on the virtual CAN bus, cfghubd on a configuration
// directory, fwswapd with an installer stand-in on a private system bus), and plain MQTT
// clients that look at the broker from outside.

#include "support/mosquitto_broker.h"
#include "support/plain_mqtt_client.h"
#include "support/private_dbus.h"
#include "support/rauc_standin.h"
#include "support/retained_snapshot.h"
#include "support/temp_dir.h"
#include "support/uboot_env_file.h"
#include "tests/cfghubd/daemon_process.h"
#include "tests/liboxcan/service/mqtt_observer.h"
#include "tools/vcan/vcan_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gwtest {

using oxtest::retainedSnapshot;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Publishes `payload` on `topic` with a response topic and returns the first answer there;
// none when nothing came within `timeout` (or the broker cannot be reached).
inline std::optional<std::string> request(int port, const std::string& topic, const std::string& payload,
    std::chrono::milliseconds timeout)
{
    // Static, so successive calls in one process listen on different response topics
    // (test/answer/1, test/answer/2, ...) and a late answer to an earlier request goes to a topic
    // nobody subscribes to any more.
    static int counter = 0;
    const std::string responseTopic = "test/answer/" + std::to_string(++counter);
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::string> answer;
    // The handler runs on the client's thread and keeps the latest message; the client is declared
    // after mutex, answered and answer, so it is destroyed before the objects its handler
    // captures.
    oxtest::PlainMqttClient client([&](mosquitto*, const mosquitto_message* message, const mosquitto_property*) {
        std::lock_guard<std::mutex> lock(mutex);
        answer = std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
        answered.notify_all();
    });
    // The client subscribes to the response topic while connecting, so the subscription exists
    // before the request is published; on failure nothing is published.
    if (!client.connect(port, responseTopic)) {
        return std::nullopt;
    }
    mosquitto_property* properties = nullptr;
    // The response topic travels as an MQTT v5 property; the list is freed right after publishing,
    // at QoS 0 and not retained.
    mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    mosquitto_publish_v5(client.handle(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
        false, properties);
    mosquitto_property_free_all(&properties);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate guards against spurious wakeups and an answer that came before the wait; on
    // timeout answer stays empty and is returned as is.
    answered.wait_for(lock, timeout, [&] { return answer.has_value(); });
    return answer;
}

// The CAN daemon's configuration: one input that follows node 5, output 1.
inline const char* const CAN_JSON = R"({"version_major":1,"version_minor":0,"configuration":{)"
                                    R"("can/config/get/interface":{"can_title":"Gateway","can_node":55,"bus_rate":50},)"
                                    R"("can/config/get/input/analog/1":{"numb":1,"designation":"Flow","node_nr":5,)"
                                    R"("nw_output":1}}})";

class GatewayProcesses : public ::testing::Test {
protected:
    enum class Daemon { Busgated, Cfghubd, Fwswapd };

    // ASSERT_TRUE in a void SetUp returns from SetUp only; gtest then skips the test body, and the
    // steps after the failed one never run.
    void SetUp() override
    {
        ASSERT_TRUE(bus.start()) << bus.error();
        rauc.start();
        rauc.setSlots({oxtest::RaucStandIn::slot("rootfs.0", "booted", "1.2.3")});
        rauc.setInspectResult(oxtest::RaucStandIn::inspectResult("1.2.3", "pyr"));
        ASSERT_TRUE(bootFile.ok());
        busPath = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(busPath));
        ASSERT_TRUE(hub.start());
        dir.write("config/service_a/can.json", CAN_JSON);
        std::filesystem::create_directory(dir.file("config/service_b"));
        // config/service resolves to service_a, where can.json was written; service_b exists but
        // stays empty.
        std::filesystem::create_directory_symlink(dir.file("config/service_a"), dir.file("config/service"));
        std::filesystem::create_directories(dir.file("device"));
        // fwswapd's platform commands only leave a line here.
        dir.write("bin/systemctl", "#!/bin/sh\necho \"systemctl $*\" >>" + dir.file("systemctl.log") + "\n");
        // owner_all makes the script executable for its owner; daemonEnv puts dir/bin first on
        // PATH, so this systemctl is found before the system's.
        std::filesystem::permissions(dir.file("bin/systemctl"), std::filesystem::perms::owner_all);
    }

    void TearDown() override
    {
        // The daemons first, while the broker and the buses still run.
        processes.clear();
        hub.close();
    }

    // Starts the broker (with its retained messages kept on disk when `persistent`).
    void startBroker(bool persistent = false)
    {
        // With autosave_interval 0 mosquitto writes its persistence file only when it shuts down,
        // so retained messages survive a broker restart but not a crash.
        if (persistent) {
            broker.addConfig("persistence true");
            broker.addConfig("persistence_location " + broker.dir() + "/");
            broker.addConfig("autosave_interval 0");
        }
        ASSERT_TRUE(broker.start()) << broker.error();
        env = std::make_unique<oxtest::MosquittoBroker::ScopedEnv>(broker.credentialsFile());
    }

    std::string programOf(Daemon daemon) const
    {
        // busgated and fwswapd are taken from the build tree under OX_BINARY_DIR; cfghubd's path
        // comes from the cfghubd tests' helper.
        switch (daemon) {
        case Daemon::Busgated:
            return std::string(OX_BINARY_DIR) + "/busgated/busgated";
        case Daemon::Cfghubd:
            return cfgtest::cfghubdBinary();
        case Daemon::Fwswapd:
            return std::string(OX_BINARY_DIR) + "/fwswapd/fwswapd";
        }
        return {};
    }

    // These names also name each daemon's log file and, in the tests, its notification socket.
    static const char* nameOf(Daemon daemon)
    {
        switch (daemon) {
        case Daemon::Busgated:
            return "busgated";
        case Daemon::Cfghubd:
            return "cfghubd";
        case Daemon::Fwswapd:
            return "fwswapd";
        }
        return "";
    }

    std::vector<std::string> argvOf(Daemon daemon) const
    {
        std::vector<std::string> argv{programOf(daemon)};
        // Only busgated gets arguments; its -p carries the broker's port at the time of this call.
        if (daemon == Daemon::Busgated) {
            argv.insert(argv.end(), {"-c", dir.file("config"), "-p", std::to_string(broker.port()), "-b", busPath});
        }
        return argv;
    }

    // What every daemon gets: the files of this test instead of the device's.
    std::map<std::string, std::string> daemonEnv(const std::string& notifySocket = "") const
    {
        const char* path = std::getenv("PATH");
        // The notification and watchdog variables are present but empty unless a caller sets them;
        // PATH falls back to /usr/bin:/bin when the test runs without one.
        return {{"OX_CONFIG_PATH", dir.file("config") + "/"}, {"OX_FW_ENV_CONFIG", bootFile.configPath()},
            {"OX_MQTT_PORT", std::to_string(broker.port())}, {"OX_JSON_SCHEMA_PATH", OX_TEST_SCHEMA_DIR},
            {"OX_VCAN_SOCKET", busPath}, {"OX_CONTROLLER_DATA_PATH", dir.file("device") + "/"},
            {"OX_SD_FIRMWARE_FILE", dir.file("sd0/firmware.bin")}, {"OX_CAN_TMP_PATH", dir.file("can-tmp")},
            {"OX_CAN_FIRMWARE_FILE", dir.file("can_firmware.bin")}, {"OX_EVENTLOG_PATH", dir.file("eventlog")},
            {"PATH", dir.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"NOTIFY_SOCKET", notifySocket}, {"WATCHDOG_USEC", ""}, {"WATCHDOG_PID", ""}};
    }

    std::string logOf(Daemon daemon) const { return dir.file(std::string(nameOf(daemon)) + ".log"); }
    std::string logText(Daemon daemon) const { return oxtest::TempDir::read(logOf(daemon)); }

    void start(Daemon daemon)
    {
        // Replaces and so destroys any earlier process of the same daemon in the map.
        processes[daemon] = std::make_unique<cfgtest::ChildProcess>(argvOf(daemon), daemonEnv(), logOf(daemon));
    }

    // Starts all three and waits until each has said it runs.
    void startAll()
    {
        // The observer connects once per fixture; the flag keeps a second startAll from connecting
        // it again.
        if (!observerConnected) {
            ASSERT_TRUE(observerConnected = observer.connect(broker.port()));
        }
        // Taken before the starts, so the waits below look only at messages the observer receives
        // after this count.
        const size_t first = observer.count();
        for (Daemon daemon : {Daemon::Busgated, Daemon::Cfghubd, Daemon::Fwswapd}) {
            start(daemon);
        }
        ASSERT_TRUE(observer.waitFor("can/state", R"({"state":"running"})", first, 60s)) << logText(Daemon::Busgated);
        ASSERT_TRUE(observer.waitFor("system/update/status", std::nullopt, first, 60s)) << logText(Daemon::Fwswapd);
        ASSERT_TRUE(observer.waitFor("system/update/update-available", std::nullopt, first, 60s))
            << logText(Daemon::Fwswapd);
        // cfghubd publishes no state, so its log is polled every 20 ms for the line it writes once
        // it runs.
        ASSERT_TRUE(waitUntil([&] { return logText(Daemon::Cfghubd).find("cfghubd running\n") != std::string::npos; },
            60s))
            << logText(Daemon::Cfghubd);
    }

    // Checks the predicate before looking at the clock, so it runs at least once even with a zero
    // timeout; with 60 s and 20 ms steps it sleeps at most about 3000 times.
    template <class Predicate>
    static bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout,
        std::chrono::milliseconds step = 20ms)
    {
        const auto deadline = Clock::now() + timeout;
        while (!predicate()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(step);
        }
        return true;
    }

    oxtest::TempDir dir;
    oxtest::MosquittoBroker broker;
    std::unique_ptr<oxtest::MosquittoBroker::ScopedEnv> env;
    oxtest::PrivateDbus bus;
    oxtest::RaucStandIn rauc;
    oxtest::UBootEnvFile bootFile{{{"VALIDATED_IMAGE", "true"}, {"rauc_slot", "A"}, {"BOOT_A_LEFT", "3"}}};
    std::string busPath;
    VcanHub hub;
    oxtest::Observer observer;
    bool observerConnected = false;
    // One process per daemon; clearing the map in TearDown ends them.
    std::map<Daemon, std::unique_ptr<cfgtest::ChildProcess>> processes;
};

} // namespace gwtest
