// The output side of the process-data service and its frame descriptions, byte for byte:
// each case drives the service through a short story and compares everything it did, in
// order (every sent frame, every log text, every reported output value), with a recorded
// transcript. Other tests say why the frames are what they are; these pin the exact bytes,
// so that a change of the send paths that alters any of them shows.
#include "liboxcan/stack/pdo_io.h"
#include "support/log_capture.h"
#include "support/pdo_recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <sstream>

namespace {

using oxtest::PdoRecorder;

// Own node number of the service; its frames carry it in the identifier, as in 0x237 = 0x200 +
// 0x37 for 55, and its log lines show "node:55".
constexpr unsigned int OWN = 55;

// A test interface whose sends fail for the frames a predicate picks.
class FailingCanInterface : public oxtest::TestCanInterface {
public:
    using TestCanInterface::TestCanInterface;
    // Decides which sends are refused; while it is empty, as after failWhen({}), every send
    // succeeds.
    std::function<bool(const can_msg&)> fails;

    // Records each frame in sent, refused ones too, so the transcript keeps the order in which
    // frames were attempted; a refused frame is also copied to failedFrames and gets -1 instead of
    // 16.
    int sendCanMsg(can_msg* msg) override
    {
        const bool failed = fails && fails(*msg);
        sent.push_back(*msg);
        if (failed) {
            failedFrames.push_back(*msg);
        }
        return failed ? -1 : 16;
    }
    // Refused frames of the current step; collect matches sent frames against these to print
    // "fail", then clears both lists together.
    std::vector<can_msg> failedFrames;

    // Gives collect a way to flush the base class's log stream, so that every text written during
    // a step is in the capture before it is read.
    void flushLog() { flushLogStream(); }
};

// Builds one story around a single service on a test interface. Each step method does one action
// and then calls collect with its step name, so the transcript groups everything by the step that
// caused it.
class Story {
public:
    // Order matters here: the recorder must exist before the interface that takes it, and setup
    // must run before install.
    Story()
    {
        recorder = std::make_shared<PdoRecorder>();
        can = std::make_unique<FailingCanInterface>(recorder);
        can->setup(CanSettings(oxio::DeviceCode::RVK, "RVK", OWN, CAN_BUS_RATE_50K));
        // The clock always returns the same default time point, so time in a story passes only
        // through the explicit second and millisecond ticks.
        can->setMonotonicClock([] { return std::chrono::steady_clock::time_point(); });
        pdo = Pdo_IO::install(*can);
        // The process-data service's own lines only (0x180 is one of its function codes).
        can->setLoggingLvl(oxcan::LOG_FRAME | oxcan::LOG_DECODED, 0x180);
        // Drops the lines written during setup and install, so the first step's section holds only
        // its own output.
        log.clear();
    }

    // Marks a node as present and operational; longFormat sets the long-analog feature bit. The
    // number is kept in alive so that seconds can keep the node from expiring. Calling this again
    // for the same node, as in UnitFrames, changes its features and adds the number a second time.
    void node(unsigned int number, bool longFormat)
    {
        CanNodeInfo* info = can->getCanNodeInfo(static_cast<unsigned char>(number));
        info->state = DEVICE_CAN_STATE_OPERATIONAL;
        info->remainingTime = 22;
        info->deviceId = 140;
        info->subGeneration = 1;
        info->features = longFormat ? CAN_FEATURE_LONG_ANALOG : 0;
        alive.push_back(number);
    }
    // Before each second tick, every alive node's remainingTime is set back to 22, so the nodes
    // stay present however long the story runs. Each tick is collected on its own under "s".
    void seconds(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i) {
            for (unsigned int n : alive) {
                can->getCanNodeInfo(static_cast<unsigned char>(n))->remainingTime = 22;
            }
            can->driver_handleSecTimer();
            collect("s");
        }
    }
    // One collect per tick means a call such as milliseconds(10) can add up to ten "[ms]"
    // sections, but only ticks that produced something appear.
    void milliseconds(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i) {
            can->driver_handleMsTimer();
            collect("ms");
        }
    }
    // The value lives on the stack only for this call; it is collected right away, so frames and
    // reports caused by the call land under "analog N".
    void analog(unsigned char channel, double number, UnityIDs unit)
    {
        IoValue v(number, unit);
        pdo->setAnalogOutputData(channel, &v);
        collect("analog " + std::to_string(channel));
    }
    void digital(unsigned char channel, bool on)
    {
        // Digital outputs travel as 1.0 or 0.0 with unit 43, which is what the "out d" lines show.
        IoValue v(on ? 1.0 : 0.0, UNIT_DIGITAL_43);
        pdo->setDigitalOutputData(channel, &v);
        collect("digital " + std::to_string(channel));
    }
    // Feeds a frame in as if it came from the bus; in the cases below, received frames only
    // produce log lines.
    void receive(const can_msg& msg)
    {
        can->receive(msg);
        collect("rx");
    }
    void represented(const std::set<oxio::CoeIoValue>& values)
    {
        pdo->coeSendOutputValues(values);
        collect("coe");
    }
    // Takes effect for every later send until it is replaced; passing {} ends the failures.
    void failWhen(std::function<bool(const can_msg&)> predicate) { can->fails = std::move(predicate); }

    // Everything since the last step, under the step's name: the frames handed to the
    // interface ("tx", or "fail" for a refused one), the log texts and the output reports.
    void collect(const std::string& step)
    {
        // Flushing comes first; without it, text from this step could show up under the next step.
        can->flushLog();
        std::ostringstream out;
        // The fill stays set on the stream, so any width-padded field written for a frame is
        // padded with zeros, as in 0000d700.
        out << std::setfill('0');
        for (const can_msg& msg : can->sent) {
            // A sent frame counts as refused when any refused frame has the same identifier and
            // both data words.
            bool failed = false;
            for (const can_msg& f : can->failedFrames) {
                failed = failed || (f.msg_id == msg.msg_id && f.data_a == msg.data_a && f.data_b == msg.data_b);
            }
            // Identifiers 0x700–0x73F are left out: 0x737 masks to 0x700 and is dropped, while
            // 0x1f7 masks to 0x1C0 and is kept. Dropped frames are still cleared below.
            if ((msg.msg_id & 0x7C0) != 0x700) {
                out << (failed ? "fail" : "tx") << msg << "\n";
            }
        }
        // No newline is added here; the line breaks come from the captured text, and in the
        // expected transcripts the lines of several frames from one step share one "log" line.
        for (const auto& entry : log.all()) {
            out << "log " << entry.priority << ":" << entry.text;
        }
        // Each output report shows "d" or "a", the output number and the value's own text, or
        // "none" when the report has no value.
        for (const auto& report : recorder->outputs) {
            out << "out " << (report.id.isDigital() ? "d" : "a") << unsigned(report.id.numb) << " "
                << (report.value ? report.value->stringify() : std::string("none")) << "\n";
        }
        // All four sources are cleared together, so the next step sees only what it causes.
        can->sent.clear();
        can->failedFrames.clear();
        log.clear();
        recorder->clear();
        // A step that caused nothing adds no heading, so idle ticks leave no trace and twelve
        // seconds can show only two "[s]" sections.
        if (!out.str().empty()) {
            transcript += "[" + step + "]\n" + out.str();
        }
    }

    // Constructed before the constructor body runs, so it captures the setup lines that the
    // constructor then clears.
    oxtest::LogCapture log;
    std::shared_ptr<PdoRecorder> recorder;
    std::unique_ptr<FailingCanInterface> can;
    std::shared_ptr<Pdo_IO> pdo;
    // Node numbers given to node, possibly repeated; a repeated number is just refreshed twice per
    // second.
    std::vector<unsigned int> alive;
    // The whole text the test compares, byte for byte, with the case's expected string.
    std::string transcript;
};

// True for frames whose function belongs to a short group, such as 0x237. Used to refuse the group
// frames while the long frames still go out.
bool isGroupFrame(const can_msg& msg)
{
    return pdo::shortGroupOf(pdo::functionOf(msg)).has_value();
}
// True for frames that parse as the long format, such as 0x1f7 with first byte 02.
bool isLongFrame(const can_msg& msg)
{
    return pdo::parseLong(msg).has_value();
}

// One story: name becomes the test name and is also printed for the parameter, story drives a
// fresh Story, and expected is the full transcript.
struct TranscriptCase {
    const char* name;
    std::function<void(Story&)> story;
    const char* expected;
};

// Prints only the name, so gtest does not fall back to dumping the case's raw bytes.
void PrintTo(const TranscriptCase& c, std::ostream* os)
{
    *os << c.name;
}

class PdoIoTranscript : public ::testing::TestWithParam<TranscriptCase> {};

TEST_P(PdoIoTranscript, MatchesTheRecordedTranscript)
{
    // Each case gets its own Story, so no case shares frames, log lines or node state with
    // another.
    Story story;
    GetParam().story(story);
    EXPECT_EQ(story.transcript, GetParam().expected);
}

// clang-format off
const TranscriptCase CASES[] = {
    {"OwnAnalogShortFormat",
        [](Story& s) {
            // A short-format node only: values go in group frames of four little-endian 16-bit
            // words, outputs 1–4 on 0x237 and 5–8 on 0x2b7. Output 2 at 21.5 °C is sent as 215
            // (d700), output 3 unitless -4.0 as -4 (fcff), and output 6 at 300 °C as 3000 (b80b)
            // in the second word of 0x2b7.
            s.node(5, false);
            for (unsigned char ch : {1, 2, 3, 6, 33}) {
                s.pdo->setAnalogOutputSettings(ch, OutputPdoSetting<double>(ch));
            }
            s.analog(2, 21.5, UNIT_CELSIUS);
            s.analog(3, -4.0, UNIT_NONE);
            s.analog(6, 300.0, UNIT_CELSIUS);
            s.analog(33, 7.0, UNIT_CELSIUS); // no short form: nothing to send
            // The refused group frame shows only as "fail", with no log line and no report; the
            // first second tick sends it again and reports outputs 1 to 3.
            s.failWhen(isGroupFrame);
            s.analog(1, 50.0, UNIT_CELSIUS);
            s.failWhen({});
            s.seconds(12);
        },
        R"T([analog 2]
tx 0x237 0000d700 00000000
log 7: 0x237 0000d700 00000000 node:55 analog output:1-4
out a2 unit: 1 value: 21.500000
[analog 3]
tx 0x237 0000d700 fcff0000
log 7: 0x237 0000d700 fcff0000 node:55 analog output:1-4
out a2 unit: 1 value: 21.500000
out a3 unit: 0 value: -4.000000
[analog 6]
tx 0x2b7 0000b80b 00000000
log 7: 0x2b7 0000b80b 00000000 node:55 analog output:5-8
out a6 unit: 1 value: 300.000000
[analog 33]
out a33 unit: 1 value: 7.000000
[analog 1]
fail 0x237 f401d700 fcff0000
[s]
tx 0x237 f401d700 fcff0000
log 7: 0x237 f401d700 fcff0000 node:55 analog output:1-4
out a1 unit: 1 value: 50.000000
out a2 unit: 1 value: 21.500000
out a3 unit: 0 value: -4.000000
[s]
tx 0x1f7 01000101 00000001
log 7: 0x1f7 01000101 00000001 node:55 pdo units mapping num:0
)T"},
    {"OwnAnalogLongFormat",
        [](Story& s) {
            // A long-format node only: each value gets its own 0x1f7 frame. The first byte is 02,
            // then the output number minus one, then the unit; the last four bytes hold the 32-bit
            // value. For example, 12.5 °C gives 7d000000 = 125, and output 40 gives 0x27.
            s.node(6, true);
            for (unsigned char ch : {1, 2, 40, 64}) {
                s.pdo->setAnalogOutputSettings(ch, OutputPdoSetting<double>(ch));
            }
            s.analog(1, 12.5, UNIT_CELSIUS);
            s.analog(40, -123456.0, UNIT_NONE);
            s.analog(64, 1.0, UNIT_CELSIUS);
            // The refused long frame for output 2 is sent again on the first second tick.
            s.failWhen(isLongFrame);
            s.analog(2, 3.0, UNIT_CELSIUS);
            s.failWhen({});
            s.seconds(12);
        },
        R"T([analog 1]
tx 0x1f7 02000100 7d000000
log 7: 0x1f7 02000100 7d000000 node:55 analog output:1-1
out a1 unit: 1 value: 12.500000
[analog 40]
tx 0x1f7 02270000 c01dfeff
log 7: 0x1f7 02270000 c01dfeff node:55 analog output:40-40
out a40 unit: 0 value: -123456.000000
[analog 64]
tx 0x1f7 023f0100 0a000000
log 7: 0x1f7 023f0100 0a000000 node:55 analog output:64-64
out a64 unit: 1 value: 1.000000
[analog 2]
fail 0x1f7 02010100 1e000000
[s]
tx 0x1f7 02010100 1e000000
log 7: 0x1f7 02010100 1e000000 node:55 analog output:2-2
out a2 unit: 1 value: 3.000000
)T"},
    {"OwnAnalogBothFormats",
        [](Story& s) {
            // With both kinds of node present, an output that has a short form goes out twice,
            // long frame first; output 41 goes out only as a long frame.
            s.node(5, false);
            s.node(6, true);
            for (unsigned char ch : {1, 2, 4, 41}) {
                s.pdo->setAnalogOutputSettings(ch, OutputPdoSetting<double>(ch));
            }
            s.analog(1, 20.0, UNIT_CELSIUS);
            s.analog(2, 30.0, UNIT_CELSIUS);
            s.analog(41, 5.5, UNIT_CELSIUS);
            s.failWhen(isGroupFrame); // the long frame went out: the call still succeeds
            s.analog(4, 1.0, UNIT_NONE);
            s.failWhen(isLongFrame);
            s.seconds(3);
            s.analog(1, 25.0, UNIT_CELSIUS);
            s.analog(2, 35.0, UNIT_CELSIUS);
            s.failWhen({});
            s.seconds(9);
        },
        R"T([analog 1]
tx 0x1f7 02000100 c8000000
tx 0x237 c8000000 00000000
log 7: 0x1f7 02000100 c8000000 node:55 analog output:1-1 0x237 c8000000 00000000 node:55 analog output:1-4
out a1 unit: 1 value: 20.000000
[analog 2]
tx 0x1f7 02010100 2c010000
tx 0x237 c8002c01 00000000
log 7: 0x1f7 02010100 2c010000 node:55 analog output:2-2 0x237 c8002c01 00000000 node:55 analog output:1-4
out a2 unit: 1 value: 30.000000
[analog 41]
tx 0x1f7 02280100 37000000
log 7: 0x1f7 02280100 37000000 node:55 analog output:41-41
out a41 unit: 1 value: 5.500000
[analog 4]
tx 0x1f7 02030000 01000000
fail 0x237 c8002c01 00000100
log 7: 0x1f7 02030000 01000000 node:55 analog output:4-4
out a4 unit: 0 value: 1.000000
[s]
tx 0x1f7 02000100 fa000000
tx 0x237 fa005e01 00000100
tx 0x1f7 02010100 5e010000
log 7: 0x1f7 02000100 fa000000 node:55 analog output:1-1 0x237 fa005e01 00000100 node:55 analog output:1-4 0x1f7 02010100 5e010000 node:55 analog output:2-2
out a1 unit: 1 value: 25.000000
out a2 unit: 1 value: 35.000000
[s]
tx 0x1f7 01000101 00000000
log 7: 0x1f7 01000101 00000000 node:55 pdo units mapping num:0
)T"},
    {"OwnAnalogWithoutNodes",
        [](Story& s) {
            // With no node present nothing is sent, not even after seconds pass; only the report
            // is made.
            s.pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
            s.analog(1, 20.0, UNIT_CELSIUS);
            s.seconds(2);
        },
        R"T([analog 1]
out a1 unit: 1 value: 20.000000
)T"},
    {"OwnDigital",
        [](Story& s) {
            // All digital outputs share one 0x1b7 frame with one bit per output: output 3 sets 04
            // in the first byte, and output 64 sets 80 in the last.
            for (unsigned char ch : {1, 3, 33, 64}) {
                s.pdo->setDigitalOutputSettings(ch, OutputPdoSetting<bool>(ch));
            }
            s.digital(3, true);
            s.digital(64, true);
            s.digital(33, false);
            // 0x1b7 masks to 0x180, so the whole digital frame is refused; the first second tick
            // sends it again.
            s.failWhen([](const can_msg& msg) { return (msg.msg_id & 0x7C0) == 0x180; });
            s.digital(1, true);
            s.failWhen({});
            s.seconds(12);
            s.digital(3, false);
            s.seconds(10);
        },
        R"T([digital 3]
tx 0x1b7 04000000 00000000
log 7: 0x1b7 04000000 00000000 node:55 digital output:1-64
out d3 unit: 43 value: 1.000000
[digital 64]
tx 0x1b7 04000000 00000080
log 7: 0x1b7 04000000 00000080 node:55 digital output:1-64
out d3 unit: 43 value: 1.000000
out d64 unit: 43 value: 1.000000
[digital 33]
tx 0x1b7 04000000 00000080
log 7: 0x1b7 04000000 00000080 node:55 digital output:1-64
out d3 unit: 43 value: 1.000000
out d33 unit: 43 value: 0.000000
out d64 unit: 43 value: 1.000000
[digital 1]
fail 0x1b7 05000000 00000080
[s]
tx 0x1b7 05000000 00000080
log 7: 0x1b7 05000000 00000080 node:55 digital output:1-64
out d1 unit: 43 value: 1.000000
out d3 unit: 43 value: 1.000000
out d33 unit: 43 value: 0.000000
out d64 unit: 43 value: 1.000000
[s]
tx 0x1f7 01062b00 2b000000
log 7: 0x1f7 01062b00 2b000000 node:55 pdo units mapping num:6
[digital 3]
tx 0x1b7 01000000 00000080
log 7: 0x1b7 01000000 00000080 node:55 digital output:1-64
out d1 unit: 43 value: 1.000000
out d3 unit: 43 value: 0.000000
out d33 unit: 43 value: 0.000000
out d64 unit: 43 value: 1.000000
[s]
tx 0x1f7 010b0000 2b000000
log 7: 0x1f7 010b0000 2b000000 node:55 pdo units mapping num:11
)T"},
    {"UnitFrames",
        [](Story& s) {
            s.node(5, false);
            s.pdo->setAnalogOutputSettings(2, OutputPdoSetting<double>(2));
            s.pdo->setAnalogOutputSettings(31, OutputPdoSetting<double>(31));
            s.pdo->setDigitalOutputSettings(13, OutputPdoSetting<bool>(13));
            s.pdo->setDigitalOutputSettings(64, OutputPdoSetting<bool>(64));
            s.analog(2, 20.0, UNIT_CELSIUS);
            s.analog(31, 1.0, UNIT_NONE);
            s.digital(13, true);
            s.digital(64, false);
            s.seconds(11);
            // 0x1f7 masks to 0x1C0, so this refuses the units frames; the refused one is sent
            // again on a later tick.
            s.failWhen([](const can_msg& msg) { return (msg.msg_id & 0x7C0) == 0x1C0; });
            s.seconds(11);
            s.failWhen({});
            s.seconds(33);
            // The same node now reports the long feature; its number is added to alive a second
            // time.
            s.node(5, true);
            s.seconds(22);
        },
        R"T([analog 2]
tx 0x237 0000c800 00000000
log 7: 0x237 0000c800 00000000 node:55 analog output:1-4
out a2 unit: 1 value: 20.000000
[analog 31]
tx 0x3f7 00000000 01000000
log 7: 0x3f7 00000000 01000000 node:55 analog output:29-32
out a31 unit: 0 value: 1.000000
[digital 13]
tx 0x1b7 00100000 00000000
log 7: 0x1b7 00100000 00000000 node:55 digital output:1-64
out d13 unit: 43 value: 1.000000
[digital 64]
tx 0x1b7 00100000 00000000
log 7: 0x1b7 00100000 00000000 node:55 digital output:1-64
out d13 unit: 43 value: 1.000000
out d64 unit: 43 value: 0.000000
[s]
tx 0x1f7 01000001 00000000
log 7: 0x1f7 01000001 00000000 node:55 pdo units mapping num:0
[s]
fail 0x1f7 01050000 00000000
[s]
tx 0x1f7 01050000 00000000
log 7: 0x1f7 01050000 00000000 node:55 pdo units mapping num:5
[s]
tx 0x1f7 01082b00 00000000
log 7: 0x1f7 01082b00 00000000 node:55 pdo units mapping num:8
[s]
tx 0x1f7 01100000 002b0000
log 7: 0x1f7 01100000 002b0000 node:55 pdo units mapping num:16
[s]
tx 0x1f7 01082b00 00000000
log 7: 0x1f7 01082b00 00000000 node:55 pdo units mapping num:8
[s]
tx 0x1f7 01100000 002b0000
log 7: 0x1f7 01100000 002b0000 node:55 pdo units mapping num:16
)T"},
    {"OwnInformationReplies",
        [](Story& s) {
            s.node(9, false);
            s.node(5, true);
            s.pdo->setAnalogOutputSettings(1, OutputPdoSetting<double>(1));
            s.pdo->setAnalogOutputSettings(32, OutputPdoSetting<double>(32));
            s.pdo->setAnalogOutputSettings(40, OutputPdoSetting<double>(40));
            s.pdo->setDigitalOutputSettings(2, OutputPdoSetting<bool>(2));
            s.pdo->setDigitalOutputSettings(64, OutputPdoSetting<bool>(64));
            s.analog(1, 20.0, UNIT_CELSIUS);
            s.analog(32, -1.5, UNIT_CELSIUS);
            s.analog(40, 5.0, UNIT_NONE);
            s.digital(2, true);
            s.digital(64, false);
            // An information request addressed to our node; the replies come from the millisecond
            // ticks, at most one output per ten ticks, each preceded by the output's long frame
            // when it has one.
            s.receive(pdo::buildMpdoRequest(OWN));
            s.milliseconds(10);
            // 0x4b7 masks to 0x480, so the reply for output 32 is refused and sent again in the
            // next ten ticks.
            s.failWhen([](const can_msg& msg) { return (msg.msg_id & 0x7C0) == 0x480; });
            s.milliseconds(10);
            s.failWhen({});
            s.milliseconds(60);
        },
        R"T([analog 1]
tx 0x1f7 02000100 c8000000
tx 0x237 c8000000 00000000
log 7: 0x1f7 02000100 c8000000 node:55 analog output:1-1 0x237 c8000000 00000000 node:55 analog output:1-4
out a1 unit: 1 value: 20.000000
[analog 32]
tx 0x1f7 021f0100 f1ffffff
tx 0x3f7 00000000 0000f1ff
log 7: 0x1f7 021f0100 f1ffffff node:55 analog output:32-32 0x3f7 00000000 0000f1ff node:55 analog output:29-32
out a32 unit: 1 value: -1.500000
[analog 40]
tx 0x1f7 02270000 05000000
log 7: 0x1f7 02270000 05000000 node:55 analog output:40-40
out a40 unit: 0 value: 5.000000
[digital 2]
tx 0x1b7 02000000 00000000
log 7: 0x1b7 02000000 00000000 node:55 digital output:1-64
out d2 unit: 43 value: 1.000000
[digital 64]
tx 0x1b7 02000000 00000000
log 7: 0x1b7 02000000 00000000 node:55 digital output:1-64
out d2 unit: 43 value: 1.000000
out d64 unit: 43 value: 0.000000
[rx]
log 7: 0x4b7 b7014e01 01000000 addressed node:55 outputs requested 
[ms]
tx 0x1f7 02000100 c8000000
tx 0x4b7 37004e01 c8004101
log 7: 0x1f7 02000100 c8000000 node:55 analog output:1-1 0x4b7 37004e01 c8004101 source node:55 analog output num:1 info
[ms]
tx 0x1f7 021f0100 f1ffffff
fail 0x4b7 37004e20 f1ff4101
log 7: 0x1f7 021f0100 f1ffffff node:55 analog output:32-32
[ms]
tx 0x1f7 021f0100 f1ffffff
tx 0x4b7 37004e20 f1ff4101
log 7: 0x1f7 021f0100 f1ffffff node:55 analog output:32-32 0x4b7 37004e20 f1ff4101 source node:55 analog output num:32 info
[ms]
tx 0x1f7 02270000 05000000
log 7: 0x1f7 02270000 05000000 node:55 analog output:40-40
[ms]
tx 0x4b7 37004e22 0100412b
log 7: 0x4b7 37004e22 0100412b source node:55 digital output num:2 info
[ms]
tx 0x4b7 37004e60 0000412b
log 7: 0x4b7 37004e60 0000412b source node:55 digital output num:64 info
)T"},
    {"OwnInformationRepliesShortFormatOnly",
        [](Story& s) {
            // With only a short-format node present, output 40 (long form only) is reported but
            // never sent, and the request is answered only for output 3.
            s.node(9, false);
            s.pdo->setAnalogOutputSettings(3, OutputPdoSetting<double>(3));
            s.pdo->setAnalogOutputSettings(40, OutputPdoSetting<double>(40));
            s.analog(3, 2.0, UNIT_CELSIUS);
            s.analog(40, 5.0, UNIT_NONE);
            s.receive(pdo::buildMpdoRequest(OWN));
            s.milliseconds(30);
        },
        R"T([analog 3]
tx 0x237 00000000 14000000
log 7: 0x237 00000000 14000000 node:55 analog output:1-4
out a3 unit: 1 value: 2.000000
[analog 40]
out a40 unit: 0 value: 5.000000
[rx]
log 7: 0x4b7 b7014e01 01000000 addressed node:55 outputs requested 
[ms]
tx 0x4b7 37004e03 14004101
log 7: 0x4b7 37004e03 14004101 source node:55 analog output num:3 info
)T"},
    {"RepresentedNodes",
        [](Story& s) {
            // Values sent on behalf of nodes 20 and 21 carry those numbers in their identifiers,
            // such as 0x194 = 0x180 + 20. The entries for output 70 and node 63 produce no frame.
            s.node(5, false);
            s.node(6, true);
            s.represented({
                oxio::CoeIoValue(20, 1, true, IoValue(20.0, UNIT_CELSIUS), 0),
                oxio::CoeIoValue(20, 2, true, IoValue(5.0, UNIT_NONE), 0),
                oxio::CoeIoValue(20, 3, false, IoValue(1.0, UNIT_DIGITAL_43), 0),
                oxio::CoeIoValue(20, 9, false, IoValue(1.0, UNIT_DIGITAL_43), 0),
                oxio::CoeIoValue(20, 40, true, IoValue(-7.5, UNIT_CELSIUS), 0),
                oxio::CoeIoValue(21, 6, true, IoValue(1.0, UNIT_NONE), 0),
                oxio::CoeIoValue(20, 70, true, IoValue(1.0, UNIT_NONE), 0), // no such output
                oxio::CoeIoValue(63, 1, true, IoValue(1.0, UNIT_NONE), 0),  // no such node
            });
            // Setting a single value sends nothing by itself; output 64 of node 21 shows up later
            // in the 0x195 frame as 80 in its last byte.
            s.pdo->coeSetOutputValue(oxio::CoeIoValue(21, 64, false, IoValue(1.0, UNIT_DIGITAL_43), 0));
            s.failWhen(isGroupFrame);
            s.represented({oxio::CoeIoValue(21, 7, true, IoValue(2.0, UNIT_NONE), 0)});
            s.failWhen([](const can_msg& msg) { return (msg.msg_id & 0x7C0) == 0x180 || isLongFrame(msg); });
            s.represented({oxio::CoeIoValue(21, 1, false, IoValue(0.0, UNIT_DIGITAL_43), 0),
                oxio::CoeIoValue(21, 8, true, IoValue(3.0, UNIT_NONE), 0)});
            s.seconds(1);
            s.failWhen({});
            s.seconds(1);
            // Node 22 is not represented, so its request is only logged and gets no replies.
            s.receive(pdo::buildMpdoRequest(22)); // not represented
            s.receive(pdo::buildMpdoRequest(20));
            s.failWhen([](const can_msg& msg) { return (msg.msg_id & 0x7C0) == 0x480; });
            s.milliseconds(10);
            s.failWhen({});
            s.milliseconds(60);
        },
        R"T([coe]
tx 0x194 04010000 00000000
tx 0x1d4 02000100 c8000000
tx 0x214 c8000500 00000000
tx 0x1d4 02010000 05000000
tx 0x1d4 02270100 b5ffffff
tx 0x1d5 02050000 01000000
tx 0x295 00000100 00000000
log 7: 0x194 04010000 00000000 node:20 digital output:1-64 0x1d4 02000100 c8000000 node:20 analog output:1-1 0x214 c8000500 00000000 node:20 analog output:1-4 0x1d4 02010000 05000000 node:20 analog output:2-2 0x1d4 02270100 b5ffffff node:20 analog output:40-40 0x1d5 02050000 01000000 node:21 analog output:6-6 0x295 00000100 00000000 node:21 analog output:5-8
[coe]
tx 0x1d5 02060000 02000000
fail 0x295 00000100 02000000
log 7: 0x1d5 02060000 02000000 node:21 analog output:7-7
[coe]
fail 0x195 00000000 00000080
fail 0x1d5 02070000 03000000
[s]
fail 0x195 00000000 00000080
fail 0x1d5 02070000 03000000
[s]
tx 0x195 00000000 00000080
tx 0x1d5 02070000 03000000
tx 0x295 00000100 02000300
log 7: 0x195 00000000 00000080 node:21 digital output:1-64 0x1d5 02070000 03000000 node:21 analog output:8-8 0x295 00000100 02000300 node:21 analog output:5-8
[rx]
log 7: 0x496 96014e01 01000000 addressed node:22 outputs requested 
[rx]
log 7: 0x494 94014e01 01000000 addressed node:20 outputs requested 
[ms]
tx 0x1d4 02000100 c8000000
fail 0x494 14004e01 c8004101
log 7: 0x1d4 02000100 c8000000 node:20 analog output:1-1
[ms]
tx 0x1d4 02000100 c8000000
tx 0x494 14004e01 c8004101
log 7: 0x1d4 02000100 c8000000 node:20 analog output:1-1 0x494 14004e01 c8004101 source node:20 analog output num:1 info
[ms]
tx 0x1d4 02010000 05000000
tx 0x494 14004e02 05004100
log 7: 0x1d4 02010000 05000000 node:20 analog output:2-2 0x494 14004e02 05004100 source node:20 analog output num:2 info
[ms]
tx 0x1d4 02270100 b5ffffff
log 7: 0x1d4 02270100 b5ffffff node:20 analog output:40-40
[ms]
tx 0x494 14004e23 0100412b
log 7: 0x494 14004e23 0100412b source node:20 digital output num:3 info
[ms]
tx 0x494 14004e29 0100412b
log 7: 0x494 14004e29 0100412b source node:20 digital output num:9 info
)T"},
    {"ReceivedFrameDescriptions",
        [](Story& s) {
            // Frames from other nodes are only described in the log. The last four frames leave no
            // section at all.
            s.node(7, true);
            s.receive(pdo::buildShortGroup(5, 7, {1, 2, 3, 4}));
            s.receive(pdo::buildLong(7, 64, -5, 1));
            s.receive(pdo::buildUnits(5, 16, {1, 2, 3, 4, 5, 6}));
            s.receive(pdo::buildDigital(7, 0x8000000000000001ull));
            s.receive(pdo::buildMpdoInfo(5, 32, 215, 1));
            s.receive(pdo::buildMpdoInfo(5, 96, 1, 43));
            s.receive(pdo::buildMpdoInfo(5, 97, 1, 43)); // out of range, still described
            s.receive(pdo::buildMpdoRequest(9));
            s.receive(can_msg(8, 0x485, 0x01F44F05, 0)); // another MPDO index
            s.receive(can_msg(7, 0x205, 0, 0));          // short frame
            s.receive(pdo::buildShortGroup(0, 0, {1, 2, 3, 4}));
            s.receive(pdo::buildShortGroup(63, 0, {1, 2, 3, 4}));
        },
        R"T([rx]
log 7: 0x3c5 01000200 03000400 node:5 analog output:29-32
[rx]
log 7: 0x1c7 023f0100 fbffffff node:7 analog output:64-64
[rx]
log 7: 0x1c5 01100102 03040506 node:5 pdo units mapping num:16
[rx]
log 7: 0x187 01000000 00000080 node:7 digital output:1-64
[rx]
log 7: 0x485 05004e20 d7004101 source node:5 analog output num:32 info
[rx]
log 7: 0x485 05004e60 0100412b source node:5 digital output num:64 info
[rx]
log 7: 0x485 05004e61 0100412b source node:5 digital output num:65 info
[rx]
log 7: 0x489 89014e01 01000000 addressed node:9 outputs requested 
)T"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Stories, PdoIoTranscript, ::testing::ValuesIn(CASES),
    [](const ::testing::TestParamInfo<TranscriptCase>& info) { return std::string(info.param.name); });

} // namespace
