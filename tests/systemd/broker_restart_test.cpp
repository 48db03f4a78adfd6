// The broker killed and started again while the three daemons run: each reconnects,
// subscribes its topics again and publishes its retained state again, so that the broker
// ends up holding exactly what it held before — whether it came back empty or restored an
// older copy of its retained messages from disk.
#include "tests/systemd/gateway_processes.h"

#include <fstream>
#include <iostream>

namespace {

using namespace gwtest;

class BrokerRestartTest : public GatewayProcesses {
protected:
    // The retained state once the daemons have finished starting (fwswapd, for one, publishes
    // its update availability a while after its status): two snapshots in a row that agree.
    std::map<std::string, std::string> settledSnapshot()
    {
        std::optional<std::map<std::string, std::string>> previous;
        for (int i = 0; i < 60; ++i) {
            auto current = retainedSnapshot(broker.port(), 500ms);
            if (current && previous && *current == *previous) {
                return *current;
            }
            previous = current;
        }
        ADD_FAILURE() << "the retained state does not settle";
        return previous.value_or(std::map<std::string, std::string>{});
    }

    // Kills the broker, waits until every daemon has noticed, starts it again and waits
    // until the retained messages equal `expected` and every daemon answers a request
    // again. The times are measured from the broker's return.
    void restartAndExpect(const std::map<std::string, std::string>& expected)
    {
        broker.crash();
        std::this_thread::sleep_for(1500ms);
        for (const auto& [daemon, process] : processes) {
            ASSERT_FALSE(process->wait(0ms)) << nameOf(daemon) << " ended with the broker: " << logText(daemon);
        }
        ASSERT_TRUE(broker.start()) << broker.error();
        const auto back = Clock::now();

        // Each daemon's subscriptions, by a request it answers.
        struct Probe {
            const char* daemon;
            std::string topic;
            std::string payload;
            std::string answer;
            std::optional<std::chrono::milliseconds> after;
        };
        std::vector<Probe> probes{
            {"busgated", "can/config/set/input/analog/2", "not a document", R"({"status":"invalid-data"})", {}},
            {"cfghubd", "functiondata/dat/save/file", R"({"file_path":")" + dir.file("saved.dat") + R"("})",
                R"({"status":"ok"})", {}},
            {"fwswapd", "system/update/manual", "not a document", R"({"status":"failed"})", {}},
        };
        std::optional<std::chrono::milliseconds> retainedAfter;
        std::map<std::string, std::string> last;
        const auto deadline = back + 30s;
        auto since = [&back] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back); };
        while (Clock::now() < deadline) {
            bool done = true;
            if (!retainedAfter) {
                if (auto snapshot = retainedSnapshot(broker.port())) {
                    last = *snapshot;
                    if (last == expected) {
                        retainedAfter = since();
                    }
                }
                done = done && retainedAfter.has_value();
            }
            for (Probe& probe : probes) {
                if (!probe.after) {
                    auto answer = request(broker.port(), probe.topic, probe.payload, 150ms);
                    if (answer) {
                        EXPECT_EQ(*answer, probe.answer) << probe.daemon;
                        probe.after = since();
                    }
                    done = done && probe.after.has_value();
                }
            }
            if (done) {
                break;
            }
        }
        for (const auto& [topic, payload] : expected) {
            EXPECT_EQ(last.count(topic) ? last[topic] : "<missing>", payload) << topic;
        }
        for (const auto& [topic, payload] : last) {
            EXPECT_TRUE(expected.count(topic)) << "left over: " << topic << " " << payload;
        }
        ASSERT_TRUE(retainedAfter) << "the retained messages did not come back as they were";
        // The reconnection times are figures, not assertions: the machine may be loaded.
        std::cout << "retained state complete after " << retainedAfter->count() << " ms\n";
        RecordProperty("retained_ms", static_cast<int>(retainedAfter->count()));
        for (const Probe& probe : probes) {
            ASSERT_TRUE(probe.after) << probe.daemon << " does not answer after the broker's return: "
                                     << oxtest::TempDir::read(dir.file(std::string(probe.daemon) + ".log"));
            std::cout << probe.daemon << " answers after " << probe.after->count() << " ms\n";
            RecordProperty(std::string(probe.daemon) + "_ms", static_cast<int>(probe.after->count()));
        }
        for (const auto& [daemon, process] : processes) {
            EXPECT_FALSE(process->wait(0ms)) << nameOf(daemon);
        }
    }
};

// The broker keeps nothing: everything retained is gone when it comes back.
TEST_F(BrokerRestartTest, DaemonsRepublishEverythingToAnEmptyBroker)
{
    startBroker();
    startAll();
    auto before = std::make_optional(settledSnapshot());
    EXPECT_EQ((*before)["can/state"], R"({"state":"running"})");
    EXPECT_EQ((*before)["system/update/status"], R"({"operation":"idle"})");
    EXPECT_TRUE(before->count("can/config/get/input/analog/1"));
    EXPECT_TRUE(before->count("inputs/can/analog/list"));
    restartAndExpect(*before);
}

// The broker restores the copy it saved before the daemons started, which says the CAN
// service is inactive (its last will) and holds a channel that no longer exists.
TEST_F(BrokerRestartTest, DaemonsOverwriteAnOlderCopyTheBrokerRestores)
{
    startBroker(true);
    ASSERT_TRUE(observerConnected = observer.connect(broker.port()));
    const std::map<std::string, std::string> stale{{"can/state", R"({"state":"inactive"})"},
        {"can/config/get/input/analog/7", R"({"numb":7,"designation":"Gone","node_nr":9,"nw_output":3})"},
        {"system/update/status", R"({"operation":"installing"})"}};
    for (const auto& [topic, payload] : stale) {
        ASSERT_TRUE(observer.publish(topic, payload, true));
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            auto snapshot = retainedSnapshot(broker.port());
            return snapshot && snapshot->size() == stale.size();
        },
        10s));
    // The broker writes its retained messages to disk on SIGUSR1.
    const std::string database = broker.dir() + "/mosquitto.db";
    ASSERT_EQ(kill(broker.pid(), SIGUSR1), 0);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(database); }, 10s));

    startAll();
    auto before = std::make_optional(settledSnapshot());
    EXPECT_EQ((*before)["can/state"], R"({"state":"running"})");
    EXPECT_FALSE(before->count("can/config/get/input/analog/7"));
    restartAndExpect(*before);
}

} // namespace
