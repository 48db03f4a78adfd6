// The send rules of an output, without a bus: change beyond the threshold, blocking time,
// interval.
#include "liboxcan/stack/output_pdo.h"
#include "support/io_value_print.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct Sent {
    unsigned int second;
    double value;
    bool operator==(const Sent&) const = default;
};

void PrintTo(const Sent& sent, std::ostream* os)
{
    *os << "{" << sent.second << " s: " << sent.value << "}";
}

// Plays what the service does with one analog output: a value arriving at a second is sent
// at once when due; every second the counters run and may make it due.
std::vector<Sent> play(OutputPdo<double> rule, const std::map<unsigned int, double>& arrivals, unsigned int seconds)
{
    std::vector<Sent> sent;
    auto sendNow = [&](unsigned int second) {
        sent.push_back({second, std::get<double>(rule.current.value)});
        rule.markSent();
    };
    for (unsigned int second = 0; second <= seconds; ++second) {
        if (second > 0 && rule.secondElapsed(true)) {
            sendNow(second);
        }
        auto arrival = arrivals.find(second);
        if (arrival != arrivals.end()) {
            rule.current = IoValue(arrival->second, UNIT_CELSIUS);
            rule.hasData = true;
            if (rule.due(true)) {
                sendNow(second);
            }
        }
    }
    return sent;
}

struct TimelineCase {
    const char* name;
    std::map<unsigned int, double> arrivals;
    std::vector<Sent> expected;
};

// Default settings: threshold 3.0, blocking time 10 s, interval 300 s. The interval counter
// reaches 0 at the 300th second and the repeat goes out at the next one.
const TimelineCase TIMELINES[] = {
    {"FirstValueAtOnceSmallChangeWaitsForTheInterval", {{0, 20.0}, {1, 21.0}}, {{0, 20.0}, {301, 21.0}, {602, 21.0}}},
    {"BigChangeDuringBlockingGoesOutWhenItEnds", {{0, 20.0}, {5, 24.0}}, {{0, 20.0}, {10, 24.0}, {311, 24.0}, {612, 24.0}}},
    {"BigChangeAfterBlockingGoesOutAtOnce", {{0, 20.0}, {15, 24.0}}, {{0, 20.0}, {15, 24.0}, {316, 24.0}, {617, 24.0}}},
    {"HeldChangeIsComparedWhenBlockingEnds", {{0, 20.0}, {5, 24.0}, {8, 20.5}}, {{0, 20.0}, {301, 20.5}, {602, 20.5}}},
    {"ChangeOfExactlyTheThresholdIsNotSent", {{0, 20.0}, {50, 23.0}}, {{0, 20.0}, {301, 23.0}, {602, 23.0}}},
};

void PrintTo(const TimelineCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputPdoTimeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(OutputPdoTimeline, SendsAtTheExpectedSeconds)
{
    EXPECT_EQ(play(OutputPdo<double>(1), GetParam().arrivals, 650), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, OutputPdoTimeline, ::testing::ValuesIn(TIMELINES),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputPdo, NothingIsDueWithoutAValidValue)
{
    OutputPdo<double> rule(1);
    rule.current = IoValue(20.0, UNIT_CELSIUS);
    EXPECT_FALSE(rule.due(false));
    rule.intervalLeft = 0;
    EXPECT_FALSE(rule.secondElapsed(false));
    EXPECT_TRUE(rule.secondElapsed(true));
}

TEST(OutputPdo, DigitalOutputsAreBlockedOnlyWhenTheyChanged)
{
    OutputPdo<bool> rule(3);
    rule.current = IoValue(1.0, UNIT_DIGITAL_43);
    rule.hasData = true;
    ASSERT_TRUE(rule.due(true));
    rule.markSent();
    EXPECT_EQ(rule.blockingLeft, 10);
    EXPECT_EQ(rule.intervalLeft, 300);

    rule.blockingLeft = 0;
    rule.intervalLeft = 7;
    rule.markSent(); // sent again along with another output, unchanged
    EXPECT_EQ(rule.blockingLeft, 0);
    EXPECT_EQ(rule.intervalLeft, 300);

    rule.current = IoValue(0.0, UNIT_DIGITAL_43);
    EXPECT_TRUE(rule.due(true));
    rule.transmissionChangeCond = false; // send on change switched off: only the interval sends
    EXPECT_FALSE(rule.due(true));
}

TEST(OutputPdo, NewSettingsShortenRunningCountersAndRecheckTheThreshold)
{
    OutputPdo<double> rule(2);
    rule.current = IoValue(20.0, UNIT_CELSIUS);
    rule.hasData = true;
    rule.markSent();
    ASSERT_EQ(rule.blockingLeft, 10);

    OutputPdoSetting<double> shorter(40); // the channel number stays the rule's own
    shorter.blockingTime = 4;
    shorter.interval = 60;
    shorter.transmissionChangeCond = 0.5;
    rule.applySettings(shorter, true);
    EXPECT_EQ(rule.numb, 2);
    EXPECT_EQ(rule.blockingLeft, 4);
    EXPECT_EQ(rule.intervalLeft, 60);

    // Unblocked and sent before: checked again one second later with the new threshold.
    rule.blockingLeft = 0;
    rule.current = IoValue(21.0, UNIT_CELSIUS);
    rule.applySettings(shorter, true);
    EXPECT_EQ(rule.blockingLeft, 1);
    EXPECT_TRUE(rule.secondElapsed(true));
}

TEST(OutputPdo, ValueThatArrivedBeforeTheSettingsGoesOutAtTheNextSecond)
{
    OutputPdo<double> rule(2);
    rule.current = IoValue(20.0, UNIT_CELSIUS);
    rule.hasData = true;
    rule.applySettings(OutputPdoSetting<double>(2), true);
    EXPECT_TRUE(rule.secondElapsed(true));
}

} // namespace
