/*
 * Checks the Log front end: the print functions format their text and pass it, with a priority and
 * facility, to whichever sink is installed. The stdout sink writes the text as it is and flushes
 * it, and setLogNone drops every line. printOnce prints only when the format pointer differs from
 * the one stored in the caller's slot. Each test installs its sink through a capture or recorder
 * helper, and the fixture puts the stdout sink back afterwards so that a replaced sink never
 * carries over into the next test.
 */
#include "liboxio/runtime/log.h"
#include "support/capture_output.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using oxio::Log;

namespace {

class LogTest : public ::testing::Test {
protected:
    // Restores the stdout sink after every test, because setLogNone and the direct assignment to
    // m_printFunction below leave a global sink installed.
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
    // The stdout sink adds no prefix and no newline of its own, so the two calls join into exactly
    // this text.
    EXPECT_EQ(out.text(false), "value 42 of xdebug 7\n");
}

TEST_F(LogTest, SetLogNoneDropsEverythingUntilStdoutIsRestored)
{
    oxtest::CaptureOutput out;
    Log::setLogNone();
    Log::printOxSystemLog(0, "dropped\n");
    Log::printOxUserLog(3, "dropped too\n");
    const char* slot = nullptr;
    // A fresh null slot would make printOnce print under a normal sink, so dropping it here shows
    // that the none sink also covers printOnce.
    Log::printOnce(3, Log::FACILITY_SYSTEM, &slot, "dropped once\n");
    EXPECT_EQ(out.text(), "");
    Log::setLogStdout();
    Log::printOxSystemLog(6, "back\n");
    EXPECT_EQ(out.text(), "back\n");
}

TEST_F(LogTest, FacilitiesReachTheSink)
{
    oxtest::LogRecorder log;
    Log::printOxUserLog(5, "user %d\n", 1);
    Log::printOxSystemLog(3, "system %d\n", 2);
    const auto& lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // 133 is 5 ORed with 128 and 27 is 3 ORed with 24, so the user and the system print functions
    // each pass their own facility alongside the priority.
    EXPECT_EQ(lines[0].priority | lines[0].facility, 133);
    EXPECT_EQ(lines[0].text, "user 1\n");
    EXPECT_EQ(lines[1].priority | lines[1].facility, 27);
    EXPECT_EQ(lines[1].text, "system 2\n");
}

TEST_F(LogTest, PrintOnceFollowsFormatPointerIdentity)
{
    oxtest::LogRecorder log;
    static const char up[] = "link up\n";
    static const char down[] = "link down\n";
    static const char upAgain[] = "link up\n"; // same text, different object

    Log::printOnce(5, Log::FACILITY_SYSTEM, nullptr, up);
    EXPECT_TRUE(log.lines().empty()) << "a null slot prints nothing";

    const char* slot = nullptr;
    // The slot keeps the last printed format pointer. The repeat of up is skipped, while down and
    // then up print because the pointer changed. upAgain prints once even though its text equals
    // up's, because only the address is compared.
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, up);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, up);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, down);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, up);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, upAgain);
    Log::printOnce(5, Log::FACILITY_SYSTEM, &slot, upAgain);

    EXPECT_EQ(log.texts(), (std::vector<std::string>{"link up\n", "link down\n", "link up\n", "link up\n"}));
    EXPECT_EQ(slot, upAgain);
}

TEST_F(LogTest, StdoutSinkIgnoresPriority)
{
    oxtest::CaptureOutput out;
    // Priorities 7, 3 and 0 all come through, so the stdout sink applies no threshold.
    Log::printOxSystemLog(7, "a\n");
    Log::printOxSystemLog(3, "b\n");
    Log::printOxSystemLog(0, "c\n");
    EXPECT_EQ(out.text(), "a\nb\nc\n");
}

namespace {

std::atomic<int> g_countedLines{0};

// Ignores every argument and only counts calls; the counter is atomic because the logger thread
// calls this while the main thread reads it.
void countingSink(int, int, const char*, va_list*)
{
    ++g_countedLines;
}

} // namespace

TEST_F(LogTest, SinkChangesWhileAnotherThreadLogs)
{
    // A loop thread logs while the program (or a test) installs another sink: the change
    // must be seen whole, and every line reaches one of the sinks or none.
    Log::m_printFunction = &countingSink;
    std::atomic<bool> stop{false};
    std::thread logger([&stop]() {
        for (int i = 0; !stop; ++i) {
            Log::printOxSystemLog(7, "line %i\n", i);
        }
    });
    // Each round installs the dropping sink and then the counting one again, so the logger thread
    // keeps seeing the pointer change; every line goes to one whole sink or is dropped.
    for (int i = 0; i < 1000; ++i) {
        Log::setLogNone();
        Log::m_printFunction = &countingSink;
    }
    stop = true;
    logger.join();
    // Once the logger is joined, only the counting sink is installed, so one more print must raise
    // the count by exactly one.
    const int before = g_countedLines.load();
    Log::printOxSystemLog(7, "last\n");
    EXPECT_EQ(g_countedLines.load(), before + 1);
}
