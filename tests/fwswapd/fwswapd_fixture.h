/*
 * Shared fixture for the fwswapd tests. It provides a mosquitto broker whose credentials are
 * exported through a scoped environment, a private D-Bus, a loop thread with a periodic tick, a
 * boot environment file with a validated image on slot A and three attempts left, and a watcher
 * client subscribed to every topic. RecordingRunner stands in for the platform's commands.
 * startManager wires an UpdateManager the way the daemon does. MQTT clients and the manager are
 * created and destroyed inside loop.call, so they are used on the loop thread only. The test
 * thread reads the recorded commands and messages under mutexes and polls them with loop.waitFor,
 * bounded by WAIT.
 */
#pragma once

#include "fwswapd/boot_env.h"
#include "fwswapd/command_runner.h"
#include "fwswapd/dbus_interface.h"
#include "fwswapd/restart.h"
#include "fwswapd/update_manager.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/timer_fd.h"
#include "support/log_recorder.h"
#include "support/time_scale.h"
#include "support/loop_thread.h"
#include "support/mosquitto_broker.h"
#include "support/private_dbus.h"
#include "support/temp_dir.h"
#include "support/uboot_env_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace fwtest {

// Generous bounds for real-time waits, stretched where the tests run under emulation.
const auto WAIT = oxtest::scaled(30s);

// Records the platform commands instead of running them.
class RecordingRunner : public ICommandRunner {
public:
    // Each command is appended, and the configured status is returned (0 unless setStatus changed
    // it). The lock is needed because the code under test may call this from a thread other than
    // the test's.
    int run(const char* command) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_commands.emplace_back(command);
        return m_status;
    }
    // The copy is returned under the lock, so callers can iterate it without holding the lock.
    std::vector<std::string> commands() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    // Exact matches are counted, so two recorded "systemctl reboot" entries give 2 and "systemctl"
    // alone gives 0. The count works on the locked copy and does not lock the non-recursive mutex
    // a second time.
    size_t count(const std::string& command) const
    {
        size_t n = 0;
        for (const auto& c : commands()) {
            n += c == command ? 1 : 0;
        }
        return n;
    }
    // The new status applies to later runs only; commands already recorded keep their results.
    void setStatus(int status)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_commands;
    int m_status = 0;
};

// Every message of the subscribed topics, in arrival order. Lives on the loop thread.
class MessageLog : public IMqttSubscription {
public:
    // The payload is copied by payloadlen, so it need not be NUL-terminated. The topic and payload
    // are stored as a pair to keep the arrival order across topics.
    void onMessage(const mosquitto_message* message, const mqtt5__property*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.emplace_back(message->topic,
            std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)));
    }
    std::vector<std::string> payloads(const std::string& topic) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (const auto& [t, payload] : m_messages) {
            if (t == topic) {
                result.push_back(payload);
            }
        }
        return result;
    }
    // An empty string here can mean no message or an empty payload; use payloads(topic).size() to
    // tell them apart.
    std::string last(const std::string& topic) const
    {
        const auto all = payloads(topic);
        return all.empty() ? std::string() : all.back();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_messages;
};

// A broker, a private system bus, a loop thread with a fast tick, a boot environment in a
// file, and a watching client that sees every topic.
class FwswapdTest : public ::testing::Test {
protected:
    // The broker must run before its credentials file is exported. The watcher is set up on the
    // loop thread. The final wait makes sure its "#" subscription is acknowledged, so no message
    // sent by a test is missed.
    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.error();
        env = std::make_unique<oxtest::MosquittoBroker::ScopedEnv>(broker.credentialsFile());
        ASSERT_TRUE(bus.start()) << bus.error();
        ASSERT_TRUE(bootFile.ok());
        loop.call([this]() {
            tick = std::make_unique<TimerFd>();
            tick->setup(TimerFd::createInterval(0, 50), &loop.loop());
            watcher = makeClient();
            EXPECT_TRUE(watcher->setup(&loop.loop(), tick.get()));
            watcher->subscribe("#", messages, 0);
        });
        ASSERT_TRUE(loop.waitFor([this]() { return watcher->outstandingSubscribes() == 0; }, WAIT));
    }

    void TearDown() override
    {
        // The manager goes first because it holds pointers to dbus, managerClient and the boot
        // environment. The tick goes last because the clients were set up with it.
        loop.call([this]() {
            manager.reset();
            dbus.reset();
            managerClient.reset();
            messages.cancle();
            watcher.reset();
            tick.reset();
        });
    }

    std::unique_ptr<Mqtt> makeClient()
    {
        // Each client is pointed at the test broker's port; every other setting keeps its default.
        auto client = std::make_unique<Mqtt>(nullptr, true);
        MqttSettings settings = client->getMqttSettings();
        settings.port = broker.port();
        client->setMqttSettings(settings);
        return client;
    }

    // The update manager as the daemon wires it, on the loop thread.
    bool startManager(const std::string& autoUpdateUrl = "https://server/update/rvk/RVK_autoupdate.bin",
        UpdateManagerSettings settings = {})
    {
        bool ok = false;
        loop.call([&]() {
            managerClient = makeClient();
            manager = std::make_unique<UpdateManager>(&loop.loop(), tick.get(), settings);
            dbus = std::make_unique<DBusInterface>();
            manager->mqtt(managerClient.get());
            manager->dbus(dbus.get());
            manager->bootEnv(&bootEnv);
            // A fixed clock makes every status record carry last-install-time 1700000000.
            manager->setClock([]() { return int64_t{1700000000}; });
            ok = manager->setup(&restart, autoUpdateUrl);
        });
        // This returns true only once setup succeeded and the manager's subscriptions are
        // acknowledged, so a request published next will be received.
        return ok && loop.waitFor([this]() { return managerClient->outstandingSubscribes() == 0; }, WAIT);
    }

    void publish(const std::string& topic, const std::string& payload)
    {
        loop.call([&]() {
            watcher->publish(nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
        });
    }

    // A manual update request with a response topic; the answer lands in `messages`.
    void requestManual(const std::string& payload, const std::string& responseTopic = "test/manual/resp")
    {
        loop.call([&]() {
            watcher->publishWithRespTopic("system/update/manual", responseTopic, static_cast<int>(payload.size()),
                payload.data(), 0, false);
        });
    }

    // The count includes every message since SetUp, so callers pass running totals; for example,
    // the third status is waited for with 3.
    bool waitForMessages(const std::string& topic, size_t count)
    {
        return loop.waitFor([&]() { return messages.payloads(topic).size() >= count; }, WAIT);
    }

    bool waitForLog(const std::string& text)
    {
        return loop.waitFor([&]() { return log.contains(text); }, WAIT);
    }

    oxtest::MosquittoBroker broker;
    std::unique_ptr<oxtest::MosquittoBroker::ScopedEnv> env;
    oxtest::PrivateDbus bus;
    oxtest::UBootEnvFile bootFile{{{"VALIDATED_IMAGE", "true"}, {"rauc_slot", "A"}, {"BOOT_A_LEFT", "3"}}};
    // bootEnv is declared after bootFile, so the file's config path exists when bootEnv is built.
    UBootEnv bootEnv{bootFile.configPath()};
    oxtest::LogRecorder log;
    RecordingRunner runner;
    // restart sends its commands to runner, which is declared before it and so is constructed
    // first.
    IRestart restart{&runner};
    oxtest::LoopThread loop;
    std::unique_ptr<TimerFd> tick;
    std::unique_ptr<Mqtt> watcher;
    MessageLog messages;
    std::unique_ptr<Mqtt> managerClient;
    std::unique_ptr<DBusInterface> dbus;
    std::unique_ptr<UpdateManager> manager;
    oxtest::TempDir files;
};

} // namespace fwtest
