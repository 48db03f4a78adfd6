#include "liboxio/runtime/log.h"
#include "support/capture_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using oxio::Log;

namespace {

struct Recorded {
    int priority;
    int facility;
    std::string text;
};
std::vector<Recorded> g_recorded;

void recordingSink(int priority, int facility, const char* format, va_list* args)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), format, *args);
    g_recorded.push_back({priority, facility, buf});
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { g_recorded.clear(); }
    void TearDown() override { Log::setLogStdout(); }
};

} // namespace

TEST_F(LogTest, StdoutSinkWritesExactTextAndFlushes)
{
    oxtest::CaptureOutput out;
    Log::printOxSystemLog(3, "value %i of %s", 42, "x");
    // Read without flushing stdio ourselves: the sink must have flushed.
    EXPECT_EQ(out.text(false), "value 42 of x");
    Log::print(7, Log::FACILITY_USER, "debug %u\n", 7u);
    EXPECT_EQ(out.text(false), "value 42 of xdebug 7\n");
}

TEST_F(LogTest, SetLogNoneDropsEverythingUntilStdoutIsRestored)
{
    oxtest::CaptureOutput out;
    Log::setLogNone();
    Log::printOxSystemLog(0, "dropped\n");
    Log::printOxUserLog(3, "dropped too\n");
    const char* slot = nullptr;
    Log::printOnce(3, Log::FACILITY_SYSTEM, &slot, "dropped once\n");
    EXPECT_EQ(out.text(), "");
    Log::setLogStdout();
    Log::printOxSystemLog(6, "back\n");
    EXPECT_EQ(out.text(), "back\n");
}

TEST_F(LogTest, FacilitiesReachTheSink)
{
    Log::m_printFunction = &recordingSink;
    Log::printOxUserLog(5, "user %d\n", 1);
    Log::printOxSystemLog(3, "system %d\n", 2);
    ASSERT_EQ(g_recorded.size(), 2u);
    EXPECT_EQ(g_recorded[0].priority | g_recorded[0].facility, 133);
    EXPECT_EQ(g_recorded[0].text, "user 1\n");
    EXPECT_EQ(g_recorded[1].priority | g_recorded[1].facility, 27);
    EXPECT_EQ(g_recorded[1].text, "system 2\n");
}

TEST_F(LogTest, PrintOnceFollowsFormatPointerIdentity)
{
    Log::m_printFunction = &recordingSink;
    static const char up[] = "link up\n";
    static const char down[] = "link down\n";
    static const char upAgain[] = "link up\n"; // same text, different object

    Log::printOnce(5, Log::FACILITY_SYSTEM, nullptr, up);
    EXPECT_TRUE(g_recorded.empty()) << "a null slot prints nothing";

    const char* slot = nullptr;
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, up);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, up);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, down);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, up);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, upAgain);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, upAgain);

    std::vector<std::string> texts;
    for (const auto& r : g_recorded) {
        texts.push_back(r.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"link up\n", "link down\n", "link up\n", "link up\n"}));
    EXPECT_EQ(slot, upAgain);
}

TEST_F(LogTest, StdoutSinkIgnoresPriority)
{
    oxtest::CaptureOutput out;
    Log::printOxSystemLog(7, "a\n");
    Log::printOxSystemLog(3, "b\n");
    Log::printOxSystemLog(0, "c\n");
    EXPECT_EQ(out.text(), "a\nb\nc\n");
}
