/*
 * Checks the readers of per-device values, each kept as a one-line file in a directory named by an
 * environment variable. The tests cover which directory is used, how the first line is cut out of
 * a file, and what is logged when a file is missing or empty. The fixture points that variable at
 * a fresh temporary directory before each test, removes it afterwards, and collects every log line
 * through m_lines.
 */
#include "liboxio/device/controller_data.h"

#include "liboxio/runtime/log.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using LogLine = oxtest::LogRecorder::Line;

class ControllerData : public ::testing::Test {
protected:
    void SetUp() override { setenv(oxio::CONTROLLER_DATA_PATH_ENV, m_dir.path().c_str(), 1); }
    void TearDown() override { unsetenv(oxio::CONTROLLER_DATA_PATH_ENV); }

    oxtest::TempDir m_dir;
    oxtest::LogRecorder m_log;
    // A reference into the recorder's own vector, so it also shows lines logged after the fixture
    // was built.
    const std::vector<LogLine>& m_lines = m_log.lines();
};

} // namespace

TEST_F(ControllerData, DefaultDirectory)
{
    unsetenv(oxio::CONTROLLER_DATA_PATH_ENV);
    // Without the variable the default directory is used, and a value without a trailing slash
    // gets one appended.
    EXPECT_EQ(oxio::controllerDataPath(), "/mnt/data/device/");
    setenv(oxio::CONTROLLER_DATA_PATH_ENV, "/x/y", 1);
    EXPECT_EQ(oxio::controllerDataPath(), "/x/y/");
}

TEST_F(ControllerData, FirstLineAndCarriageReturn)
{
    m_dir.write("serial_number", "SN-0042\r\nsecond\n");
    m_dir.write("mac_address", "00:11:22:33:44:55\r\n");
    // Two carriage returns before the newline show how many the hotspot password reader strips.
    m_dir.write("hotspot_password", "pa ss\r\r\nrest");
    m_dir.write("other", "value");

    // The serial number and MAC address readers keep the carriage return.
    EXPECT_EQ(oxio::cdGetSerialNumber(), "SN-0042\r");
    EXPECT_EQ(oxio::cdGetMacAddress(), "00:11:22:33:44:55\r");
    // _cdGet removes only one.
    EXPECT_EQ(oxio::cdGetHotspotPassword(), "pa ss\r");
    EXPECT_EQ(oxio::_cdGet("serial_number"), "SN-0042");
    EXPECT_EQ(oxio::_cdGet("other"), "value");
    EXPECT_TRUE(m_lines.empty());
}

// An empty file counts as missing: "mac_address" exists but logs the same line as the absent
// files, once per call, each at priority 0 under the system facility.
TEST_F(ControllerData, MissingOrEmptyFilesAreLoggedOncePerCall)
{
    m_dir.write("mac_address", "");
    EXPECT_EQ(oxio::cdGetSerialNumber(), "");
    EXPECT_EQ(oxio::cdGetMacAddress(), "");
    EXPECT_EQ(oxio::cdGetHotspotPassword(), "");
    EXPECT_EQ(oxio::_cdGet("nothing"), "");
    ASSERT_EQ(m_lines.size(), 4u);
    EXPECT_EQ(m_lines[0].text, "error in controller data: serial_number not existing\n");
    EXPECT_EQ(m_lines[1].text, "error in controller data: mac_address not existing\n");
    EXPECT_EQ(m_lines[2].text, "error in controller data: hotspot_password not existing\n");
    EXPECT_EQ(m_lines[3].text, "error in controller data: nothing not existing\n");
    for (const LogLine& line : m_lines) {
        EXPECT_EQ(line.priority, 0);
        EXPECT_EQ(line.facility, oxio::Log::FACILITY_SYSTEM);
    }
}

TEST_F(ControllerData, EmptyFirstLineIsAValue)
{
    // The leading newline makes the first line empty, which is returned as the value without a log
    // line, unlike an empty file.
    m_dir.write("serial_number", "\nSN\n");
    EXPECT_EQ(oxio::cdGetSerialNumber(), "");
    EXPECT_TRUE(m_lines.empty());
}
