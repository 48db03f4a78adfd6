/*
 * Tests how the configuration root and its service subdirectory are set. setConfigPath gives both
 * a trailing slash, adding one only when it is missing, and an empty path restores the built-in
 * default. OX_CONFIG_PATH is read when the library loads, so the test checks it in a child process
 * that reruns this test binary.
 */
#include "liboxio/mqtt/config_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

TEST(ConfigPaths, DefaultsAndOverride)
{
    // Saved so the last step puts back whatever root the process started with, any environment
    // override included, for the tests that run after.
    const std::string atLoad = oxio::config::DEFAULT_CONFIG_PATH;
    // The built-in default holds only when no override was set at load.
    if (std::getenv(oxio::config::CONFIG_PATH_ENV) == nullptr) {
        EXPECT_EQ(oxio::config::DEFAULT_CONFIG_PATH, "/mnt/data/config/");
        EXPECT_EQ(oxio::config::DEFAULT_SERVICE_CONFIG_PATH, "/mnt/data/config/service/");
    }

    oxio::config::setConfigPath("/tmp/cfg");
    EXPECT_EQ(oxio::config::DEFAULT_CONFIG_PATH, "/tmp/cfg/");
    EXPECT_EQ(oxio::config::DEFAULT_SERVICE_CONFIG_PATH, "/tmp/cfg/service/");
    oxio::config::setConfigPath("/tmp/other/");
    EXPECT_EQ(oxio::config::DEFAULT_SERVICE_CONFIG_PATH, "/tmp/other/service/");
    // Empty falls back to the built-in default, not to the root set just before.
    oxio::config::setConfigPath("");
    EXPECT_EQ(oxio::config::DEFAULT_CONFIG_PATH, "/mnt/data/config/");
    EXPECT_EQ(oxio::config::DEFAULT_SERVICE_CONFIG_PATH, "/mnt/data/config/service/");
    oxio::config::setConfigPath(atLoad);
}

// The environment variable is read when the library is loaded: a child process started with
// it sees the moved paths.
TEST(ConfigPaths, EnvironmentVariableMovesThePathsAtLoad)
{
    // OX_CONFIG_PATHS_CHILD marks the rerun, whose exit status reaches the parent through
    // std::system.
    if (std::getenv("OX_CONFIG_PATHS_CHILD") != nullptr) {
        // Runs inside the child started below.
        std::exit(oxio::config::DEFAULT_SERVICE_CONFIG_PATH == "/tmp/from-env/service/" ? 0 : 1);
    }
    char self[4096] = {};
    // readlink writes no terminator, so one byte is kept free and the zero-filled buffer ends the
    // string.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The filter makes the child run only this test, so it reaches the branch above at once.
    const std::string command = std::string("OX_CONFIG_PATHS_CHILD=1 OX_CONFIG_PATH=/tmp/from-env '") + self +
        "' --gtest_filter=ConfigPaths.EnvironmentVariableMovesThePathsAtLoad >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
