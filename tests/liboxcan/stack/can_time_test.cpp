/*
 * Tests the CAN time service. Received six-byte time frames decode to a UTC timestamp with
 * microseconds and a daylight flag. Node 1, once the system time is valid, sends the local
 * wall-clock time every sixty seconds. Bytes 0 to 3 hold the milliseconds of the day, with the top
 * bit as the daylight flag, and the following bytes hold the day count since 1984. FixedTimeZone
 * pins TZ for tests whose expected frames depend on the local zone.
 */
#include "liboxcan/stack/can_time.h"
#include "support/can_test_interface.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using oxtest::RecordingCanCallback;
using oxtest::TestCanInterface;

// Runs with a fixed local time zone and puts the previous one back.
class FixedTimeZone {
public:
    // Remembers the current TZ, or that none was set, before replacing it. tzset makes the C
    // library re-read TZ; without it the time functions would keep the old zone.
    explicit FixedTimeZone(const char* zone)
    {
        const char* old = getenv("TZ");
        m_hadOld = old != nullptr;
        if (m_hadOld) {
            m_old = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores or removes TZ, then calls tzset again so later tests see the original zone.
    ~FixedTimeZone()
    {
        if (m_hadOld) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_hadOld = false;
    std::string m_old;
};

class CanTimeTest : public ::testing::Test {
protected:
    void start(unsigned int node)
    {
        // Builds a fresh callback and interface on each call, so a test can restart as another
        // node with no state left from the first.
        callback = std::make_shared<RecordingCanCallback>();
        can = std::make_unique<TestCanInterface>(callback);
        ASSERT_TRUE(can->setup(CanSettings(oxio::DeviceCode::RVK, "RVK", node, CAN_BUS_RATE_50K)));
    }
    std::vector<can_msg> timeFrames() const
    {
        std::vector<can_msg> frames;
        for (const can_msg& msg : can->sent) {
            // Keeps only frames on the time identifier and leaves the others aside.
            if (msg.msg_id == CanTime::FUNCTION_CODE) {
                frames.push_back(msg);
            }
        }
        return frames;
    }

    std::shared_ptr<RecordingCanCallback> callback;
    std::unique_ptr<TestCanInterface> can;
};

TEST_F(CanTimeTest, ReceivedFramesDecodeAsUtc)
{
    start(55);
    struct Case {
        uint32_t bytes0to3;
        uint32_t days;
        int64_t seconds;
        int64_t micros;
        bool dst;
    };
    // Milliseconds split into whole seconds and a remainder in microseconds: 5250 gives 5 s and
    // 250000 µs, and 86399999 gives 86399 s and 999000 µs.
    const Case cases[] = {
        {5000u | 0x80000000u, 14610, 1704067205, 0, true}, // 2024-01-01 00:00:05
        {5250u, 14610, 1704067205, 250000, false},
        {0, 0, 441763200, 0, false},                      // 1984-01-01 00:00:00
        {86399999u, 1, 441763200 + 86400 + 86399, 999000, false},
        // Past 2038-01-19 03:14:07, the end of a 32-bit time_t: 2038-01-20 00:00:01
        {1000u, 19743, 2147558401, 0, false},
        {0, 0xFFFFu, 441763200 + int64_t{65535} * 86400, 0, false}, // 2163-06-06, the last day
    };
    for (const Case& c : cases) {
        can->receive(can_msg(6, 0x100, c.bytes0to3, c.days));
    }
    // Each received frame produces exactly one time callback.
    ASSERT_EQ(callback->times.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(callback->times[i].time.timestamp, cases[i].seconds) << i;
        EXPECT_EQ(callback->times[i].time.microseconds, cases[i].micros) << i;
        EXPECT_EQ(callback->times[i].time.dst, cases[i].dst) << i;
    }
}

TEST_F(CanTimeTest, TimeMasterSendsTheLocalTimeEveryMinute)
{
    FixedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    start(1);
    // 2024-07-15 10:20:30 UTC = 12:20:30 CEST
    can->canTime()->setWallClock([] { return time_t{1721038830}; });
    can->systemTimeValidEvent(true);

    // After 59 seconds nothing has been sent; the 60th second sends the first frame.
    can->seconds(59);
    EXPECT_TRUE(timeFrames().empty());
    can->seconds(1);
    ASSERT_EQ(timeFrames().size(), 1u);
    can_msg frame = timeFrames()[0];
    EXPECT_EQ(frame.frame, 6);
    // Local time 12:20:30 is 44430 s, or 44430000 ms, with the daylight bit set because the zone
    // is on summer time.
    EXPECT_EQ(frame.data_a, ((12u * 3600 + 20 * 60 + 30) * 1000) | 0x80000000u);
    EXPECT_EQ(frame.data_b, 14806u); // days from 1984-01-01 to 2024-07-15
    can->seconds(60);
    EXPECT_EQ(timeFrames().size(), 2u);
}

TEST_F(CanTimeTest, WinterTimeHasNoDaylightBitAndTheLocalDate)
{
    FixedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    start(1);
    // 2023-12-31 23:30:00 UTC = 2024-01-01 00:30:00 CET
    can->canTime()->setWallClock([] { return time_t{1704065400}; });
    can->systemTimeValidEvent(true);
    can->seconds(60);
    ASSERT_EQ(timeFrames().size(), 1u);
    // In winter time, half past midnight is 1800000 ms with no daylight bit, and the day count
    // follows the local date, one day later than UTC.
    EXPECT_EQ(timeFrames()[0].data_a, 30u * 60 * 1000);
    EXPECT_EQ(timeFrames()[0].data_b, 14610u);
}

TEST_F(CanTimeTest, OnlyNodeOneWithAValidTimeSends)
{
    // Node 2 never sends, even with a valid time.
    start(2);
    can->systemTimeValidEvent(true);
    can->seconds(180);
    EXPECT_TRUE(timeFrames().empty());

    start(1);
    can->seconds(180); // system time not valid
    EXPECT_TRUE(timeFrames().empty());
    can->systemTimeValidEvent(true);
    can->seconds(60);
    EXPECT_EQ(timeFrames().size(), 1u);
}

TEST(CanTimeDays, CalendarArithmetic)
{
    EXPECT_EQ(CanTime::daysSince1984(1984, 1, 1), 0);
    EXPECT_EQ(CanTime::daysSince1984(2024, 1, 1), 14610);
    // January's 31 days plus February's 29 in the leap year 1984 give 60.
    EXPECT_EQ(CanTime::daysSince1984(1984, 3, 1), 60); // leap year
}

} // namespace
