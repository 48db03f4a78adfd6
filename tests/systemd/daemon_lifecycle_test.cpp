// The life cycle of the three daemons as systemd sees it, with the programs of the build, a
// real broker and a real notification socket: "READY=1" only once a request sent at that
// moment is answered (also over a slow link to the broker), a clean stop on SIGTERM that
// leaves the retained topics as each daemon's protocol wants them and logs no error, and an
// invalid watchdog period that ends the daemon at start.
#include "support/tcp_delay_relay.h"
#include "tests/systemd/gateway_processes.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <sys/wait.h>

namespace {

using namespace gwtest;

// Stopping includes clearing retained topics and waiting for the broker to close its side;
// generous, it only bounds a hang.
constexpr auto STOP_BOUND = 60s;

struct Probe {
    std::string topic;
    std::string payload;
    std::string answer;
};

class DaemonLifecycleTest : public GatewayProcesses {
protected:
    void SetUp() override
    {
        GatewayProcesses::SetUp();
        startBroker();
        ASSERT_TRUE(requester.connect(broker.port(), "test/answer/#"));
    }

    // A request each daemon answers at once, by a subscription it makes at start.
    Probe probeOf(Daemon daemon) const
    {
        switch (daemon) {
        case Daemon::Busgated:
            return {"can/config/set/input/analog/2", "not a document", R"({"status":"invalid-data"})"};
        case Daemon::Cfghubd:
            return {"functiondata/dat/save/file", R"({"file_path":")" + dir.file("saved.dat") + R"("})",
                R"({"status":"ok"})"};
        case Daemon::Fwswapd:
            return {"system/update/manual", "not a document", R"({"status":"failed"})"};
        }
        return {};
    }

    // The daemon with its broker traffic through `brokerPort` (the broker's, or a relay's).
    std::unique_ptr<cfgtest::ChildProcess> launch(Daemon daemon, int brokerPort, const std::string& notifyPath,
        const std::string& watchdogUsec = "")
    {
        std::vector<std::string> argv = argvOf(daemon);
        for (size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == "-p") {
                argv[i + 1] = std::to_string(brokerPort);
            }
        }
        std::map<std::string, std::string> env = daemonEnv(notifyPath);
        env["OX_MQTT_PORT"] = std::to_string(brokerPort);
        env["WATCHDOG_USEC"] = watchdogUsec;
        return std::make_unique<cfgtest::ChildProcess>(argv, env, logOf(daemon));
    }

    // Publishes the probe with a fresh response topic; the answer, none after `timeout`.
    std::optional<std::string> ask(const Probe& probe, std::chrono::milliseconds timeout)
    {
        const std::string responseTopic = "test/answer/" + std::to_string(++m_requests);
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        mosquitto_publish_v5(requester.handle(), nullptr, probe.topic.c_str(), static_cast<int>(probe.payload.size()),
            probe.payload.data(), 0, false, properties);
        mosquitto_property_free_all(&properties);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_answered.wait_for(lock, timeout, [&] { return m_answers.count(responseTopic) != 0; });
        auto found = m_answers.find(responseTopic);
        return found != m_answers.end() ? std::optional<std::string>(found->second) : std::nullopt;
    }

    // Lines a daemon logged at error priority. The log goes to standard output without
    // priorities; the texts of this code base say "error" or "failed" (in lower case) at
    // error priority, and "Failed to get environment variable" (fwswapd) is a notice.
    static std::vector<std::string> errorLines(const std::string& text)
    {
        std::vector<std::string> lines;
        size_t begin = 0;
        while (begin < text.size()) {
            size_t end = text.find('\n', begin);
            end = end == std::string::npos ? text.size() : end;
            std::string line = text.substr(begin, end - begin);
            std::string lower = line;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (lower.find("error") != std::string::npos || line.find("failed") != std::string::npos) {
                lines.push_back(line);
            }
            begin = end + 1;
        }
        return lines;
    }

    // `runs` starts in a row: each time a request goes out the moment "READY=1" arrives and
    // must be answered; then SIGTERM must end the daemon with 0 after "STOPPING=1", with
    // the retained topics as its protocol wants them and no error in its log, neither while
    // it starts nor while it stops.
    void startAndStop(Daemon daemon, int runs, std::optional<std::chrono::milliseconds> linkDelay)
    {
        std::unique_ptr<oxtest::TcpDelayRelay> relay;
        int brokerPort = broker.port();
        if (linkDelay) {
            relay = std::make_unique<oxtest::TcpDelayRelay>(broker.port(), *linkDelay);
            ASSERT_TRUE(relay->start());
            brokerPort = relay->port();
        }
        oxtest::NotifyReceiver notify(dir.file(std::string(nameOf(daemon)) + "-notify.sock"));
        const Probe probe = probeOf(daemon);
        unsigned int lost = 0;
        for (int run = 0; run < runs; ++run) {
            const size_t logStart = logText(daemon).size();
            auto process = launch(daemon, brokerPort, notify.path());
            ASSERT_TRUE(notify.waitFor("READY=1", 60s)) << nameOf(daemon) << " run " << run << ": "
                                                        << logText(daemon).substr(logStart);
            const size_t logAtReady = logText(daemon).size();
            const std::optional<std::string> answer = ask(probe, 30s);
            lost += answer ? 0 : 1;
            EXPECT_EQ(answer.value_or("(none)"), probe.answer) << nameOf(daemon) << " run " << run;

            // What the probe itself makes the daemon log is no part of its life cycle.
            const size_t logAtStop = logText(daemon).size();
            process->kill(SIGTERM);
            const std::optional<int> status = process->wait(STOP_BOUND);
            ASSERT_TRUE(status) << nameOf(daemon) << " run " << run << " did not stop";
            ASSERT_TRUE(WIFEXITED(*status)) << nameOf(daemon) << " run " << run << " ended by signal "
                                            << WTERMSIG(*status);
            EXPECT_EQ(WEXITSTATUS(*status), 0) << nameOf(daemon) << " run " << run;
            EXPECT_TRUE(notify.waitFor("STOPPING=1", 5s)) << nameOf(daemon) << " run " << run;
            const std::string all = logText(daemon);
            const std::string log =
                all.substr(logStart, logAtReady - logStart) + all.substr(std::min(logAtStop, all.size()));
            EXPECT_EQ(errorLines(log), std::vector<std::string>{}) << nameOf(daemon) << " run " << run << ":\n"
                                                                   << log;
            if (run == 0 || run == runs - 1) {
                expectRetainedAfterStop(daemon);
            }
            if (HasFailure()) {
                break;
            }
        }
        EXPECT_EQ(lost, 0u) << nameOf(daemon) << ": requests lost in " << runs << " starts";
        if (relay) {
            EXPECT_GE(relay->connections(), static_cast<unsigned int>(runs));
        }
    }

    void expectRetainedAfterStop(Daemon daemon)
    {
        const auto retained = retainedSnapshot(broker.port());
        ASSERT_TRUE(retained);
        auto value = [&](const std::string& topic) {
            auto found = retained->find(topic);
            return found != retained->end() ? found->second : std::string("(none)");
        };
        switch (daemon) {
        case Daemon::Busgated:
            // The service is gone: its state says so, its channels' configurations and lists
            // are cleared (the interface settings stay, as the broker had them).
            EXPECT_EQ(value("can/state"), R"({"state":"inactive"})");
            EXPECT_EQ(value("can/config/get/input/analog/1"), "(none)");
            EXPECT_EQ(value("inputs/can/analog/list"), "(none)");
            break;
        case Daemon::Cfghubd:
            // Publishes nothing retained; nothing of it stays.
            for (const auto& [topic, payload] : *retained) {
                EXPECT_FALSE(topic.starts_with("functiondata/")) << topic << " " << payload;
            }
            break;
        case Daemon::Fwswapd:
            // The status keeps what was last published: idle after start.
            EXPECT_EQ(value("system/update/status"), R"({"operation":"idle"})");
            EXPECT_NE(value("system/update/update-available"), "(none)");
            break;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::map<std::string, std::string> m_answers;
    unsigned int m_requests = 0;
    // Last: its thread ends before the members its handler uses.
    oxtest::PlainMqttClient requester{[this](mosquitto*, const mosquitto_message* message, const mosquitto_property*) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[message->topic] =
            std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
        m_answered.notify_all();
    }};
};

constexpr int RUNS = 50;
constexpr auto SLOW_LINK = 100ms;

TEST_F(DaemonLifecycleTest, BusgatedAnswersAtReadyAndStopsCleanly)
{
    startAndStop(Daemon::Busgated, RUNS, std::nullopt);
}

TEST_F(DaemonLifecycleTest, BusgatedOverASlowLink)
{
    startAndStop(Daemon::Busgated, RUNS, SLOW_LINK);
}

TEST_F(DaemonLifecycleTest, CfghubdAnswersAtReadyAndStopsCleanly)
{
    startAndStop(Daemon::Cfghubd, RUNS, std::nullopt);
}

TEST_F(DaemonLifecycleTest, CfghubdOverASlowLink)
{
    startAndStop(Daemon::Cfghubd, RUNS, SLOW_LINK);
}

TEST_F(DaemonLifecycleTest, FwswapdAnswersAtReadyAndStopsCleanly)
{
    startAndStop(Daemon::Fwswapd, RUNS, std::nullopt);
}

TEST_F(DaemonLifecycleTest, FwswapdOverASlowLink)
{
    startAndStop(Daemon::Fwswapd, RUNS, SLOW_LINK);
}

// SIGINT (a terminal's Ctrl-C) stops each daemon the same way.
TEST_F(DaemonLifecycleTest, SigintStopsEachDaemonCleanly)
{
    for (Daemon daemon : {Daemon::Busgated, Daemon::Cfghubd, Daemon::Fwswapd}) {
        oxtest::NotifyReceiver notify(dir.file(std::string(nameOf(daemon)) + "-int.sock"));
        auto process = launch(daemon, broker.port(), notify.path());
        ASSERT_TRUE(notify.waitFor("READY=1", 60s)) << logText(daemon);
        process->kill(SIGINT);
        const std::optional<int> status = process->wait(STOP_BOUND);
        ASSERT_TRUE(status && WIFEXITED(*status)) << nameOf(daemon);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << nameOf(daemon);
        EXPECT_TRUE(notify.waitFor("STOPPING=1", 5s)) << nameOf(daemon);
        expectRetainedAfterStop(daemon);
    }
}

// A watchdog period of 0 or one that is no number: the daemon refuses to run (systemd would
// otherwise supervise a daemon that never feeds it, or none at all).
TEST_F(DaemonLifecycleTest, InvalidWatchdogPeriodEndsWithStatusOne)
{
    for (Daemon daemon : {Daemon::Busgated, Daemon::Cfghubd, Daemon::Fwswapd}) {
        for (const char* usec : {"0", "abc"}) {
            oxtest::NotifyReceiver notify(dir.file(std::string(nameOf(daemon)) + "-wd.sock"));
            const size_t logStart = logText(daemon).size();
            auto process = launch(daemon, broker.port(), notify.path(), usec);
            const std::optional<int> status = process->wait(STOP_BOUND);
            ASSERT_TRUE(status && WIFEXITED(*status)) << nameOf(daemon) << " " << usec;
            EXPECT_EQ(WEXITSTATUS(*status), 1) << nameOf(daemon) << " " << usec;
            const std::string log = logText(daemon).substr(logStart);
            EXPECT_NE(log.find("invalid watchdog time\n"), std::string::npos) << nameOf(daemon) << " " << usec << log;
            EXPECT_FALSE(notify.receive(0ms).has_value()) << nameOf(daemon) << " said something to systemd";
        }
    }
}

// busgated's watchdog is fed from the CAN thread's loop, every third of its period.
TEST_F(DaemonLifecycleTest, BusgatedFeedsItsWatchdog)
{
    oxtest::NotifyReceiver notify(dir.file("busgated-feed.sock"));
    auto process = launch(Daemon::Busgated, broker.port(), notify.path(), "600000"); // every 200 ms
    ASSERT_TRUE(notify.waitFor("READY=1", 60s)) << logText(Daemon::Busgated);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 10s)) << i;
    }
    process->kill(SIGTERM);
    const std::optional<int> status = process->wait(STOP_BOUND);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

} // namespace
