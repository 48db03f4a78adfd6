// The process-data service on a test interface: frames in, reports and frames out, time by
// driven ticks.
#include "liboxcan/stack/pdo_io.h"
#include "support/io_value_print.h"
#include "support/log_capture.h"
#include "support/pdo_recorder.h"

#include <gtest/gtest.h>

namespace {

using oxtest::PdoRecorder;
using oxtest::TestCanInterface;

// Own node number of the interface under test. Frames sent by the service carry it in their
// identifier, e.g. group 0 goes out as 0x200 + 55 = 0x237.
constexpr unsigned int OWN = 55;

// Builds an expected report. It is optional so that it can also be compared with a withdrawal
// (nullopt), and timedOut sets the mark a value carries once its source has fallen silent.
std::optional<IoValue> value(double number, UnityIDs unit, bool timedOut = false)
{
    IoValue v(number, unit);
    v.timeout = timedOut;
    return v;
}

class PdoIoTest : public ::testing::Test {
protected:
    // Every case starts with a recorder collecting the reports, an interface set up as node OWN at
    // 50 kbit/s, and the service installed on it. Pdo_IO::of must return the same instance as
    // install.
    void SetUp() override
    {
        recorder = std::make_shared<PdoRecorder>();
        can = std::make_unique<TestCanInterface>(recorder);
        ASSERT_TRUE(can->setup(CanSettings(oxio::DeviceCode::RVK, "RVK", OWN, CAN_BUS_RATE_50K)));
        pdo = Pdo_IO::install(*can);
        ASSERT_EQ(Pdo_IO::of(*can), pdo);
    }

    // A node on the bus as its heartbeat would register it.
    void node(unsigned int number, bool longFormat, uint8_t deviceId = 140)
    {
        // Fills in the node's entry: operational, 22 s remaining, and the long-analog feature bit
        // when longFormat is set. Calling node() again for the same number switches the format, as
        // several cases do; this also adds the number to alive a second time, which only repeats
        // the refresh.
        CanNodeInfo* info = can->getCanNodeInfo(static_cast<unsigned char>(number));
        info->state = DEVICE_CAN_STATE_OPERATIONAL;
        info->remainingTime = 22;
        info->deviceId = deviceId;
        info->subGeneration = 1;
        info->features = longFormat ? CAN_FEATURE_LONG_ANALOG : 0;
        alive.push_back(number);
    }

    // Whole seconds through the interface; the nodes of the test stay alive meanwhile.
    void seconds(unsigned int count)
    {
        // Setting remainingTime back to 22 before every tick plays the part of the heartbeats,
        // even during long waits such as 400 s.
        for (unsigned int i = 0; i < count; ++i) {
            for (unsigned int n : alive) {
                can->getCanNodeInfo(static_cast<unsigned char>(n))->remainingTime = 22;
            }
            can->driver_handleSecTimer();
        }
    }
    void milliseconds(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i) {
            // One call is one millisecond tick; answers to information requests are paced by these
            // ticks.
            can->driver_handleMsTimer();
        }
    }

    // Identifiers 0x1C0-0x1FF with byte 0 equal to 1 count as unit frames. Long values use the
    // same identifiers with byte 0 equal to 2, as the long-frame cases check.
    static bool isUnitFrame(const can_msg& msg) { return (msg.msg_id & 0x7C0) == 0x1C0 && msg.byte(0) == 1; }

    // What the service sent, heartbeats and (unless asked for) unit frames left out; the
    // record is emptied.
    std::vector<can_msg> takeSent(bool withUnitFrames = false)
    {
        std::vector<can_msg> frames;
        for (const can_msg& msg : can->sent) {
            // The mask 0x7C0 keeps the upper five bits of the 11-bit identifier, so 0x700-0x73F
            // drops the heartbeats of every node number.
            if ((msg.msg_id & 0x7C0) != 0x700 && (withUnitFrames || !isUnitFrame(msg))) {
                frames.push_back(msg);
            }
        }
        // Clearing the record means each call sees only what was sent since the previous call.
        can->sent.clear();
        return frames;
    }

    // Settings for an input channel fed by output `output` of node `node`. All other fields keep
    // the defaults of InputPdoSetting.
    static InputPdoSetting<int> analogInput(uint16_t channel, uint16_t node, uint16_t output)
    {
        InputPdoSetting<int> setting(channel);
        setting.nodeNr = node;
        setting.nwOutput = output;
        return setting;
    }
    static InputPdoSetting<bool> digitalInput(uint16_t channel, uint16_t node, uint16_t output)
    {
        InputPdoSetting<bool> setting(channel);
        setting.nodeNr = node;
        setting.nwOutput = output;
        return setting;
    }
    // Hands a value to an output channel as the application would. Whether it is sent at once
    // depends on the channel's send rules.
    void setAnalog(unsigned char channel, double number, UnityIDs unit)
    {
        IoValue v(number, unit);
        pdo->setAnalogOutputData(channel, &v);
    }
    void setDigital(unsigned char channel, bool on)
    {
        // A digital value is passed as 1.0 or 0.0 in UNIT_DIGITAL_43.
        IoValue v(on ? 1.0 : 0.0, UNIT_DIGITAL_43);
        pdo->setDigitalOutputData(channel, &v);
    }

    // Shared with the interface, which reports published input and output values to it.
    std::shared_ptr<PdoRecorder> recorder;
    std::unique_ptr<TestCanInterface> can;
    std::shared_ptr<Pdo_IO> pdo;
    std::vector<unsigned int> alive;
};

// ---------------------------------------------------------------------------------------
// Inputs

TEST_F(PdoIoTest, ShortGroupReachesTheInputsFollowingItsOutputsUnlessTheNodeHasTheLongFormat)
{
    // Input channels 1-4 follow outputs 17-20 of node 5, which form short group 4 (identifier
    // 0x245). Channel 5, fed by output 21, and channel 6, fed by node 6, must stay silent.
    node(5, false);
    for (uint16_t k = 0; k < 4; ++k) {
        pdo->setAnalogInputSettings(static_cast<unsigned char>(k + 1), analogInput(k + 1, 5, 17 + k));
    }
    pdo->setAnalogInputSettings(5, analogInput(5, 5, 21)); // the next group
    pdo->setAnalogInputSettings(6, analogInput(6, 6, 17)); // another node
    // Drops whatever setting up the channels reported, so only the effects of the frames are
    // counted.
    recorder->clear();

    can->receive(pdo::buildShortGroup(5, 4, {215, 0, -50, 1000})); // identifier 0x245
    ASSERT_EQ(recorder->inputs.size(), 4u);
    const double expected[] = {215, 0, -50, 1000};
    for (unsigned int k = 0; k < 4; ++k) {
        // Reports arrive in slot order with ids {0, channel}. While no unit is known, the raw
        // numbers pass through unscaled.
        EXPECT_EQ(recorder->inputs[k].id, (CanInputId{0, static_cast<uint8_t>(k + 1)}));
        EXPECT_EQ(recorder->inputs[k].value, value(expected[k], UNIT_NONE));
    }

    can->receive(pdo::buildShortGroup(5, 4, {215, 0, -50, 1000}));
    EXPECT_EQ(recorder->inputs.size(), 4u) << "unchanged values are not published again";

    // Once node 5 is flagged as long-format, its short frames are dropped even when they carry new
    // values.
    node(5, true);
    can->receive(pdo::buildShortGroup(5, 4, {1, 2, 3, 4}));
    EXPECT_EQ(recorder->inputs.size(), 4u) << "a long-format node's short frames are ignored";
}

TEST_F(PdoIoTest, UnitFrameRepublishesTheValueInTheAnnouncedUnit)
{
    node(5, false);
    pdo->setAnalogInputSettings(1, analogInput(1, 5, 3));
    recorder->clear();

    // Without a unit for output 3, the raw 215 is reported as it is.
    can->receive(pdo::buildShortGroup(5, 0, {0, 0, 215, 0}));
    ASSERT_EQ(recorder->inputValues(false, 1), (std::vector<std::optional<IoValue>>{value(215, UNIT_NONE)}));

    // Once °C is announced, the same raw 215 is republished as 21.5, a tenth per count.
    can->receive(can_msg(8, 0x1C5, 0x00000001, 0x00000001)); // units of group 0: output 3 in °C
    ASSERT_EQ(recorder->inputValues(false, 1).size(), 2u);
    EXPECT_EQ(recorder->inputValues(false, 1)[1], value(21.5, UNIT_CELSIUS));

    // Repeating the unit frame and the unchanged value adds no report; only a new raw value is
    // reported (216 gives 21.6).
    can->receive(can_msg(8, 0x1C5, 0x00000001, 0x00000001));
    can->receive(pdo::buildShortGroup(5, 0, {0, 0, 215, 0}));
    EXPECT_EQ(recorder->inputValues(false, 1).size(), 2u);
    can->receive(pdo::buildShortGroup(5, 0, {0, 0, 216, 0}));
    EXPECT_EQ(recorder->inputValues(false, 1).back(), value(21.6, UNIT_CELSIUS));
}

TEST_F(PdoIoTest, RoomSensorValueIsDetectedInCelsiusSourcesButNegativeValuesStayTemperatures)
{
    node(5, false);
    pdo->setAnalogInputSettings(1, analogInput(1, 5, 1));
    can->receive(can_msg(8, 0x1C5, 0x00010001, 0)); // group 0: output 1 in °C
    recorder->clear();

    // The raw number combines 0x4000, a 2 shifted left by nine bits, and 215; from it the service
    // is expected to build RasValue(21.5, 2) instead of a plain temperature.
    const int16_t raw = static_cast<int16_t>(0x4000 | (2 << 9) | 215); // above 0x3FFF: room sensor
    can->receive(pdo::buildShortGroup(5, 0, {raw, 0, 0, 0}));
    ASSERT_EQ(recorder->inputs.size(), 1u);
    EXPECT_EQ(recorder->inputs[0].value, IoValue(RasValue(21.5, 2)));

    // Repeating the unit frame does not republish the room-sensor value.
    can->receive(can_msg(8, 0x1C5, 0x00010001, 0));
    EXPECT_EQ(recorder->inputs.size(), 1u);

    // A negative temperature is not a room-sensor value.
    can->receive(pdo::buildShortGroup(5, 0, {-35, 0, 0, 0}));
    // As an int16, -35 has its upper bits set, yet it is reported as -3.5 °C and not decoded as a
    // room-sensor value.
    ASSERT_EQ(recorder->inputs.size(), 2u);
    EXPECT_EQ(recorder->inputs[1].value, value(-3.5, UNIT_CELSIUS));
}

TEST_F(PdoIoTest, DigitalBitAbove32ComesOnlyFromLongFormatNodes)
{
    // Output 40 is bit 7 of data_b. A short-format node only counts up to output 32, so channel 1
    // gets nothing until node 7 is flagged as long-format.
    node(7, false);
    pdo->setDigitalInputSettings(1, digitalInput(1, 7, 40));
    pdo->setDigitalInputSettings(2, digitalInput(2, 7, 3));
    recorder->clear();

    can->receive(can_msg(8, 0x187, 0x00000004, 0x00000080)); // outputs 3 and 40 on
    EXPECT_TRUE(recorder->inputValues(true, 1).empty());
    EXPECT_EQ(recorder->inputValues(true, 2), (std::vector<std::optional<IoValue>>{value(1, UNIT_DIGITAL_43)}));

    node(7, true);
    can->receive(can_msg(8, 0x187, 0x00000004, 0x00000080));
    EXPECT_EQ(recorder->inputValues(true, 1), (std::vector<std::optional<IoValue>>{value(1, UNIT_DIGITAL_43)}));
    // With all bits off, both channels change to 0.
    can->receive(can_msg(8, 0x187, 0, 0));
    EXPECT_EQ(recorder->inputValues(true, 1).back(), value(0, UNIT_DIGITAL_43));
    EXPECT_EQ(recorder->inputValues(true, 2).back(), value(0, UNIT_DIGITAL_43));
}

TEST_F(PdoIoTest, MpdoInformationCarriesValueAndUnit)
{
    // Subindex 3 maps to analog output 3 and subindex 40 to digital output 8, so digital outputs
    // start after subindex 32. Subindex 73 would be digital 41, which is refused for a
    // short-format node; 97 lies past digital 64; 0 maps to nothing. Only two reports remain.
    node(9, false);
    pdo->setAnalogInputSettings(1, analogInput(1, 9, 3));
    pdo->setDigitalInputSettings(1, digitalInput(1, 9, 8));
    pdo->setDigitalInputSettings(2, digitalInput(2, 9, 41));
    recorder->clear();

    can->receive(pdo::buildMpdoInfo(9, 3, 215, 1));
    can->receive(pdo::buildMpdoInfo(9, 40, 1, 44));  // digital output 8
    can->receive(pdo::buildMpdoInfo(9, 73, 1, 43));  // digital output 41 of a short-format node
    can->receive(pdo::buildMpdoInfo(9, 97, 1, 43));  // beyond the digital outputs
    can->receive(pdo::buildMpdoInfo(9, 0, 1, 43));
    ASSERT_EQ(recorder->inputs.size(), 2u);
    // Unit code 1 with raw 215 is reported as 21.5 in UNIT_CELSIUS.
    EXPECT_EQ(recorder->inputValues(false, 1)[0], value(21.5, UNIT_CELSIUS));
    EXPECT_EQ(recorder->inputValues(true, 1)[0], value(1, UNIT_DIGITAL_44));
}

TEST_F(PdoIoTest, LongValueFromALongFormatNode)
{
    // The long value -1234 with unit code 13 is expected as -12.34 in UNIT_VOLT, a hundredth per
    // count. Once the node loses the long-format flag, its long frames are ignored.
    node(5, true);
    pdo->setAnalogInputSettings(1, analogInput(1, 5, 40));
    recorder->clear();
    can->receive(pdo::buildLong(5, 40, -1234, 13));
    EXPECT_EQ(recorder->inputValues(false, 1), (std::vector<std::optional<IoValue>>{value(-12.34, UNIT_VOLT)}));

    node(5, false);
    can->receive(pdo::buildLong(5, 40, 77, 13));
    EXPECT_EQ(recorder->inputs.size(), 1u);
}

TEST_F(PdoIoTest, FramesFromInvalidNodesAreIgnored)
{
    // Node numbers 0 and 63 are refused: their group frames publish nothing, and a request
    // addressed to 63 gets no answer.
    pdo->setAnalogInputSettings(1, analogInput(1, 5, 1));
    recorder->clear();
    can->receive(pdo::buildShortGroup(0, 0, {1, 0, 0, 0}));
    can->receive(pdo::buildShortGroup(63, 0, {1, 0, 0, 0}));
    can->receive(pdo::buildMpdoRequest(63));
    EXPECT_TRUE(recorder->inputs.empty());
    EXPECT_TRUE(takeSent().empty());
}

// sendValueAtTimeout and modeAtTimeout choose what is published when the source falls silent: the
// last value marked as timed out, the configured valueAtTimeout, or a withdrawal (nullopt).
struct TimeoutCase {
    const char* name;
    bool sendValueAtTimeout;
    bool modeAtTimeout;
    std::optional<IoValue> expected;
};

// Reuses the PdoIoTest fixture with a TimeoutCase parameter.
class PdoIoTimeout : public PdoIoTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(PdoIoTimeout, SilentSourceTimesOutAfterTheConfiguredSeconds)
{
    node(5, false);
    InputPdoSetting<int> setting = analogInput(1, 5, 1);
    // A fixed unit of °C makes the raw 215 read as 21.5 without any unit frame.
    setting.autoUnit = false;
    setting.unit = UNIT_CELSIUS;
    setting.sendValueAtTimeout = GetParam().sendValueAtTimeout;
    setting.modeAtTimeout = GetParam().modeAtTimeout;
    setting.valueAtTimeout = -9.5;
    pdo->setAnalogInputSettings(1, setting);
    can->receive(pdo::buildShortGroup(5, 0, {215, 0, 0, 0}));
    recorder->clear();

    // With these settings the time-out falls at the 300th silent second: 299 ticks leave the input
    // valid, and the next tick publishes it exactly once. Another 400 s add nothing more.
    seconds(299);
    EXPECT_TRUE(recorder->inputs.empty());
    EXPECT_FALSE(pdo->get_analogInput(1)->isTimeout());
    seconds(1);
    ASSERT_EQ(recorder->inputs.size(), 1u);
    EXPECT_EQ(recorder->inputs[0].value, GetParam().expected);
    if (GetParam().expected) {
        EXPECT_TRUE(recorder->inputs[0].value->timeout);
    }
    EXPECT_TRUE(pdo->get_analogInput(1)->isTimeout());
    seconds(400);
    EXPECT_EQ(recorder->inputs.size(), 1u);

    // The source is back with the same value: published again, without the time-out mark.
    can->receive(pdo::buildShortGroup(5, 0, {215, 0, 0, 0}));
    ASSERT_EQ(recorder->inputs.size(), 2u);
    EXPECT_EQ(recorder->inputs[1].value, value(21.5, UNIT_CELSIUS));
    EXPECT_FALSE(recorder->inputs[1].value->timeout);
}

const TimeoutCase TIMEOUT_CASES[] = {
    {"LastValueMarked", true, false, value(21.5, UNIT_CELSIUS, true)},
    {"ValueAtTimeout", true, true, value(-9.5, UNIT_CELSIUS, true)},
    {"Withdrawn", false, false, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Modes, PdoIoTimeout, ::testing::ValuesIn(TIMEOUT_CASES),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PdoIoTest, NewInputThatNeverReceivesTimesOut)
{
    // Digital input 4 has a time-out of 5 s, and its node 9 never sends. At the fifth tick it is
    // published as 0 with the time-out mark, even though no value was ever received.
    InputPdoSetting<bool> setting = digitalInput(4, 9, 1);
    setting.timeout = 5;
    pdo->setDigitalInputSettings(4, setting);
    recorder->clear();
    seconds(4);
    EXPECT_TRUE(recorder->inputs.empty());
    seconds(1);
    EXPECT_EQ(recorder->inputValues(true, 4), (std::vector<std::optional<IoValue>>{value(0, UNIT_DIGITAL_43, true)}));
}

TEST_F(PdoIoTest, InputSettingChangesRepublishOrWithdraw)
{
    node(5, false);
    node(6, false);
    pdo->setAnalogInputSettings(1, analogInput(1, 5, 1));
    can->receive(pdo::buildShortGroup(5, 0, {215, 0, 0, 0}));
    recorder->clear();

    // Same source, fixed unit: the last value again in that unit.
    InputPdoSetting<int> fixed = analogInput(1, 5, 1);
    // Switching from the automatic unit to a fixed °C republishes the last raw value in that unit,
    // so 215 becomes 21.5.
    fixed.autoUnit = false;
    fixed.unit = UNIT_CELSIUS;
    fixed.designation = "flow";
    pdo->setAnalogInputSettings(1, fixed);
    EXPECT_EQ(recorder->inputValues(false, 1), (std::vector<std::optional<IoValue>>{value(21.5, UNIT_CELSIUS)}));
    EXPECT_EQ(pdo->get_analogInput(1)->settings(), fixed);

    // Only the designation: nothing to publish.
    fixed.designation = "return";
    pdo->setAnalogInputSettings(1, fixed);
    EXPECT_EQ(recorder->inputs.size(), 1u);

    // A shorter time-out shortens the running count.
    fixed.timeout = 20;
    pdo->setAnalogInputSettings(1, fixed);
    // The running count drops to the new 20 s at once, so the time-out comes 20 ticks later
    // instead of at the end of the 300 s.
    EXPECT_EQ(pdo->get_analogInput(1)->remainingTime, 20);
    seconds(20);
    ASSERT_EQ(recorder->inputs.size(), 2u);
    EXPECT_EQ(recorder->inputs.back().value, value(21.5, UNIT_CELSIUS, true));

    // Another source: withdrawn until it sends.
    pdo->setAnalogInputSettings(1, analogInput(1, 6, 1));
    EXPECT_EQ(recorder->inputs.back().value, std::nullopt);
    can->receive(pdo::buildShortGroup(5, 0, {300, 0, 0, 0}));
    EXPECT_EQ(recorder->inputs.size(), 3u);
    can->receive(pdo::buildShortGroup(6, 0, {7, 0, 0, 0}));
    EXPECT_EQ(recorder->inputs.back().value, value(7, UNIT_NONE));

    // Reset: inactive and withdrawn.
    pdo->resetAnalogInputSettings(1);
    EXPECT_EQ(recorder->inputs.back().value, std::nullopt);
    EXPECT_FALSE(pdo->get_analogInput(1)->isActive());
    EXPECT_EQ(pdo->get_analogInput(1)->settings(), InputPdoSetting<int>(1));

    // Channel numbers 0 and 65 have no input: get_analogInput returns nullptr for them, and
    // settings for them are ignored.
    EXPECT_EQ(pdo->get_analogInput(0), nullptr);
    EXPECT_EQ(pdo->get_analogInput(65), nullptr);
    pdo->setAnalogInputSettings(65, analogInput(65, 5, 1)); // ignored
}

TEST_F(PdoIoTest, UnitRequestsGoToMonitoredControllersWhoseUnitsAreMissing)
{
    // Node 9, with deviceId 140, is to be asked for its units. Node 12, with deviceId 50, is not
    // asked, and digital channel 2 names node 13, which was never registered. Exactly one request,
    // identifier 0x489, goes out at the tenth tick. Once node 9 sends the units of group 0, which
    // covers its outputs 3 and 4, ten more ticks bring no request.
    node(9, false, 140);
    node(12, false, 50);  // not a controller that answers
    pdo->setAnalogInputSettings(1, analogInput(1, 9, 3));
    pdo->setAnalogInputSettings(2, analogInput(2, 9, 4));
    pdo->setDigitalInputSettings(1, digitalInput(1, 12, 1));
    pdo->setDigitalInputSettings(2, digitalInput(2, 13, 1)); // node not monitored
    takeSent();

    seconds(9);
    EXPECT_TRUE(takeSent().empty());
    seconds(1);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg_id, 0x489u);
    EXPECT_EQ(sent[0].data_a, 0x014E0189u);
    EXPECT_EQ(sent[0].data_b, 1u);

    can->receive(pdo::buildUnits(9, 0, {0, 0, 1, 1, 0, 0}));
    seconds(10);
    EXPECT_TRUE(takeSent().empty());
}

// ---------------------------------------------------------------------------------------
// Outputs

TEST_F(PdoIoTest, AnalogOutputTimeline)
{
    // Default output settings apply: threshold 3.0, blocking 10 s, interval 300 s. The first value
    // goes out at once in group 0 of node 55 (0x237), with 20.0 °C as raw 200 in the first slot.
    node(5, false);
    pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
    takeSent();

    setAnalog(1, 20.0, UNIT_CELSIUS);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg_id, 0x237u);
    EXPECT_EQ(sent[0].data_a, 200u);
    EXPECT_EQ(sent[0].data_b, 0u);
    ASSERT_EQ(recorder->outputs.size(), 1u);
    EXPECT_EQ(recorder->outputs[0].id, (CanOutputId{0, 1}));
    EXPECT_EQ(recorder->outputs[0].value, value(20.0, UNIT_CELSIUS));

    setAnalog(1, 21.0, UNIT_CELSIUS); // not beyond the threshold of 3.0
    // 21.0 differs from 20.0 by only 1.0, so it waits for the interval, which runs out at the
    // 301st tick.
    seconds(300);
    EXPECT_TRUE(takeSent().empty());
    seconds(1); // the interval has run out
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data_a, 210u);

    seconds(5);
    setAnalog(1, 24.5, UNIT_CELSIUS); // beyond the threshold, but blocked
    EXPECT_TRUE(takeSent().empty());
    seconds(4);
    EXPECT_TRUE(takeSent().empty());
    seconds(1); // blocking time over, 10 s after the send
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data_a, 245u);

    // 15 s after the last send the blocking time is over, so 28.0 (3.5 above 24.5) goes out at
    // once.
    seconds(15);
    setAnalog(1, 28.0, UNIT_CELSIUS); // 15 s after the send: at once
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data_a, 280u);
    EXPECT_EQ(recorder->outputs.back().value, value(28.0, UNIT_CELSIUS));
}

TEST_F(PdoIoTest, GroupFrameCarriesAllFourChannelsOfTheGroup)
{
    node(5, false);
    // Channels 5-8 form group 1 (base 0x280 + 55 = 0x2B7). The first frame carries channel 6
    // alone; the second, sent for channel 8, holds 1.5 °C as 15 in the upper half of data_a and
    // -2.0 without a unit as raw -2 (0xFFFE) in the upper half of data_b.
    for (unsigned char ch = 5; ch <= 8; ++ch) {
        pdo->setAnalogOutputSettings(ch, OutputPdoSetting<double>(ch));
    }
    setAnalog(6, 1.5, UNIT_CELSIUS);
    setAnalog(8, -2.0, UNIT_NONE);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].msg_id, 0x2B7u); // group 1 of node 55
    EXPECT_EQ(sent[1].data_a, 15u << 16);
    EXPECT_EQ(sent[1].data_b, 0xFFFEu << 16);
    // The second frame also counted as a send of channel 6: both wait for the interval.
    seconds(300);
    EXPECT_TRUE(takeSent().empty());
    seconds(1);
    EXPECT_EQ(takeSent().size(), 1u);
}

TEST_F(PdoIoTest, OnlyLongFormatNodesGetLongFrames)
{
    // Node 5 is long-format only, so outputs 40 and 1 both go out as long frames with no group
    // frame. Byte 1 holds the output number minus 1, and data_b holds the value in tenths (12.5
    // gives 125).
    node(5, true);
    pdo->setAnalogOutputSettings(40, OutputPdoSetting<double>(40));
    pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
    setAnalog(40, 12.5, UNIT_CELSIUS);
    setAnalog(1, 3.0, UNIT_NONE);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg_id, 0x1C0u + OWN);
    EXPECT_EQ(sent[0].byte(0), 2);
    EXPECT_EQ(sent[0].byte(1), 39);
    EXPECT_EQ(sent[0].byte(2), 1);
    EXPECT_EQ(sent[0].data_b, 125u);
    EXPECT_EQ(sent[1].msg_id, 0x1C0u + OWN);
    EXPECT_EQ(sent[1].byte(1), 0);

    node(6, false); // now both formats are needed; output 41 has no short form
    pdo->setAnalogOutputSettings(41, OutputPdoSetting<double>(41));
    pdo->setAnalogOutputSettings(2, OutputPdoSetting<double>(2));
    setAnalog(41, 30.0, UNIT_CELSIUS);
    setAnalog(2, 10.0, UNIT_NONE);
    sent = takeSent();
    // With short-format node 6 added, output 41 gets only a long frame, while output 2 gets a long
    // frame plus group 0. The group's first slot still holds output 1's raw 3.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].byte(1), 40);
    EXPECT_EQ(sent[1].msg_id, 0x1C0u + OWN);
    EXPECT_EQ(sent[1].byte(1), 1);
    EXPECT_EQ(sent[2].msg_id, 0x200u + OWN);
    EXPECT_EQ(sent[2].data_a, 3u | (10u << 16)); // the group carries output 1 too
}

TEST_F(PdoIoTest, ChannelsOfOneGroupDueInTheSameSecondShareOneGroupFrame)
{
    // With both formats in use, each due channel costs a long frame and a group frame. Values set
    // during blocking are held back. When both blocks end at the same tick, the two channels share
    // one group frame with 250 and 350, sent between their long frames.
    node(5, false);
    node(6, true);
    pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
    pdo->setAnalogOutputSettings(2, OutputPdoSetting<double>(2));
    setAnalog(1, 20.0, UNIT_CELSIUS);
    setAnalog(2, 30.0, UNIT_CELSIUS);
    EXPECT_EQ(takeSent().size(), 4u); // each: long frame and group frame
    seconds(3);
    setAnalog(1, 25.0, UNIT_CELSIUS);
    setAnalog(2, 35.0, UNIT_CELSIUS);
    seconds(6);
    EXPECT_TRUE(takeSent().empty());
    seconds(1); // both blocking times end now
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].msg_id, 0x1C0u + OWN);
    EXPECT_EQ(sent[0].byte(1), 0);
    EXPECT_EQ(sent[1].msg_id, 0x200u + OWN);
    EXPECT_EQ(sent[1].data_a, 250u | (350u << 16));
    EXPECT_EQ(sent[2].msg_id, 0x1C0u + OWN);
    EXPECT_EQ(sent[2].byte(1), 1);
}

TEST_F(PdoIoTest, ValueThatArrivedBeforeTheSettingsGoesOutAtTheNextSecond)
{
    node(5, false);
    // Channel 3 is the third slot of group 0, so the 200 held from before its configuration lands
    // in the low half of data_b at the first tick.
    setAnalog(3, 20.0, UNIT_CELSIUS); // the channel is not configured yet
    EXPECT_TRUE(takeSent().empty());
    pdo->setAnalogOutputSettings(3, OutputPdoSetting<double>(3));
    EXPECT_TRUE(takeSent().empty());
    seconds(1);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data_b, 200u);
}

TEST_F(PdoIoTest, NothingIsSentWhileNoNodeIsMonitored)
{
    // With no node registered, nothing is sent, either when the value is set or during the
    // following ticks.
    pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
    setAnalog(1, 20.0, UNIT_CELSIUS);
    EXPECT_TRUE(takeSent().empty());
    seconds(5);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(PdoIoTest, FailedSendIsRetriedAtTheNextSecond)
{
    node(5, false);
    pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
    pdo->setDigitalOutputSettings(2, OutputPdoSetting<bool>(2));
    // While sendResult is -1 the interface's sends fail and no output reports are made. After a
    // positive result is restored, the next tick sends both group 0 (0x237) and the digital frame
    // 0x1B7, with bit 1 set for output 2.
    can->sendResult = -1;
    setAnalog(1, 20.0, UNIT_CELSIUS);
    setDigital(2, true);
    EXPECT_TRUE(recorder->outputs.empty());
    can->sent.clear();
    can->sendResult = 16;
    seconds(1);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg_id, 0x237u);
    EXPECT_EQ(sent[1].msg_id, 0x1B7u);
    EXPECT_EQ(sent[1].data_a, 2u);
    EXPECT_EQ(recorder->outputs.size(), 2u);
}

TEST_F(PdoIoTest, DigitalOutputsShareOneFrame)
{
    // This digital frame goes out with no node registered. Output 3 is bit 2 of data_a, giving the
    // value 4.
    pdo->setDigitalOutputSettings(3, OutputPdoSetting<bool>(3));
    pdo->setDigitalOutputSettings(64, OutputPdoSetting<bool>(64));
    setDigital(3, true);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg_id, 0x180u + OWN);
    EXPECT_EQ(sent[0].data_a, 4u);

    seconds(2);
    setDigital(64, true); // never sent before: at once, with output 3 still on
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data_a, 4u);
    EXPECT_EQ(sent[0].data_b, 0x80000000u);

    // The frame at 2 s resent output 3 unchanged, which does not restart its blocking time. The
    // block therefore ends 10 s after the first send, at the eighth tick from here, and output 64
    // keeps its bit.
    setDigital(3, false); // blocked until 10 s after its own last change
    EXPECT_TRUE(takeSent().empty());
    seconds(7);
    EXPECT_TRUE(takeSent().empty());
    seconds(1);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data_a, 0u);
    EXPECT_EQ(sent[0].data_b, 0x80000000u);

    // Taking an output out of service withdraws its reported value.
    pdo->get_digitalOutput(64)->reset();
    EXPECT_EQ(recorder->outputs.back().id, (CanOutputId{1, 64}));
    EXPECT_EQ(recorder->outputs.back().value, std::nullopt);
    EXPECT_FALSE(pdo->get_digitalOutput(64)->isActive());
}

TEST_F(PdoIoTest, UnitFramesEveryElevenSecondsOnlyForGroupsWithValues)
{
    // Unit frames go out at the 11th tick and then every 11 s, cycling through the groups that
    // hold values: analog group 0, then digital group 8 with unit 43, then group 0 again. Once
    // node 5 is long-format only, the analog group is skipped and group 8 repeats.
    node(5, false);
    pdo->setAnalogOutputSettings(2, OutputPdoSetting<double>(2));
    pdo->setDigitalOutputSettings(13, OutputPdoSetting<bool>(13));
    setAnalog(2, 20.0, UNIT_CELSIUS);
    setDigital(13, true);
    takeSent();

    auto unitFrames = [this] {
        std::vector<can_msg> units;
        for (const can_msg& msg : takeSent(true)) {
            if (isUnitFrame(msg)) {
                units.push_back(msg);
            }
        }
        return units;
    };
    seconds(10);
    EXPECT_TRUE(unitFrames().empty());
    seconds(1);
    std::vector<can_msg> units = unitFrames();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].msg_id, 0x1C0u + OWN);
    // Byte 0 is 1 and byte 1 is the group, followed by one unit byte per output. Output 2 is the
    // second output, so byte 3 holds its unit 1.
    EXPECT_EQ(units[0].data_a, 0x01000001u); // group 0: output 2 in unit 1
    EXPECT_EQ(units[0].data_b, 0u);
    seconds(11);
    units = unitFrames();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].byte(1), 8); // digital outputs 13 to 18
    EXPECT_EQ(units[0].byte(2), 43);
    seconds(11);
    units = unitFrames();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].byte(1), 0);

    // Only long-format nodes: the analog groups are left out.
    node(5, true);
    seconds(11);
    EXPECT_EQ(unitFrames().at(0).byte(1), 8);
    seconds(11);
    EXPECT_EQ(unitFrames().at(0).byte(1), 8);
}

TEST_F(PdoIoTest, InformationRequestIsAnsweredOneOutputPerTenMilliseconds)
{
    // A request naming node 9 is not answered by this node. The request addressed to OWN starts an
    // answer with one output every 10 ms: analog 1 as a long frame plus an information frame (raw
    // 200 = 0xC8), analog 40 only as a long frame, and digital 2 as subindex 34. After a further
    // 10 ms nothing is left, and infoNode returns to 0.
    node(9, false);
    node(5, true);
    pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
    pdo->setAnalogOutputSettings(40, OutputPdoSetting<double>(40));
    pdo->setDigitalOutputSettings(2, OutputPdoSetting<bool>(2));
    setAnalog(1, 20.0, UNIT_CELSIUS);
    setAnalog(40, 5.0, UNIT_NONE);
    setDigital(2, true);
    takeSent();

    can->receive(pdo::buildMpdoRequest(9)); // asks node 9, not us
    milliseconds(50);
    EXPECT_TRUE(takeSent().empty());

    can->receive(can_msg(8, 0x480 + OWN, (0x80 + OWN) | 0x014E0100u, 1));
    EXPECT_EQ(pdo->infoNode(), OWN);
    milliseconds(9);
    EXPECT_TRUE(takeSent().empty());
    milliseconds(1);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 2u); // analog 1 in both formats
    EXPECT_EQ(sent[0].msg_id, 0x1C0u + OWN);
    EXPECT_EQ(sent[0].byte(1), 0);
    EXPECT_EQ(sent[1].msg_id, 0x480u + OWN);
    EXPECT_EQ(sent[1].data_a, 0x014E0000u | OWN);
    EXPECT_EQ(sent[1].data_b, 0x014100C8u);
    milliseconds(10);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u); // analog 40: long only
    EXPECT_EQ(sent[0].byte(1), 39);
    milliseconds(10);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u); // digital 2 as subindex 34
    EXPECT_EQ(sent[0].data_a, 0x224E0000u | OWN);
    EXPECT_EQ(sent[0].data_b, 0x2B410001u);
    milliseconds(10); // nothing more to tell: the request is done
    EXPECT_EQ(pdo->infoNode(), 0u);
    milliseconds(100);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(PdoIoTest, RepresentedNodesSendTheirValuesAndRetryFailures)
{
    node(5, false);
    node(6, true);
    // Node 20's values are sent in its name. Digital 3 goes in 0x194 (0x180 + 20); analog 1 and 2
    // go as long frames at 0x1D4 and together in group 0 at 0x214, because node 6 takes long
    // frames and node 5 short ones. Output 70 is dropped, which leaves three stored values.
    std::set<oxio::CoeIoValue> values = {
        oxio::CoeIoValue(20, 1, true, IoValue(20.0, UNIT_CELSIUS), 0),
        oxio::CoeIoValue(20, 2, true, IoValue(5.0, UNIT_NONE), 0),
        oxio::CoeIoValue(20, 3, false, IoValue(1.0, UNIT_DIGITAL_43), 0),
        oxio::CoeIoValue(20, 70, true, IoValue(1.0, UNIT_NONE), 0), // no such output
    };
    pdo->coeSendOutputValues(values);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].msg_id, 0x194u);
    EXPECT_EQ(sent[0].data_a, 4u);
    EXPECT_EQ(sent[1].msg_id, 0x1D4u);
    EXPECT_EQ(sent[1].byte(1), 0);
    EXPECT_EQ(sent[2].msg_id, 0x214u);
    EXPECT_EQ(sent[2].data_a, 200u | (5u << 16));
    EXPECT_EQ(sent[3].msg_id, 0x1D4u);
    EXPECT_EQ(sent[3].byte(1), 1);
    EXPECT_TRUE(pdo->coeRetryValues().empty());
    EXPECT_EQ(pdo->coeOutputValues().size(), 3u);

    // A failed send leaves the value in the retry set. The next tick resends it as 0x195, the
    // digital frame of node 21, and empties the set.
    can->sendResult = -1;
    pdo->coeSendOutputValues({oxio::CoeIoValue(21, 1, false, IoValue(1.0, UNIT_DIGITAL_43), 0)});
    EXPECT_EQ(pdo->coeRetryValues().size(), 1u);
    can->sendResult = 16;
    can->sent.clear();
    seconds(1);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg_id, 0x195u);
    EXPECT_TRUE(pdo->coeRetryValues().empty());

    // The represented node answers information requests with its own values.
    can->receive(pdo::buildMpdoRequest(20));
    EXPECT_EQ(pdo->infoNode(), 20u);
    milliseconds(10);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg_id, 0x1D4u);
    EXPECT_EQ(sent[1].data_a, 0x014E0000u | 20u);
    milliseconds(30);
    sent = takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].data_a, 0x234E0000u | 20u); // digital 3
    EXPECT_EQ(pdo->infoNode(), 0u);
}

// A value that failed waits in the retry set; when the node's value changed meanwhile
// (a single-value message), the retry tells the bus the current value, as the group
// frame of the same node does, not the one that failed.
TEST_F(PdoIoTest, RetryOfARepresentedValueSendsTheNodesCurrentValue)
{
    node(6, true);
    can->sendResult = -1;
    pdo->coeSendOutputValues({oxio::CoeIoValue(20, 40, true, IoValue(10.0, UNIT_CELSIUS), 0)});
    ASSERT_EQ(pdo->coeRetryValues().size(), 1u);
    can->sendResult = 16;
    pdo->coeSetOutputValue(oxio::CoeIoValue(20, 40, true, IoValue(12.5, UNIT_CELSIUS), 0));
    can->sent.clear();
    seconds(1);
    std::vector<can_msg> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg_id, 0x1D4u);
    EXPECT_EQ(sent[0].byte(1), 39);
    // 125 is 12.5 in tenths, the value set after the failure, and not the failed 10.0.
    EXPECT_EQ(sent[0].data_b, 125u);
    EXPECT_TRUE(pdo->coeRetryValues().empty());
}

TEST_F(PdoIoTest, LogTexts)
{
    // Each frame sent or received here is expected to log one decoded line naming the node and its
    // output range; for example, group 4 of node 5 logs analog outputs 17-20. The unit request and
    // the unit frame within 11 s are logged too, and the information answers are logged at
    // priority 7.
    oxtest::LogCapture log;
    node(5, false);
    node(9, false, 140);
    can->setLoggingLvl(oxcan::LOG_DECODED, 0x180);
    pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
    pdo->setDigitalOutputSettings(2, OutputPdoSetting<bool>(2));
    pdo->setAnalogInputSettings(1, analogInput(1, 9, 1));
    setAnalog(1, 20.0, UNIT_CELSIUS);
    setDigital(2, true);
    can->receive(pdo::buildShortGroup(5, 4, {1, 2, 3, 4}));
    EXPECT_EQ(log.count(" node:55 analog output:1-4"), 1u);
    EXPECT_EQ(log.count(" node:55 digital output:1-64"), 1u);
    EXPECT_EQ(log.count(" node:5 analog output:17-20"), 1u);

    seconds(11);
    EXPECT_EQ(log.count(" addressed node:9 outputs requested "), 1u);
    EXPECT_EQ(log.count(" node:55 pdo units mapping num:0"), 1u);

    can->receive(pdo::buildMpdoRequest(OWN));
    milliseconds(20);
    EXPECT_EQ(log.count(" source node:55 analog output num:1 info"), 1u);
    EXPECT_EQ(log.count(" source node:55 digital output num:2 info"), 1u);
    EXPECT_EQ(log.matching(" source node:55")[0].priority, 7);
}

} // namespace
