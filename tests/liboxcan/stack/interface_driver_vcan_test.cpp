// The real driver on the virtual CAN bus, with its loop on a thread of its own.
#include "liboxcan/stack/can_heartbeat.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/interface_driver.h"
#include "liboxcan/stack/pdo_frames.h"
#include "liboxcan/stack/pdo_io.h"
#include "support/driver_can_interface.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/vcan_gateway_probe.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

using oxtest::DriverCanInterface;

class ThreadRecordingCallback : public ICanInterfaceCallback {
public:
    bool setup(CanInterface&) override { return true; }
    void publishCanNodeInfoChange(const CanNodeInfoEvent* events, unsigned int count) override
    {
        for (unsigned int i = 0; i < count; ++i) {
            reports.emplace_back(events[i], std::this_thread::get_id());
        }
    }
    // Touched only on the driver's thread.
    std::vector<std::pair<CanNodeInfoEvent, std::thread::id>> reports;
};

class InterfaceDriverVcanTest : public ::testing::Test {
protected:
    // Runs `work` on the driver's thread and waits for it.
    template <typename F> auto onDriverThread(F work)
    {
        return oxtest::runPosted([this](const std::function<void()>& item) { return driver.epoll().pushWork(item); },
            work, 10s);
    }

    void SetUp() override
    {
        path = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(path));
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(node.connect(path));
        callback = std::make_shared<ThreadRecordingCallback>();
        can = std::make_unique<DriverCanInterface>(callback, driver);
        ASSERT_TRUE(driver.setup(can.get(), path));
        ASSERT_TRUE(can->setup(CanSettings(oxio::DeviceCode::RVK, "RVK", 55, CAN_BUS_RATE_125K)));
        thread = std::thread([this] {
            loopThread.set_value(std::this_thread::get_id());
            loopResult = driver.run();
        });
        driverThreadId = loopThread.get_future().get();
        ASSERT_TRUE(oxtest::gatewayReachesNode(
            [this](can_msg& probe) { return onDriverThread([this, &probe] { return can->sendCanMsg(&probe); }); },
            node, hub));
    }
    void TearDown() override
    {
        if (thread.joinable()) {
            driver.epoll().stopLoop();
            thread.join();
        }
        hub.stop();
    }

    oxtest::TempDir dir;
    std::string path;
    VcanHub hub;
    VcanNode node;
    Interface_Driver driver;
    std::shared_ptr<ThreadRecordingCallback> callback;
    std::unique_ptr<DriverCanInterface> can;
    std::thread thread;
    std::promise<std::thread::id> loopThread;
    std::thread::id driverThreadId;
    int loopResult = 0;
};

TEST_F(InterfaceDriverVcanTest, FramesTravelBothWays)
{
    // From the bus into the stack.
    ASSERT_TRUE(node.send(can_msg(8, 0x725, 0x01018A05, 0x11223344)));
    std::vector<std::pair<CanNodeInfoEvent, std::thread::id>> reports;
    for (int i = 0; i < 500 && reports.empty(); ++i) {
        reports = onDriverThread([this] { return callback->reports; });
        if (reports.empty()) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first.node, 37);
    EXPECT_EQ(reports[0].first.deviceId, 0x8A);
    EXPECT_EQ(reports[0].second, driverThreadId);
    EXPECT_NE(driverThreadId, std::this_thread::get_id());
    uint8_t controller = onDriverThread([this] { return can->getCanNodeInfo(37)->controller; });
    EXPECT_EQ(controller, 1);

    // From the stack onto the bus: a represented node announces itself at once.
    onDriverThread([this] {
        can->heartbeat()->activateBroadcastForCoeNode(5);
        return 0;
    });
    auto got = node.expectFrame(CanFramePattern::withId(0x705).len(8).byte(0, 5).byte(1, 127), 10000ms);
    ASSERT_TRUE(got) << got.message;
    EXPECT_EQ(got.frame.controller, 1);

    // A burst in order.
    onDriverThread([this] {
        for (uint32_t i = 0; i < 20; ++i) {
            can_msg msg(4, 0x5B7, i, 0);
            can->sendCanMsg(&msg);
        }
        return 0;
    });
    for (uint32_t i = 0; i < 20; ++i) {
        auto frame = node.expectFrame(CanFramePattern::withId(0x5B7), 10000ms);
        ASSERT_TRUE(frame) << frame.message;
        EXPECT_EQ(frame.frame.data_a, i);
    }
}

// Recovery on the virtual bus: the driver logs the loss once, tries to connect again with a
// back-off (logging the first failure only), logs the recovery once, and frames travel both
// ways again; the loop goes on all the while.
TEST_F(InterfaceDriverVcanTest, HubGoingAwayAndBackIsReconnected)
{
    oxtest::LogCapture log;
    hub.close();
    node.disconnect();
    auto waitFor = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 1000 && !condition(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return condition();
    };
    ASSERT_TRUE(waitFor([&] { return onDriverThread([this] { return driver.reconnecting(); }); }));
    // Several attempts fail while the hub is away (100, 200, 400 ms apart).
    ASSERT_TRUE(waitFor([&] { return log.count("error linux interface: connecting to virtual CAN hub") == 1; }));
    std::this_thread::sleep_for(800ms);
    can_msg lost(2, 0x5B7, 1, 0);
    EXPECT_EQ(onDriverThread([this, &lost] { return can->sendCanMsg(&lost); }), -1);

    ASSERT_TRUE(hub.open(path));
    ASSERT_TRUE(hub.start());
    ASSERT_TRUE(node.connect(path));
    ASSERT_TRUE(waitFor([&] { return !onDriverThread([this] { return driver.reconnecting(); }); }));
    ASSERT_TRUE(oxtest::gatewayReachesNode(
        [this](can_msg& probe) { return onDriverThread([this, &probe] { return can->sendCanMsg(&probe); }); }, node,
        hub));
    ASSERT_TRUE(node.send(can_msg(8, 0x725, 0x01018A05, 0x11223344)));
    ASSERT_TRUE(waitFor([&] { return !onDriverThread([this] { return callback->reports; }).empty(); }));

    EXPECT_EQ(log.count("error linux interface: lost the CAN socket, reconnecting"), 1u);
    EXPECT_EQ(log.count("error linux interface: connecting to virtual CAN hub"), 1u);
    EXPECT_EQ(log.count("linux interface: CAN socket reconnected"), 1u);
    EXPECT_EQ(log.count("recv m_socket invalid received size"), 0u);
    EXPECT_EQ(log.count("sendCanMsg: send failed"), 0u);
}

// With nothing to count, the 1 ms source leaves the loop asleep; every millisecond of the
// pause still reaches the stack on its next wake-up, and a request whose reply is paced in
// milliseconds arms the source until the reply is done.
TEST_F(InterfaceDriverVcanTest, MillisecondSourceSleepsWhileTheStackIsIdle)
{
    struct Probe {
        uint64_t expirations, delivered, wakeUps;
        std::chrono::steady_clock::time_point at;
        bool armed;
    };
    auto probe = [this] {
        return onDriverThread([this] {
            TimerFd& ms = driver.msTimer();
            return Probe{ms.expirations(), ms.ticksDelivered(), driver.epoll().wakeUps(),
                std::chrono::steady_clock::now(), ms.armed()};
        });
    };
    const Probe a = probe();
    std::this_thread::sleep_for(300ms);
    const Probe b = probe();
    EXPECT_FALSE(a.armed);
    EXPECT_FALSE(b.armed);
    EXPECT_EQ(b.expirations, a.expirations) << "the idle 1 ms source never expired";
    EXPECT_LE(b.wakeUps - a.wakeUps, 5u) << "the probe and the 1 s tick, not one per millisecond";
    const auto pauseMs = std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
    const auto delivered = static_cast<int64_t>(b.delivered - a.delivered);
    EXPECT_GE(delivered, pauseMs - 1) << "every tick of the pause was delivered";
    EXPECT_LE(delivered, pauseMs + 1);

    // A request for the gateway's outputs: the reply is paced in milliseconds.
    std::shared_ptr<Pdo_IO> pdo = onDriverThread([this] { return Pdo_IO::install(*can); });
    ASSERT_TRUE(node.send(pdo::buildMpdoRequest(55)));
    Probe c = b;
    for (int i = 0; i < 500 && c.expirations == b.expirations; ++i) {
        std::this_thread::sleep_for(5ms);
        c = probe();
    }
    EXPECT_GT(c.expirations, b.expirations) << "the pending reply armed the source";
    for (int i = 0; i < 500 && c.armed; ++i) {
        std::this_thread::sleep_for(5ms);
        c = probe();
    }
    EXPECT_FALSE(c.armed) << "asleep again once the reply is done";
    EXPECT_EQ(onDriverThread([&pdo] { return pdo->infoNode(); }), 0u);
}

} // namespace
