/*
 * Checks how the CAN interface routes received frames by function code to its registered services
 * and to its built-in heartbeat and time services. It also covers how timer ticks and logging
 * settings are passed on, and how bus settings and the bus rate are applied. Node records,
 * authorisation records, the object dictionary, the clearing of lost nodes and the choice of
 * analog output format are checked as well. Each fixture test registers a ProbeService under five
 * service slots, so the frames, ticks and logging settings that each slot receives can be counted.
 */
#include "liboxcan/stack/can_heartbeat.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/can_time.h"
#include "support/can_test_interface.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <map>

namespace {

using oxtest::ProbeService;
using oxtest::RecordingCanCallback;
using oxtest::TestCanInterface;
using Service = CanInterface::Service;

class CanInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        callback = std::make_shared<RecordingCanCallback>();
        can = std::make_unique<TestCanInterface>(callback);
        // LogHandler gets a probe too, so the tests can check that it is left out of routing and
        // logging.
        for (Service s : {Service::Client, Service::ServerContainer, Service::MpdoAdressHandler, Service::PdoIo,
                 Service::LogHandler}) {
            auto probe = std::make_shared<ProbeService>(*can);
            probes[s] = probe;
            ASSERT_TRUE(can->setService(s, probe));
        }
    }
    // at() throws for a slot without a probe instead of inserting an empty pointer.
    ProbeService& probe(Service s) { return *probes.at(s); }

    std::shared_ptr<RecordingCanCallback> callback;
    std::unique_ptr<TestCanInterface> can;
    std::map<Service, std::shared_ptr<ProbeService>> probes;
};

TEST_F(CanInterfaceTest, EveryFunctionCodeReachesItsService)
{
    struct Route {
        uint32_t code;
        Service target;
    };
    // Each code is a function code with node bits zero; the PDO codes come in steps of 0x40 from
    // 0x180 to 0x3C0, plus 0x480.
    const Route routes[] = {
        {0x180, Service::PdoIo}, {0x1C0, Service::PdoIo}, {0x200, Service::PdoIo}, {0x240, Service::PdoIo},
        {0x280, Service::PdoIo}, {0x2C0, Service::PdoIo}, {0x300, Service::PdoIo}, {0x340, Service::PdoIo},
        {0x380, Service::PdoIo}, {0x3C0, Service::PdoIo}, {0x480, Service::PdoIo},
        {0x400, Service::MpdoAdressHandler}, {0x580, Service::Client}, {0x5C0, Service::Client},
        {0x640, Service::ServerContainer},
    };
    for (const Route& route : routes) {
        for (auto& entry : probes) {
            // Clearing every probe first lets the check below prove that exactly one service got
            // the frame.
            entry.second->frames.clear();
        }
        // OR-ing 0x25 adds node 37, so the routing has to mask off the node bits.
        can->receive(can_msg(8, route.code | 0x25, 0x11, 0x22));
        for (auto& [service, p] : probes) {
            size_t expected = service == route.target ? 1 : 0;
            ASSERT_EQ(p->frames.size(), expected) << std::hex << route.code;
        }
        ASSERT_EQ(probe(route.target).frames[0].msg_id, route.code | 0x25);
        EXPECT_EQ(probe(route.target).frames[0].controller, 1);
        // mappedService answers for the bare function code, without node bits.
        EXPECT_EQ(can->mappedService(static_cast<int>(route.code)), probes.at(route.target).get());
    }

    // 0x725 goes to the built-in heartbeat service, which updates the record of node 37.
    can->receive(can_msg(1, 0x725, 5, 0));
    EXPECT_EQ(can->getCanNodeInfo(37)->state, DEVICE_CAN_STATE_OPERATIONAL);
    EXPECT_EQ(can->mappedService(0x700), static_cast<CanService*>(can->heartbeat()));

    // 0x100 goes to the built-in time service, which hands one time report to the callback.
    can->receive(can_msg(6, 0x100, 5000, 14610));
    EXPECT_EQ(callback->times.size(), 1u);
    EXPECT_EQ(can->mappedService(0x100), static_cast<CanService*>(can->canTime()));
}

TEST_F(CanInterfaceTest, UnlistedFunctionCodesAreDropped)
{
    // These codes have no service behind them, so their frames go nowhere and the lookup yields
    // nullptr.
    const uint32_t dropped[] = {0x000, 0x080, 0x440, 0x4C0, 0x500, 0x540, 0x600, 0x680, 0x6C0, 0x740, 0x780, 0x7C0};
    for (uint32_t code : dropped) {
        can->receive(can_msg(8, code | 0x05, 0, 0));
        EXPECT_EQ(can->mappedService(static_cast<int>(code)), nullptr) << std::hex << code;
    }
    // Frames with flag bits above the 11-bit identifier belong to no function code.
    can->receive(can_msg(8, 0x80000000u | 0x645, 0, 0));
    for (auto& [service, p] : probes) {
        EXPECT_TRUE(p->frames.empty());
    }
    EXPECT_TRUE(callback->nodeEvents.empty());
    EXPECT_TRUE(callback->times.empty());
    EXPECT_EQ(can->mappedService(oxcan::ID_MAPPING_ALL), nullptr);
}

TEST_F(CanInterfaceTest, MissingServicesDropTheirFrames)
{
    // Without a callback or any registered service, frames and ticks are dropped, while the
    // built-in heartbeat stays mapped.
    TestCanInterface bare;
    can_msg msg(8, 0x645, 0, 0);
    bare.driver_handleRecvCanMsg(msg);
    bare.driver_handleMsTimer();
    EXPECT_EQ(bare.mappedService(0x640), nullptr);
    EXPECT_NE(bare.mappedService(0x700), nullptr);
}

TEST_F(CanInterfaceTest, TicksReachTheirServices)
{
    // Millisecond ticks reach ServerContainer, Client and PdoIo, and second ticks reach only
    // PdoIo; MpdoAdressHandler gets neither.
    can->driver_handleMsTimer();
    can->driver_handleMsTimer();
    can->driver_handleSecTimer();
    EXPECT_EQ(probe(Service::ServerContainer).msTicks, 2);
    EXPECT_EQ(probe(Service::Client).msTicks, 2);
    EXPECT_EQ(probe(Service::PdoIo).msTicks, 2);
    EXPECT_EQ(probe(Service::PdoIo).secTicks, 1);
    EXPECT_EQ(probe(Service::MpdoAdressHandler).msTicks + probe(Service::MpdoAdressHandler).secTicks, 0);
    EXPECT_EQ(probe(Service::Client).secTicks, 0);
}

TEST_F(CanInterfaceTest, FrameLineHasTheMillisecondsSinceThePreviousFrame)
{
    auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
    // Replacing the clock makes the gap between frames exact.
    can->setMonotonicClock([&] { return now; });
    can->setLoggingLvl(oxcan::LOG_FRAME, oxcan::ID_MAPPING_ALL);
    oxtest::LogCapture log;

    now += std::chrono::milliseconds(12);
    can->receive(can_msg(8, 0x645, 0x04030201, 0x08070605));
    ASSERT_EQ(log.all().size(), 1u);
    // The gap is padded to six digits, and each data word is printed in bus byte order, so
    // 0x04030201 becomes 01020304.
    EXPECT_EQ(log.all()[0].text, "\n000012 0x645 01020304 05060708\n");
    EXPECT_EQ(log.all()[0].priority, 7);
    EXPECT_EQ(log.all()[0].facility, oxio::Log::FACILITY_SYSTEM);

    now += std::chrono::milliseconds(1234567);
    can->receive(can_msg(1, 0x605, 0xFF, 0));
    ASSERT_EQ(log.all().size(), 2u);
    // A gap wider than six digits is printed in full rather than cut off.
    EXPECT_EQ(log.all()[1].text, "\n1234567 0x605 ff000000 00000000\n");

    // Logging off: nothing more.
    can->setLoggingLvl(0, oxcan::ID_MAPPING_ALL);
    can->receive(can_msg(1, 0x605, 0xFF, 0));
    EXPECT_EQ(log.all().size(), 2u);
}

TEST_F(CanInterfaceTest, LoggingLevelsGoToOneOrAllServices)
{
    // A specific function code sends the setting to that one service and leaves the interface's
    // own flags unchanged.
    can->setLoggingLvl(0x0302, 0x640);
    EXPECT_EQ(probe(Service::ServerContainer).loggingSettings(), 0x0302);
    EXPECT_EQ(probe(Service::Client).loggingSettings(), 0);
    EXPECT_EQ(can->loggingFlags(), 0);
    // 0x600 has no service, so the setting is dropped.
    can->setLoggingLvl(0x0302, 0x600); // unmapped: nothing
    EXPECT_EQ(probe(Service::Client).loggingSettings(), 0);

    can->setLoggingLvl(0x0503, oxcan::ID_MAPPING_ALL);
    // With ID_MAPPING_ALL the interface also keeps the setting itself: the high byte 5 becomes the
    // SDO level, and low byte 0x03 gives flags 1.
    EXPECT_EQ(can->loggingFlags(), 1);
    EXPECT_EQ(can->sdoLoggingLevel(), 5);
    for (Service s : {Service::Client, Service::ServerContainer, Service::MpdoAdressHandler, Service::PdoIo}) {
        EXPECT_EQ(probe(s).loggingSettings(), 0x0503);
    }
    // LogHandler is left out when the setting goes to all services.
    EXPECT_EQ(probe(Service::LogHandler).loggingSettings(), 0);
    EXPECT_EQ(can->heartbeat()->loggingSettings(), 0x0503);
    EXPECT_EQ(can->canTime()->loggingSettings(), 0x0503);
}

TEST_F(CanInterfaceTest, BusRateIsAppliedOnTheFirstCallAndOnChange)
{
    CanSettings settings(oxio::DeviceCode::RVK, "RVK", 55, CAN_BUS_RATE_50K);
    // The first setup applies the bus rate once and calls the callback's setup once.
    EXPECT_TRUE(can->setup(settings));
    EXPECT_EQ(callback->setupCalls, 1);
    ASSERT_EQ(can->rateCalls.size(), 1u);
    // Unchanged settings do not touch the bus rate again.
    EXPECT_EQ(can->setCanSettings(settings), 0);
    EXPECT_EQ(can->rateCalls.size(), 1u);

    settings.busRate = CAN_BUS_RATE_125K;
    can->rateResult = -1;
    // A failed rate change is returned as is and keeps the previous settings, including the old
    // rate.
    EXPECT_EQ(can->setCanSettings(settings), -1);
    EXPECT_EQ(can->getCanSettings().busRate, CAN_BUS_RATE_50K);
    // setup fails on the same driver error and does not reach the callback.
    EXPECT_FALSE(can->setup(settings));
    EXPECT_EQ(callback->setupCalls, 1);

    can->rateResult = 0;
    settings.designation = "boiler room";
    // Once the rate succeeds, the whole settings object, designation included, is stored.
    EXPECT_EQ(can->setCanSettings(settings), 0);
    EXPECT_EQ(can->getCanSettings(), settings);
    EXPECT_EQ(can->rateCalls.back(), CAN_BUS_RATE_125K);
}

TEST(CanSettingsDefaults, FromTheDeviceCode)
{
    // The default device code is RVK, which gives node 55, its own name and 50 kbit/s.
    CanSettings own;
    EXPECT_EQ(own.deviceCode, oxio::DeviceCode::RVK);
    EXPECT_EQ(own.nodeNumber, 55u);
    EXPECT_EQ(own.designation, "RVK");
    EXPECT_EQ(own.busRate, CAN_BUS_RATE_50K);
    // The node number depends on the device code: GWX2 gets 54.
    CanSettings gwx2(oxio::DeviceCode::GWX2);
    EXPECT_EQ(gwx2.nodeNumber, 54u);
}

TEST_F(CanInterfaceTest, DefaultCallbackIgnoresEverything)
{
    TestCanInterface orphan;
    // Without a callback a default one is used, and the same IPC object is returned on every call.
    ASSERT_NE(orphan.ipc(), nullptr);
    EXPECT_EQ(orphan.ipc(), orphan.ipc());
    // The default callback's setup fails, so setup reports false.
    EXPECT_FALSE(orphan.setup(CanSettings()));
    orphan.receive(can_msg(8, 0x720, 0x8005, 0)); // reports go nowhere, nothing breaks
}

TEST_F(CanInterfaceTest, NodeTablesAndAuthorisation)
{
    // The node tables hold numbers 0 to 62; 63 has no record and its authorisation calls do
    // nothing.
    EXPECT_EQ(can->getCanNodeInfo(63), nullptr);
    ASSERT_NE(can->getCanNodeInfo(0), nullptr);
    EXPECT_FALSE(can->getCanNodeInfo(62)->isActive());

    berechtigung_struct record{1, 2, 3};
    can->setNodeBerechtigung(&record, 62);
    can->setNodeBerechtigung(&record, 63); // ignored
    berechtigung_struct out;
    can->getNodeBerechtigung(&out, 62);
    EXPECT_EQ(out, record);
    // Resetting the record sets every field to zero.
    can->resetNodeBerechtigung(62);
    can->getNodeBerechtigung(&out, 62);
    EXPECT_EQ(out, berechtigung_struct{});
}

TEST_F(CanInterfaceTest, ObjectsOfTheDictionary)
{
    uint32_t value = 7;
    // The dictionary is keyed by the whole number: 0x123E2 is found, but its low 16 bits alone are
    // not.
    can->objectDictionary().addObject(0x123E2, std::make_unique<CanRefObject>(&value, 4));
    EXPECT_NE(can->getCanObject(0x123E2), nullptr);
    EXPECT_EQ(can->getCanObject(0x23E2), nullptr);
}

TEST_F(CanInterfaceTest, ClearNodeTimeoutReportsLostNodesOnce)
{
    // Nodes 10 and 11 report at 0 s, and only node 11 reports again at 10 s.
    can->receive(can_msg(1, 0x70A, 5, 0));
    can->receive(can_msg(1, 0x70B, 5, 0));
    can->seconds(10);
    can->receive(can_msg(1, 0x70B, 5, 0));
    // At 22 s node 10 has been silent for 22 s and is lost, while node 11 still has 10 s left.
    can->seconds(12); // node 10 lost, node 11 still monitored
    ASSERT_TRUE(can->getCanNodeInfo(10)->hasTimeout());
    callback->nodeEvents.clear();
    callback->nodeEventBatches.clear();

    // Lost nodes are reset to unknown and inactive and reported to the callback in one batch
    // holding only node 10.
    can->clearCanNodeTimeout();
    ASSERT_EQ(callback->nodeEventBatches, std::vector<unsigned int>{1});
    EXPECT_EQ(callback->nodeEvents[0].node, 10);
    EXPECT_EQ(callback->nodeEvents[0].state, DEVICE_CAN_STATE_UNKNOWN);
    EXPECT_FALSE(can->getCanNodeInfo(10)->isActive());
    EXPECT_TRUE(can->getCanNodeInfo(11)->isActive());

    // With no lost node left, a second call reports nothing.
    can->clearCanNodeTimeout();
    EXPECT_EQ(callback->nodeEventBatches.size(), 1u);
}

TEST_F(CanInterfaceTest, AnalogOutputFormatFollowsTheMonitoredNodes)
{
    bool needShort = true;
    bool needLong = true;
    // Both flags are reset on every call: with no monitored node, neither format is needed.
    can->checkAnalogOutputFormat(needShort, needLong);
    EXPECT_FALSE(needShort);
    EXPECT_FALSE(needLong);

    can->heartbeat()->activateBroadcastForCoeNode(4); // represented nodes do not count
    can->checkAnalogOutputFormat(needShort, needLong);
    EXPECT_FALSE(needShort || needLong);

    // Features byte 1 in a long heartbeat marks the node as able to read the long format.
    can->receive(can_msg(8, 0x714, 0x01018005, 0)); // supports the long format
    can->checkAnalogOutputFormat(needShort, needLong);
    EXPECT_FALSE(needShort);
    EXPECT_TRUE(needLong);

    // A node heard only through short heartbeats has no features, so the short format is needed as
    // well.
    can->receive(can_msg(1, 0x715, 5, 0)); // V1 only: short format
    can->checkAnalogOutputFormat(needShort, needLong);
    EXPECT_TRUE(needShort);
    EXPECT_TRUE(needLong);
}

} // namespace
