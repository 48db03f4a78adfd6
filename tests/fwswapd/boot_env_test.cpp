/*
 * Tests UBootEnv against a temporary U-Boot environment from oxtest::UBootEnvFile. It checks that
 * reading and writing leave the other variables alone, that failures are logged and reported as
 * false, and that the configuration path comes from the argument, then the environment variable,
 * then the default.
 */
#include "fwswapd/boot_env.h"

#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/uboot_env_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(UBootEnv, ReadsWritesAndKeepsOtherVariables)
{
    oxtest::UBootEnvFile file({{"VALIDATED_IMAGE", "true"}, {"rauc_slot", "B"}});
    ASSERT_TRUE(file.ok());
    UBootEnv env(file.configPath());

    std::string value;
    ASSERT_TRUE(env.getBootEnv("rauc_slot", value));
    EXPECT_EQ(value, "B");

    ASSERT_TRUE(env.setBootEnv("VALIDATED_IMAGE", "false"));
    ASSERT_TRUE(env.setBootEnv("button_system_update", "false"));
    EXPECT_EQ(file.read("VALIDATED_IMAGE"), "false");
    EXPECT_EQ(file.read("button_system_update"), "false");
    EXPECT_EQ(file.read("rauc_slot"), "B");
}

TEST(UBootEnv, FailuresAreLoggedAndReported)
{
    oxtest::UBootEnvFile file;
    ASSERT_TRUE(file.ok());
    oxtest::LogRecorder log;

    std::string value = "untouched";
    UBootEnv env(file.configPath());
    EXPECT_FALSE(env.getBootEnv("VALIDATED_IMAGE", value));
    // A failed read leaves the output string as it was.
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(log.contains("Failed to get environment variable: VALIDATED_IMAGE\n")) << log.all();

    oxtest::TempDir dir;
    UBootEnv missing(dir.file("no-such.config"));
    EXPECT_FALSE(missing.getBootEnv("rauc_slot", value));
    EXPECT_FALSE(missing.setBootEnv("rauc_slot", "A"));
    // A missing configuration file is logged once for the get and once for the set.
    EXPECT_EQ(log.count("Failed to read U-Boot config: "), 2u) << log.all();

    // A configuration naming a file that does not exist.
    const std::string config = dir.write("fw_env.config", dir.file("absent.bin") + " 0x0 0x4000\n");
    UBootEnv absent(config);
    EXPECT_FALSE(absent.getBootEnv("rauc_slot", value));
    // The count also includes the two earlier failures, so at least one more must come from the
    // config that names an absent file.
    EXPECT_GE(log.count("Failed to"), 3u) << log.all();
}

TEST(UBootEnv, ConfigPathFromEnvironment)
{
    // The variable is unset again so later tests see the default path.
    setenv(UBootEnv::CONFIG_PATH_ENV, "/some/where/fw_env.config", 1);
    EXPECT_EQ(UBootEnv().configPath(), "/some/where/fw_env.config");
    unsetenv(UBootEnv::CONFIG_PATH_ENV);
    EXPECT_EQ(UBootEnv().configPath(), UBootEnv::DEFAULT_CONFIG_PATH);
    // An explicit path is taken as it stands.
    EXPECT_EQ(UBootEnv("/x").configPath(), "/x");
}

} // namespace
