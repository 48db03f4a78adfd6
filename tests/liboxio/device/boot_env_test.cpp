// The one libubootenv wrapper, on an environment kept in a file: values and their forms,
// and the step and code of each failure for callers that word their own log lines.
#include "liboxio/device/boot_env.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"
#include "support/uboot_env_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

using Step = oxio::BootEnv::Step;

// Goes through every typed reader on one environment file built with five variables, and ends with
// a write that is checked in the file itself rather than through the wrapper.
TEST(BootEnv, ReadsTypedValuesAndWrites)
{
    // "count" holds "42x" on purpose: the expectations show getInteger takes the leading digits as
    // 42, while "text" in "word" fails as a whole.
    oxtest::UBootEnvFile file({{"flag", "1"}, {"off", "false"}, {"odd", "maybe"}, {"count", "42x"}, {"word", "text"}});
    ASSERT_TRUE(file.ok());
    oxtest::LogRecorder log;
    oxio::BootEnv env;
    ASSERT_TRUE(env.init(file.configPath()));

    std::optional<std::string> text;
    EXPECT_TRUE(env.getString("word", text));
    EXPECT_EQ(text, "text");
    // A missing variable is not a failure: the call returns true and leaves the optional empty, so
    // callers tell absent from unreadable by the return value.
    EXPECT_TRUE(env.getString("absent", text));
    EXPECT_FALSE(text);

    std::optional<bool> flag;
    EXPECT_TRUE(env.getBool("flag", flag));
    EXPECT_EQ(flag, true);
    EXPECT_TRUE(env.getBool("off", flag));
    EXPECT_EQ(flag, false);
    // "1" and "false" pass, but "maybe" makes getBool return false and log the line checked below.
    EXPECT_FALSE(env.getBool("odd", flag));
    EXPECT_TRUE(log.contains("error failed to format bool from uboot environment\n")) << log.all();

    std::optional<int> count;
    EXPECT_TRUE(env.getInteger("count", count));
    EXPECT_EQ(count, 42);
    EXPECT_FALSE(env.getInteger("word", count));

    // Reading the other variable back shows that the write keeps the rest of the environment.
    EXPECT_TRUE(env.setString("word", "new"));
    EXPECT_EQ(file.read("word"), "new");
    EXPECT_EQ(file.read("flag"), "1");
}

// Mixes the lower-level load, read and write, which return the failing Step and fill code without
// logging, with init, getString and setString, which log that code.
TEST(BootEnv, FailuresTellTheirStep)
{
    oxtest::TempDir dir;
    oxtest::LogRecorder log;
    int code = 0;
    std::optional<std::string> value;

    oxio::BootEnv unloaded;
    // Without a loaded configuration both accesses stop at Step::Open.
    EXPECT_EQ(unloaded.read("x", value, code), Step::Open);
    EXPECT_EQ(unloaded.write("x", "y", code), Step::Open);

    oxio::BootEnv missing;
    // A missing configuration file fails at Step::ReadConfig with a negative code, and init logs
    // that same code next to the path.
    EXPECT_EQ(missing.load(dir.file("no-such.config"), code), Step::ReadConfig);
    EXPECT_LT(code, 0);
    EXPECT_FALSE(missing.init(dir.file("no-such.config")));
    EXPECT_TRUE(log.contains("error failed to read uboot config " + dir.file("no-such.config") + " (" +
        std::to_string(code) + ")\n"))
        << log.all();

    // A blank device: the configuration is fine, the environment cannot be opened.
    const std::string image = dir.write("blank.bin", "");
    // 0x4000 matches the size named in the configuration line written below, so loading that
    // configuration succeeds with Step::None.
    ASSERT_EQ(truncate(image.c_str(), 0x4000), 0);
    oxio::BootEnv blank;
    ASSERT_EQ(blank.load(dir.write("fw_env.config", image + " 0x0 0x4000\n"), code), Step::None);
    EXPECT_EQ(blank.read("x", value, code), Step::Open);
    EXPECT_LT(code, 0);
    // Again: a failed open must not leave the environment locked for the next access.
    EXPECT_FALSE(blank.getString("x", value));
    EXPECT_FALSE(blank.setString("x", "y"));
    EXPECT_TRUE(log.contains("error failed to open uboot environment (" + std::to_string(code) + ")\n")) << log.all();
}

// Only a non-empty value replaces the default; both the empty and the unset variable give
// /etc/fw_env.config.
TEST(BootEnv, ConfigFileFromEnvironment)
{
    setenv(oxio::BootEnv::CONFIG_FILE_ENV, "/some/where/fw_env.config", 1);
    EXPECT_EQ(oxio::BootEnv::configFileFromEnvironment(), "/some/where/fw_env.config");
    setenv(oxio::BootEnv::CONFIG_FILE_ENV, "", 1);
    EXPECT_EQ(oxio::BootEnv::configFileFromEnvironment(), "/etc/fw_env.config");
    unsetenv(oxio::BootEnv::CONFIG_FILE_ENV);
    EXPECT_EQ(oxio::BootEnv::configFileFromEnvironment(), "/etc/fw_env.config");
}

} // namespace
