#pragma once

// The CAN service as the daemon runs it (binding, facade, CAN thread) against a real broker
// and the virtual bus, with simulated controllers (tools/ctrlsim, written from the frame
// tables) pumped on the test thread, and a plain MQTT observer.

#include "liboxcan/service/mqtt_cb.h"
#include "liboxio/mqtt/config_paths.h"
#include "support/log_recorder.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "tests/liboxcan/service/galvori_fixture.h"
#include "tests/liboxcan/service/mqtt_observer.h"
#include "tools/ctrlsim/sim_bus_runner.h"
#include "tools/ctrlsim/sim_heartbeat.h"
#include "tools/ctrlsim/sim_node.h"
#include "tools/ctrlsim/sim_request_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace oxtest {

class FeatureOnBus : public ::testing::Test {
protected:
    static inline const std::chrono::milliseconds WAIT = scaled(std::chrono::milliseconds(20000));

    void SetUp() override
    {
        setenv("OX_JSON_SCHEMA_PATH", OX_TEST_SCHEMA_DIR, 1);
        ASSERT_TRUE(broker.start()) << broker.error();
        env = std::make_unique<MosquittoBroker::ScopedEnv>(broker.credentialsFile());
        oxio::config::setConfigPath(configDir.path());
        ASSERT_TRUE(observer.connect(broker.port())) << broker.logText();
    }
    void TearDown() override
    {
        bus->stop();
        oxio::config::setConfigPath("");
    }

    // The binding and the facade of device `code`; returns once "running" is out.
    void startService(oxio::DeviceCode code)
    {
        auto binding = std::make_shared<MqttCb>();
        MqttSettings settings = binding->mqtt()->getMqttSettings();
        settings.port = broker.port();
        binding->mqtt()->setMqttSettings(settings);
        cb = binding.get();
        const size_t first = observer.count();
        bus->start(binding, code);
        ASSERT_TRUE(observer.waitFor("can/state", R"({"state":"running"})", first));
    }

    // Pumps the simulated nodes until `done` holds.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = WAIT)
    {
        return runner.pumpUntil(done, timeout);
    }
    // Pumps until a message on `topic` (with `payload`, when given) has arrived at or after `first`.
    std::optional<size_t> pumpFor(const std::string& topic, std::optional<std::string> payload, size_t first)
    {
        std::optional<size_t> found;
        pumpUntil([&] {
            found = observer.waitFor(topic, payload, first, std::chrono::milliseconds(0));
            return found.has_value();
        });
        return found;
    }
    // Runs the queued requests of `tool` to their end.
    bool runRequests(SimRequestQueue& tool, std::vector<SimRequestQueue::Request> requests,
        std::chrono::milliseconds timeout = WAIT)
    {
        for (auto& request : requests) {
            if (!runner.send(tool.add(std::move(request)), &tool)) {
                return false;
            }
        }
        return pumpUntil([&] { return tool.idle(); }, timeout);
    }

    template <typename F>
    auto onCanThread(F work)
    {
        return bus->onCanThread(std::move(work));
    }

    MosquittoBroker broker;
    std::unique_ptr<MosquittoBroker::ScopedEnv> env;
    TempDir configDir;
    LogRecorder log;
    Observer observer;
    std::unique_ptr<GalvoriOnBus> bus = std::make_unique<GalvoriOnBus>();
    SimBusRunner runner{bus->node};
    MqttCb* cb = nullptr; // owned by the facade; touched only on the CAN thread
};

// The configuration of a simulated controller with a designation and no outputs.
inline SimNodeConfig controller(uint8_t node, uint8_t deviceCode, const std::string& designation)
{
    SimNodeConfig config;
    config.node = node;
    config.deviceCode = deviceCode;
    config.designation = designation;
    config.heartbeatPeriodMs = 1000;
    return config;
}

} // namespace oxtest
