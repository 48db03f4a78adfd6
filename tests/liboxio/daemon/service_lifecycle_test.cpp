// A daemon's life cycle on its loop: the watchdog's period and feeding, "READY=1" once the
// broker has acknowledged every subscription, and the stop through a signal.
#include "liboxio/daemon/service_lifecycle.h"
#include "liboxio/runtime/timeout.h"
#include "tests/liboxio/mqtt/mqtt_broker_fixture.h"
#include "support/notify_receiver.h"
#include "support/scoped_watchdog_env.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// The service manager as the daemon's seam sees it: records what it is told.
class RecordingNotify : public oxio::IServiceNotify {
public:
    int notify(const char* state) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.emplace_back(state);
        return 1;
    }
    int watchdogEnabled(uint64_t* usec) override
    {
        *usec = watchdogUsec;
        return watchdogAnswer;
    }
    std::vector<std::string> sent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

    int watchdogAnswer = 0;
    uint64_t watchdogUsec = 0;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_sent;
};

TEST(ServiceWatchdog, PeriodFromTheManagersEnvironment)
{
    struct Case {
        const char* usec;
        oxio::ServiceWatchdog::Start start;
        unsigned int periodMs;
    };
    using Start = oxio::ServiceWatchdog::Start;
    const Case cases[] = {
        {nullptr, Start::NotWanted, 0},
        {"30000000", Start::Running, 10000},
        {"3000", Start::Running, 1},
        {"2999", Start::Invalid, 0},
        // libsystemd answers these with an error, which is no reason to run unwatched.
        {"0", Start::Invalid, 0},
        {"abc", Start::Invalid, 0},
        {"", Start::Invalid, 0},
        {"30000000x", Start::Invalid, 0},
        {"-30000000", Start::Invalid, 0},
    };
    Epoll loop;
    ASSERT_TRUE(loop.setup(nullptr));
    for (const Case& c : cases) {
        const std::string name = c.usec != nullptr ? c.usec : "(unset)";
        oxtest::LogRecorder log;
        oxtest::ScopedWatchdogEnv env(c.usec);
        oxio::ServiceWatchdog watchdog(loop, oxio::IServiceNotify::systemd());
        EXPECT_EQ(watchdog.start(), c.start) << name;
        EXPECT_EQ(watchdog.periodMs(), c.periodMs) << name;
        const char* expected = c.start == Start::NotWanted ? "watchdog not enabled\n"
            : c.start == Start::Invalid                    ? "invalid watchdog time\n"
                                                           : nullptr;
        if (expected != nullptr) {
            EXPECT_TRUE(log.contains(expected)) << name << ": " << log.all();
        } else {
            EXPECT_TRUE(log.texts().empty()) << name << ": " << log.all();
        }
    }
    EXPECT_EQ(oxio::ServiceWatchdog::feedingPeriodMs(30000000), 10000u);
    EXPECT_EQ(oxio::ServiceWatchdog::feedingPeriodMs(UINT64_MAX), UINT_MAX);
}

TEST(ServiceWatchdog, FedFromTheLoopThroughTheRealSocket)
{
    oxtest::ProcessNotifyReceiver manager;
    oxtest::ScopedWatchdogEnv env("30000"); // every 10 ms
    oxtest::LoopThread loop;
    std::unique_ptr<oxio::ServiceWatchdog> watchdog;
    loop.call([&]() {
        watchdog = std::make_unique<oxio::ServiceWatchdog>(loop.loop(), oxio::IServiceNotify::systemd());
        EXPECT_EQ(watchdog->start(), oxio::ServiceWatchdog::Start::Running);
    });
    EXPECT_TRUE(loop.waitFor([&]() { return manager.count("WATCHDOG=1") >= 3; }, std::chrono::seconds(10)));
    for (const std::string& message : manager.received()) {
        EXPECT_EQ(message, "WATCHDOG=1");
    }
    loop.call([&]() { watchdog.reset(); });
}

// sd_notify() blocks once the manager's socket holds more unread messages than the kernel
// queues (net.unix.max_dgram_qlen, 10 by default), and with it the loop that feeds the
// watchdog. A manager that read only when the test thread asks, while that thread waits
// for the loop, would never read again: the loop and the test would wait for each other.
TEST(ServiceWatchdog, FeedingDoesNotStallTheLoopWhileTheTestThreadLooksAway)
{
    oxtest::ProcessNotifyReceiver manager;
    oxtest::ScopedWatchdogEnv env("30000"); // every 10 ms
    oxtest::LoopThread loop;
    std::unique_ptr<oxio::ServiceWatchdog> watchdog;
    loop.call([&]() {
        watchdog = std::make_unique<oxio::ServiceWatchdog>(loop.loop(), oxio::IServiceNotify::systemd());
        watchdog->start();
    });
    // Many more feeding periods than the socket queues.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto answered = std::async(std::launch::async, [&]() { return loop.call([]() {}); });
    const bool inTime = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_GE(manager.count("WATCHDOG=1"), 11u);
    ASSERT_TRUE(inTime) << "the loop was stuck feeding the watchdog";
    EXPECT_TRUE(answered.get());
    loop.call([&]() { watchdog.reset(); });
}

class ServiceLifecycleTest : public MqttBrokerTest {};

TEST_F(ServiceLifecycleTest, ReadyOnlyOnceEverySubscriptionIsAcknowledged)
{
    RecordingNotify notify;
    std::unique_ptr<oxio::ServiceLifecycle> lifecycle;
    Mqtt* client = newClient();
    size_t outstandingAtReady = 99;
    bool notifiedEarly = true;
    loop.call([&]() {
        for (int i = 0; i < 20; ++i) {
            keep(client->subscribeCb("lifecycle/topic/" + std::to_string(i), [](const char*, const char*, unsigned) {},
                0));
        }
        lifecycle = std::make_unique<oxio::ServiceLifecycle>(loop.loop(), notify);
        lifecycle->readyWhenSubscribed(*client);
        // Registered before: runs first, and sees the client as the readiness does.
        client->whenSubscribed([&]() { outstandingAtReady = client->outstandingSubscribes(); });
        // Nothing is acknowledged before the loop has read the broker's answers.
        notifiedEarly = !notify.sent().empty() || lifecycle->readySent();
    });
    EXPECT_FALSE(notifiedEarly);
    ASSERT_TRUE(loop.waitFor([&]() { return lifecycle->readySent(); }, WAIT));
    EXPECT_EQ(outstandingAtReady, 0u);
    EXPECT_EQ(notify.sent(), std::vector<std::string>{"READY=1"});

    // Later subscriptions and reconnections say nothing more.
    loop.call([&]() { keep(client->subscribeCb("lifecycle/later", [](const char*, const char*, unsigned) {}, 0)); });
    ASSERT_TRUE(waitSubscribed(client));
    broker.crash();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(loop.waitFor([&]() { return client->registeredSocket() >= 0 && client->outstandingSubscribes() == 0; },
        WAIT));
    EXPECT_EQ(notify.sent(), std::vector<std::string>{"READY=1"});
    loop.call([&]() { lifecycle.reset(); });
}

TEST_F(ServiceLifecycleTest, ClientWithoutSubscriptionsIsReadyOnItsConnection)
{
    RecordingNotify notify;
    std::unique_ptr<oxio::ServiceLifecycle> lifecycle;
    Mqtt* client = newClient();
    loop.call([&]() {
        lifecycle = std::make_unique<oxio::ServiceLifecycle>(loop.loop(), notify);
        lifecycle->readyWhenSubscribed(*client);
    });
    ASSERT_TRUE(loop.waitFor([&]() { return lifecycle->readySent(); }, WAIT));
    EXPECT_EQ(notify.sent(), std::vector<std::string>{"READY=1"});
    loop.call([&]() { lifecycle.reset(); });
}

// The whole cycle on the loop of this thread, with the seam in place of systemd: an invalid
// watchdog is refused, a valid one is fed, a stop signal ends the loop and "STOPPING=1" follows.
TEST(ServiceLifecycle, StartFeedStopThroughTheSeam)
{
    Epoll loop;
    ASSERT_TRUE(loop.setup(nullptr));
    {
        RecordingNotify invalid;
        invalid.watchdogAnswer = -22;
        oxtest::LogRecorder log;
        oxio::ServiceLifecycle lifecycle(loop, invalid);
        EXPECT_EQ(lifecycle.start(), oxio::ServiceWatchdog::Start::Invalid);
        EXPECT_TRUE(log.contains("invalid watchdog time\n"));
        EXPECT_TRUE(invalid.sent().empty());
    }
    RecordingNotify notify;
    notify.watchdogAnswer = 1;
    notify.watchdogUsec = 30000; // every 10 ms
    oxio::ServiceLifecycle lifecycle(loop, notify);
    ASSERT_EQ(lifecycle.start(), oxio::ServiceWatchdog::Start::Running);
    // Fed a few times, then SIGTERM arrives.
    unsigned int feeds = 0;
    auto stopLater = Timeout::createTimeoutCb(100, [&]() { raise(SIGTERM); }, loop);
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(lifecycle.stopSignal(), SIGTERM);
    lifecycle.stopping();
    for (const std::string& sent : notify.sent()) {
        feeds += sent == "WATCHDOG=1" ? 1 : 0;
    }
    EXPECT_GE(feeds, 1u);
    EXPECT_EQ(notify.sent().back(), "STOPPING=1");
}

} // namespace
