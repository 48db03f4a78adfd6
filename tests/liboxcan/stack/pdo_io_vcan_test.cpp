// Process data end to end: the stack with its real driver on the virtual CAN bus, and
// simulated controllers (written from the frame tables, not from the gateway's classes) on
// the other side. The driver's own timers are stopped; the test gives the ticks.
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/interface_driver.h"
#include "liboxcan/stack/pdo_io.h"
#include "support/driver_can_interface.h"
#include "support/io_value_print.h"
#include "support/pdo_recorder.h"
#include "support/temp_dir.h"
#include "support/vcan_gateway_probe.h"
#include "tools/ctrlsim/sim_heartbeat.h"
#include "tools/ctrlsim/sim_pdo_frames.h"
#include "tools/ctrlsim/sim_pdo_outputs.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using oxtest::DriverCanInterface;
using oxtest::PdoRecorder;

constexpr unsigned int OWN = 55;
constexpr uint8_t SHORT_NODE = 5;
constexpr uint8_t LONG_NODE = 6;

class PdoIoVcanTest : public ::testing::Test {
protected:
    template <typename F> auto onDriverThread(F work)
    {
        return oxtest::runPosted([this](const std::function<void()>& item) { return driver.epoll().pushWork(item); },
            work, 10s);
    }

    // Waits for frames in flight to be handled: polls a condition on the driver's thread.
    bool waitFor(const std::function<bool()>& done)
    {
        for (int i = 0; i < 2000; ++i) {
            if (onDriverThread(done)) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    void SetUp() override
    {
        path = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(path));
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(controller.connect(path));
        recorder = std::make_shared<PdoRecorder>();
        can = std::make_unique<DriverCanInterface>(recorder, driver);
        ASSERT_TRUE(driver.setup(can.get(), path));
        ASSERT_TRUE(can->setup(CanSettings(oxio::DeviceCode::RVK, "RVK", OWN, CAN_BUS_RATE_125K)));
        pdo = Pdo_IO::install(*can);
        thread = std::thread([this] { driver.run(); });
        onDriverThread([this] {
            driver.msTimer().rearm(itimerspec{});
            driver.secTimer().rearm(itimerspec{});
            recorder->clear();
            return 0;
        });
        ASSERT_TRUE(oxtest::gatewayReachesNode(
            [this](can_msg& probe) { return onDriverThread([this, &probe] { return can->sendCanMsg(&probe); }); },
            controller, hub));
    }
    void TearDown() override
    {
        if (thread.joinable()) {
            driver.epoll().stopLoop();
            thread.join();
        }
        hub.stop();
    }

    // The simulated controllers' time passes; what they send goes onto the bus.
    void controllersTick(unsigned int ms)
    {
        for (SimBusParticipant* participant :
            std::initializer_list<SimBusParticipant*>{&heartbeatShort, &heartbeatLong, &outputsShort, &outputsLong}) {
            for (const can_msg& frame : participant->tick(ms)) {
                ASSERT_TRUE(controller.send(frame));
            }
        }
    }
    void gatewaySeconds(unsigned int count)
    {
        onDriverThread([this, count] {
            for (unsigned int i = 0; i < count; ++i) {
                can->driver_handleSecTimer();
            }
            return 0;
        });
    }
    void gatewayMilliseconds(unsigned int count)
    {
        onDriverThread([this, count] {
            for (unsigned int i = 0; i < count; ++i) {
                can->driver_handleMsTimer();
            }
            return 0;
        });
    }
    // The last report of an input, read on the driver's thread.
    std::optional<IoValue> lastInput(bool digital, unsigned int numb)
    {
        return onDriverThread([this, digital, numb]() -> std::optional<IoValue> {
            auto values = recorder->inputValues(digital, numb);
            return values.empty() ? std::nullopt : values.back();
        });
    }
    bool inputIs(bool digital, unsigned int numb, const IoValue& expected)
    {
        auto values = recorder->inputValues(digital, numb);
        return !values.empty() && values.back() && *values.back() == expected;
    }
    void followAnalog(uint16_t channel, uint16_t node, uint16_t output, uint32_t timeout = 300)
    {
        onDriverThread([=, this] {
            InputPdoSetting<int> setting(channel);
            setting.nodeNr = node;
            setting.nwOutput = output;
            setting.timeout = timeout;
            pdo->setAnalogInputSettings(static_cast<unsigned char>(channel), setting);
            return 0;
        });
    }
    void followDigital(uint16_t channel, uint16_t node, uint16_t output)
    {
        onDriverThread([=, this] {
            InputPdoSetting<bool> setting(channel);
            setting.nodeNr = node;
            setting.nwOutput = output;
            pdo->setDigitalInputSettings(static_cast<unsigned char>(channel), setting);
            return 0;
        });
    }
    // Only the heartbeats of both controllers, none of their values.
    void announceControllers()
    {
        for (SimHeartbeat* heartbeat : {&heartbeatShort, &heartbeatLong}) {
            for (const can_msg& frame : heartbeat->tick(0)) {
                ASSERT_TRUE(controller.send(frame));
            }
        }
        ASSERT_TRUE(waitFor([this] {
            return can->getCanNodeInfo(SHORT_NODE)->remainingTime != 0 &&
                can->getCanNodeInfo(LONG_NODE)->remainingTime != 0;
        }));
    }
    // What the gateway sent, as the controller reads it, until `count` values were seen.
    std::vector<SimPdoFrame::Value> controllerReads(size_t count)
    {
        std::vector<SimPdoFrame::Value> values;
        while (values.size() < count) {
            auto got = controller.expectFrame(CanFramePattern{}, 5000ms);
            if (!got) {
                ADD_FAILURE() << got.message;
                break;
            }
            for (const SimPdoFrame::Value& value : SimPdoFrame::decode(got.frame)) {
                values.push_back(value);
            }
        }
        return values;
    }
    static bool contains(const std::vector<SimPdoFrame::Value>& values, SimPdoFrame::Value::Kind kind,
        unsigned int output, int32_t raw, uint8_t unit = SimPdoFrame::NO_UNIT)
    {
        for (const auto& value : values) {
            if (value.kind == kind && value.node == OWN && value.output == output && value.raw == raw &&
                (unit == SimPdoFrame::NO_UNIT || value.unit == unit)) {
                return true;
            }
        }
        return false;
    }

    oxtest::TempDir dir;
    std::string path;
    VcanHub hub;
    VcanNode controller;
    Interface_Driver driver;
    std::shared_ptr<PdoRecorder> recorder;
    std::unique_ptr<DriverCanInterface> can;
    std::shared_ptr<Pdo_IO> pdo;
    std::thread thread;

    SimHeartbeat heartbeatShort{SHORT_NODE, 140, 0};
    SimHeartbeat heartbeatLong{LONG_NODE, 141, SimHeartbeat::FEATURE_LONG_FORMAT};
    SimPdoOutputs outputsShort{SHORT_NODE, SimAnalogFormat::Short};
    SimPdoOutputs outputsLong{LONG_NODE, SimAnalogFormat::Long};
};

TEST_F(PdoIoVcanTest, InputsFollowTheControllersOutputs)
{
    followAnalog(1, SHORT_NODE, 1);
    followAnalog(2, SHORT_NODE, 5);
    followAnalog(3, LONG_NODE, 40);
    followAnalog(4, SHORT_NODE, 9);
    followDigital(1, SHORT_NODE, 3);
    followDigital(2, LONG_NODE, 40);

    outputsShort.setAnalog(1, 21.5, 1);
    outputsShort.setAnalog(5, 10 + 256 * 90, 55); // shading: slat 10, jalousie 90
    outputsShort.setDigital(3, true);
    outputsLong.setAnalog(40, 12.5, 10);
    outputsLong.setDigital(40, true);
    controllersTick(0);
    // A room-sensor value: °C with the high bits set (21.5 °C, operating mode 2).
    ASSERT_TRUE(controller.send(SimPdoFrame::units(SHORT_NODE, 1, {0, 0, 1, 0, 0, 0})));
    ASSERT_TRUE(controller.send(SimPdoFrame::shortGroup(SHORT_NODE, 2, {0x4000 | (2 << 9) | 215, 0, 0, 0})));

    ASSERT_TRUE(waitFor([this] {
        return inputIs(false, 1, IoValue(21.5, UNIT_CELSIUS)) && inputIs(false, 2, IoValue(JalousieValue(10, 90))) &&
            inputIs(false, 3, IoValue(12.5, UNIT_KW)) && inputIs(false, 4, IoValue(RasValue(21.5, 2))) &&
            inputIs(true, 1, IoValue(1.0, UNIT_DIGITAL_43)) && inputIs(true, 2, IoValue(1.0, UNIT_DIGITAL_43));
    })) << "analog 1 " << testing::PrintToString(lastInput(false, 1)) << ", analog 2 "
        << testing::PrintToString(lastInput(false, 2)) << ", analog 3 " << testing::PrintToString(lastInput(false, 3))
        << ", analog 4 " << testing::PrintToString(lastInput(false, 4)) << ", digital 1 "
        << testing::PrintToString(lastInput(true, 1)) << ", digital 2 " << testing::PrintToString(lastInput(true, 2));

    outputsShort.setAnalog(1, -3.5, 1);
    outputsLong.setDigital(40, false);
    controllersTick(100);
    EXPECT_TRUE(waitFor([this] {
        return inputIs(false, 1, IoValue(-3.5, UNIT_CELSIUS)) && inputIs(true, 2, IoValue(0.0, UNIT_DIGITAL_43));
    })) << "analog 1 " << testing::PrintToString(lastInput(false, 1)) << ", digital 2 "
        << testing::PrintToString(lastInput(true, 2));
}

TEST_F(PdoIoVcanTest, OutputsReachTheControllers)
{
    controllersTick(0); // both controllers announce themselves
    ASSERT_TRUE(waitFor([this] {
        return can->getCanNodeInfo(SHORT_NODE)->remainingTime != 0 && can->getCanNodeInfo(LONG_NODE)->remainingTime != 0;
    }));
    controller.collectFrames(20ms);

    onDriverThread([this] {
        pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
        pdo->setAnalogOutputSettings(40, OutputPdoSetting<double>(40));
        pdo->setDigitalOutputSettings(2, OutputPdoSetting<bool>(2));
        IoValue temperature(20.0, UNIT_CELSIUS);
        IoValue power(5.5, UNIT_KW);
        IoValue on(1.0, UNIT_DIGITAL_43);
        pdo->setAnalogOutputData(1, &temperature);
        pdo->setAnalogOutputData(40, &power);
        pdo->setDigitalOutputData(2, &on);
        return 0;
    });
    // Output 1 in both formats (a short and a long node listen), output 40 long only.
    using Kind = SimPdoFrame::Value::Kind;
    auto values = controllerReads(7);
    EXPECT_TRUE(contains(values, Kind::AnalogLong, 1, 200, 1));
    EXPECT_TRUE(contains(values, Kind::AnalogShort, 1, 200));
    EXPECT_TRUE(contains(values, Kind::AnalogShort, 2, 0));
    EXPECT_TRUE(contains(values, Kind::AnalogLong, 40, 550, 10));
    EXPECT_TRUE(contains(values, Kind::Digital, 2, 1));

    // A controller asks for all our outputs: one answer per 10 ms.
    ASSERT_TRUE(controller.send(SimPdoFrame::mpdoRequest(OWN)));
    ASSERT_TRUE(waitFor([this] { return pdo->infoNode() == OWN; }));
    gatewayMilliseconds(30);
    values = controllerReads(4);
    EXPECT_TRUE(contains(values, Kind::AnalogLong, 1, 200, 1));
    EXPECT_TRUE(contains(values, Kind::MpdoAnalog, 1, 200, 1));
    EXPECT_TRUE(contains(values, Kind::AnalogLong, 40, 550, 10));
    EXPECT_TRUE(contains(values, Kind::MpdoDigital, 2, 1, 43));
}

TEST_F(PdoIoVcanTest, SilentControllerLeadsToTheInputTimeout)
{
    followAnalog(1, SHORT_NODE, 2, 5);
    outputsShort.setAnalog(2, 55.5, 1);
    controllersTick(0);
    ASSERT_TRUE(waitFor([this] { return inputIs(false, 1, IoValue(55.5, UNIT_CELSIUS)); }));

    gatewaySeconds(4);
    controllersTick(1000); // still sending: the time-out starts again
    ASSERT_TRUE(waitFor([this] { return pdo->get_analogInput(1)->remainingTime == 5; }));
    gatewaySeconds(4);
    EXPECT_FALSE(lastInput(false, 1)->timeout);
    gatewaySeconds(1); // the controller fell silent 5 s ago
    std::optional<IoValue> last = lastInput(false, 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, IoValue(55.5, UNIT_CELSIUS));
    EXPECT_TRUE(last->timeout);
}

// The last output that still has a short form (32) and the first that has only the long
// one, with a short-format and a long-format controller listening: every frame the gateway
// sends for the output, by identifier (and output number for the long form).
TEST_F(PdoIoVcanTest, AnalogOutputsHaveAShortFormUpToOutput32)
{
    announceControllers();
    controller.collectFrames(20ms);
    struct Row {
        unsigned int output;
        std::vector<uint32_t> identifiers; // in the order sent
    };
    const uint32_t LONG_ID = 0x1C0 + OWN;
    const Row rows[] = {
        {1, {LONG_ID, 0x200 + OWN}},
        {31, {LONG_ID, 0x3C0 + OWN}},
        {32, {LONG_ID, 0x3C0 + OWN}},
        {33, {LONG_ID}},
        {64, {LONG_ID}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        onDriverThread([this, &row] {
            pdo->setAnalogOutputSettings(static_cast<unsigned char>(row.output), OutputPdoSetting<double>(row.output));
            IoValue value(row.output, UNIT_CELSIUS);
            pdo->setAnalogOutputData(static_cast<unsigned char>(row.output), &value);
            return 0;
        });
        std::vector<can_msg> frames = controller.collectFrames(50ms);
        std::vector<uint32_t> identifiers;
        for (const can_msg& frame : frames) {
            identifiers.push_back(frame.msg_id);
        }
        EXPECT_EQ(identifiers, row.identifiers);
        using Kind = SimPdoFrame::Value::Kind;
        std::vector<SimPdoFrame::Value> values;
        for (const can_msg& frame : frames) {
            for (const SimPdoFrame::Value& value : SimPdoFrame::decode(frame)) {
                values.push_back(value);
            }
        }
        const int32_t raw = static_cast<int32_t>(row.output * 10);
        EXPECT_TRUE(contains(values, Kind::AnalogLong, row.output, raw, UNIT_CELSIUS));
        EXPECT_EQ(contains(values, Kind::AnalogShort, row.output, raw), row.output <= 32);
    }
}

// Which inputs take a value, at the limits of the node numbers (1 to 62) and of the output
// numbers that a short-format controller has (32) against a long-format one (64): digital
// bits of the 64-bit frame, and output information frames (subindex 1 to 32 analog, 33 to 96
// digital).
TEST_F(PdoIoVcanTest, InputsTakeValuesWithinTheNodeAndOutputLimits)
{
    announceControllers();
    struct Row {
        const char* what;
        bool digital;
        uint16_t node;
        uint16_t output;
        can_msg frame;
        bool taken;
    };
    const Row rows[] = {
        {"digital bit 32 of a short controller", true, SHORT_NODE, 32, SimPdoFrame::digital(SHORT_NODE, 1ull << 31),
            true},
        {"digital bit 33 of a short controller", true, SHORT_NODE, 33, SimPdoFrame::digital(SHORT_NODE, 1ull << 32),
            false},
        {"digital bit 33 of a long controller", true, LONG_NODE, 33, SimPdoFrame::digital(LONG_NODE, 1ull << 32), true},
        {"digital bit 64 of a long controller", true, LONG_NODE, 64, SimPdoFrame::digital(LONG_NODE, 1ull << 63), true},
        {"information, subindex 32: analog 32", false, SHORT_NODE, 32, SimPdoFrame::mpdoInfo(SHORT_NODE, 32, 215, 1),
            true},
        {"information, subindex 33: digital 1", true, SHORT_NODE, 1, SimPdoFrame::mpdoInfo(SHORT_NODE, 33, 1, 43),
            true},
        {"information, subindex 96: digital 64", true, LONG_NODE, 64, SimPdoFrame::mpdoInfo(LONG_NODE, 96, 1, 43),
            true},
        {"short group of node 1", false, 1, 1, SimPdoFrame::shortGroup(1, 0, {215, 0, 0, 0}), true},
        {"short group of node 62", false, 62, 1, SimPdoFrame::shortGroup(62, 0, {215, 0, 0, 0}), true},
        {"short group of node 63", false, 63, 1, SimPdoFrame::shortGroup(63, 0, {215, 0, 0, 0}), false},
    };
    // One input per row, each following its node and output; nothing else follows them.
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const uint16_t channel = static_cast<uint16_t>(i + 1);
        if (row.digital) {
            followDigital(channel, row.node, row.output);
        } else {
            followAnalog(channel, row.node, row.output);
        }
    }
    // A marker after each row's frame: once the gateway has handled it, it has handled the
    // row's frame too. Output 1 of the long controller, on and off by turns.
    constexpr uint16_t MARKER = 64;
    followDigital(MARKER, LONG_NODE, 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const unsigned int channel = static_cast<unsigned int>(i + 1);
        onDriverThread([this] {
            recorder->clear();
            return 0;
        });
        ASSERT_TRUE(controller.send(row.frame));
        ASSERT_TRUE(controller.send(SimPdoFrame::digital(LONG_NODE, i % 2 == 0 ? 1 : 0)));
        ASSERT_TRUE(waitFor([this] { return !recorder->inputValues(true, MARKER).empty(); }));
        // Every row's frame turns the followed output on, or sets it to 215 (raw).
        bool taken = onDriverThread([this, &row, channel] {
            for (const auto& value : recorder->inputValues(row.digital, channel)) {
                if (value && *value != 0.0) {
                    return true;
                }
            }
            return false;
        });
        EXPECT_EQ(taken, row.taken) << testing::PrintToString(lastInput(row.digital, channel));
    }
}

} // namespace
