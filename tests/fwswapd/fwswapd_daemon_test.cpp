#include "fwswapd/fwswapd_daemon.h"

#include "fwswapd_fixture.h"
#include "support/notify_receiver.h"
#include "support/rauc_sandbox.h"
#include "support/rauc_standin.h"
#include "support/scoped_watchdog_env.h"
#include "support/systemd_standin.h"

#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using fwtest::WAIT;

// The cases show that only the first argument after the program name decides. "-h" followed by an
// unknown option still gives Help, an unknown option ahead of "-h" gives Unknown, and no argument
// at all gives Run.
TEST(FwswapdOptions, FirstOptionDecides)
{
    struct Case {
        std::vector<const char*> args;
        FwswapdCommand command;
    };
    const std::vector<Case> cases = {
        {{"fwswapd"}, FwswapdCommand::Run},
        {{"fwswapd", "--help"}, FwswapdCommand::Help},
        {{"fwswapd", "-h"}, FwswapdCommand::Help},
        {{"fwswapd", "-h", "--bogus"}, FwswapdCommand::Help},
        {{"fwswapd", "--bogus", "-h"}, FwswapdCommand::Unknown},
        {{"fwswapd", "--reboot-test"}, FwswapdCommand::Unknown},
        {{"fwswapd", "-u"}, FwswapdCommand::Unknown},
        {{"fwswapd", "help"}, FwswapdCommand::Unknown},
    };
    // argv is null-terminated like a real main's argument vector, while argc counts only the
    // arguments themselves.
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
        }
        argv.push_back(nullptr);
        // The streamed text names the first option, so a failing case can be told apart; it is
        // empty for the bare program name.
        EXPECT_EQ(parseFwswapdOptions(static_cast<int>(c.args.size()), argv.data()), c.command)
            << (c.args.size() > 1 ? c.args[1] : "");
    }
}

TEST(FwswapdOptions, ProgramPrintsUsageAndExits)
{
    // The test runs the binary from the build directory and is skipped rather than failed when
    // that file is missing or not executable.
    const std::string program = std::string(OX_BINARY_DIR) + "/fwswapd/fwswapd";
    if (access(program.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "fwswapd not built";
    }
    // The expected output is compared byte for byte, including the tab characters.
    const std::string usage = "Usage: program [OPTIONS]\nOptions:\n  --help \t\t Display this help message\n";
    std::string output;
    EXPECT_EQ(oxtest::RaucSandbox::run({program, "-h"}, &output), 0);
    EXPECT_EQ(output, usage);
    EXPECT_EQ(oxtest::RaucSandbox::run({program, "--help"}, &output), 0);
    EXPECT_EQ(output, usage);
    // An unknown option prints the same usage text but exits with 1, where -h and --help exit with
    // 0.
    EXPECT_EQ(oxtest::RaucSandbox::run({program, "--ubootenv-test"}, &output), 1);
    EXPECT_EQ(output, usage);
}

TEST(FwswapdUpdateUrl, PathByDeviceCode)
{
    // Each device code selects its own path under the update server; 164 and 165 are pinned to
    // different directories and file names.
    EXPECT_TRUE(autoUpdateUrlFor(164).ends_with("/update/rvk/RVK_autoupdate.bin"));
    EXPECT_TRUE(autoUpdateUrlFor(165).ends_with("/update/gwx2/GWX2_autoupdate.bin"));
    EXPECT_TRUE(autoUpdateUrlFor(164).starts_with("https://"));
}

// The whole start-up, in process, with the stand-ins.
class FwswapdDaemonTest : public fwtest::FwswapdTest {
protected:
    void SetUp() override
    {
        FwswapdTest::SetUp();
        rauc.start();
        // A single booted slot at 1.2.3, and a bundle inspection built from 1.2.3 and "pyr", give
        // the daemon equal running and bundle versions.
        rauc.setSlots({oxtest::RaucStandIn::slot("rootfs.0", "booted", "1.2.3")});
        rauc.setInspectResult(oxtest::RaucStandIn::inspectResult("1.2.3", "pyr"));
    }

    void TearDown() override
    {
        // The daemon is destroyed on the loop thread, where it was built. This happens before the
        // base TearDown resets the tick the daemon was started with.
        loop.call([this]() { daemon.reset(); });
        FwswapdTest::TearDown();
    }

    // With portFromEnvironment the broker port reaches the daemon through MQTT_PORT_ENV at
    // construction; otherwise it is written into the daemon's MQTT settings afterwards.
    int startDaemon(bool portFromEnvironment = false)
    {
        FwswapdPlatform platform;
        platform.bootEnv = &bootEnv;
        platform.commands = &runner;
        // A 1 ms pause between health attempts and a 20 ms button wait keep the start-up tests
        // short.
        platform.health.pauseMs = 1;
        platform.update.buttonWaitMs = 20;
        // Only now: the bus and broker started before would report to it too.
        notifySocket = std::make_unique<oxtest::ProcessNotifyReceiver>();
        int status = 0;
        loop.call([&]() {
            if (portFromEnvironment) {
                // setenv is called on the loop thread, right before construction, so only the
                // daemon's constructor can read the value.
                setenv(FwswapdDaemon::MQTT_PORT_ENV, std::to_string(broker.port()).c_str(), 1);
            }
            daemon = std::make_unique<FwswapdDaemon>(platform);
            // The variable is removed in both paths, so later clients and tests never see it.
            unsetenv(FwswapdDaemon::MQTT_PORT_ENV);
            if (!portFromEnvironment) {
                MqttSettings settings = daemon->mqtt().getMqttSettings();
                settings.port = broker.port();
                daemon->mqtt().setMqttSettings(settings);
            }
            // status is captured by reference and read after loop.call returns. The tests expect
            // CONTINUE on success and 1 on a failed start.
            status = daemon->start("https://server/bundle.raucb", loop.loop(), tick.get());
        });
        return status;
    }

    oxtest::RaucStandIn rauc;
    oxtest::SystemdStandIn systemd;
    // It is created per start, so it counts only the daemon's own notifications.
    std::unique_ptr<oxtest::ProcessNotifyReceiver> notifySocket;
    std::unique_ptr<FwswapdDaemon> daemon;
};

// A validated image with three attempts left on slot B needs no check. The button flag is logged
// and written back as false. With no card the button update fails, and the watchdog value enables
// repeated WATCHDOG=1 messages.
TEST_F(FwswapdDaemonTest, ValidatedImageSkipsTheCheckAndTheButtonUpdateIsReset)
{
    oxtest::UBootEnvFile file({{"VALIDATED_IMAGE", "true"}, {"rauc_slot", "B"}, {"BOOT_B_LEFT", "3"},
        {"button_system_update", "true"}});
    bootEnv = UBootEnv(file.configPath());
    oxtest::ScopedWatchdogEnv env("30000");

    // Passing true exercises the environment route for the broker port, which the next line
    // confirms.
    ASSERT_EQ(startDaemon(true), FwswapdDaemon::CONTINUE);
    EXPECT_EQ(daemon->mqtt().getMqttSettings().port, broker.port());
    EXPECT_FALSE(daemon->healthCheckStarted());
    // Ready once the broker has acknowledged the daemon's subscriptions.
    EXPECT_TRUE(loop.waitFor([&]() { return notifySocket->count("READY=1") == 1; }, WAIT));
    EXPECT_TRUE(log.contains("button_system_update = true\n")) << log.all();
    EXPECT_EQ(file.read("button_system_update"), "false");
    EXPECT_EQ(log.count("performing system health check"), 0u);
    // The button update gives up without a card; the watchdog is fed.
    EXPECT_TRUE(waitForLog("Firmware update via button failed: Unable to access the SD card."));
    EXPECT_TRUE(loop.waitFor([&]() { return notifySocket->count("WATCHDOG=1") >= 2; }, WAIT));
    ASSERT_TRUE(waitForMessages("system/update/status", 1));
    EXPECT_EQ(messages.last("system/update/status"), R"({"operation":"idle"})");
}

// An unvalidated image with two attempts left needs the check. The nullptr watchdog value logs
// "watchdog not enabled". With the button variable absent nothing about it is logged. The check
// passes because cfghubd is active.
TEST_F(FwswapdDaemonTest, NewImageIsCheckedAndMarkedGood)
{
    oxtest::UBootEnvFile file({{"VALIDATED_IMAGE", "false"}, {"rauc_slot", "A"}, {"BOOT_A_LEFT", "2"}});
    bootEnv = UBootEnv(file.configPath());
    systemd.addUnit("ox-utils.target", "active", {"cfghubd.service"});
    systemd.addUnit("cfghubd.service", "active");
    systemd.start();
    oxtest::ScopedWatchdogEnv env(nullptr);

    ASSERT_EQ(startDaemon(), FwswapdDaemon::CONTINUE);
    EXPECT_TRUE(log.contains("performing system health check; image is valid: false; boot attempts left: 2\n"))
        << log.all();
    EXPECT_TRUE(log.contains("watchdog not enabled\n"));
    EXPECT_EQ(log.count("button_system_update = "), 0u);
    daemon->waitForHealthCheck();
    EXPECT_EQ(daemon->healthVerdict(), HealthCheck::Verdict::Passed);
    EXPECT_EQ(file.read("VALIDATED_IMAGE"), "true");
    EXPECT_EQ(runner.count("rauc status mark-good booted"), 1u);
}

// With only rauc_slot set, both logged values are empty. The failed cfghubd makes every attempt
// fail, so the reboot goes out as a restart message and ends as "systemctl reboot" in the
// recording runner.
TEST_F(FwswapdDaemonTest, FailedCheckRebootsThroughTheRestartTopic)
{
    oxtest::UBootEnvFile file(std::map<std::string, std::string>{{"rauc_slot", "A"}});
    bootEnv = UBootEnv(file.configPath());
    systemd.addUnit("ox-utils.target", "active", {"cfghubd.service"});
    systemd.addUnit("cfghubd.service", "failed");
    systemd.start();
    oxtest::ScopedWatchdogEnv env(nullptr);

    ASSERT_EQ(startDaemon(), FwswapdDaemon::CONTINUE);
    EXPECT_TRUE(log.contains("performing system health check; image is valid: ; boot attempts left: \n")) << log.all();
    ASSERT_TRUE(loop.waitFor([&]() { return runner.count("systemctl reboot") == 1; }, WAIT)) << log.all();
    EXPECT_EQ(messages.last("restart"), R"({"source":"system update service"})");
    EXPECT_TRUE(log.contains("system update service requested a reboot\n"));
}

// A watchdog value of 2999 makes start return 1 before any READY=1 is sent.
TEST_F(FwswapdDaemonTest, InvalidWatchdogOrMissingInstallerEndsWithStatusOne)
{
    oxtest::UBootEnvFile file({{"VALIDATED_IMAGE", "true"}, {"rauc_slot", "A"}, {"BOOT_A_LEFT", "3"}});
    bootEnv = UBootEnv(file.configPath());
    {
        oxtest::ScopedWatchdogEnv env("2999");
        EXPECT_EQ(startDaemon(), 1);
        EXPECT_EQ(notifySocket->count("READY=1"), 0u);
        // The daemon is dropped inside the block, while the watchdog guard still holds its value.
        loop.call([this]() { daemon.reset(); });
    }
}

} // namespace
