#include "fwswapd/boot_env.h"
#include "fwswapd/command_runner.h"
#include "fwswapd/health_check.h"
#include "fwswapd/target_health_check.h"
#include "support/log_recorder.h"
#include "support/private_dbus.h"
#include "support/rauc_sandbox.h"
#include "support/systemd_standin.h"
#include "support/uboot_env_file.h"

#include <gtest/gtest.h>

#include <sdbus-c++/Error.h>

#include <atomic>
#include <mutex>

namespace {

class Recorder : public ICommandRunner {
public:
    int run(const char* command) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        commands.emplace_back(command);
        return 0;
    }
    std::mutex mutex;
    std::vector<std::string> commands;
};

class HealthCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start()) << bus.error();
        ASSERT_TRUE(bootFile.ok());
    }

    // ox-utils.target requiring two services, a socket and a mount.
    void startSystemd(const std::string& state = "active")
    {
        // The socket and the mount are failed on purpose; the passing tests show that only the two
        // services count.
        systemd.addUnit("ox-utils.target", "active",
            {"mosquitto.service", "busgated.socket", "cfghubd.service", "mnt-data.mount"});
        systemd.addUnit("mosquitto.service", "active");
        systemd.addUnit("cfghubd.service", state);
        systemd.addUnit("busgated.socket", "failed");
        systemd.addUnit("mnt-data.mount", "failed");
        systemd.start();
    }

    // The reboot callback only counts requests and returns true; a 1 ms pause keeps the twelve
    // attempts fast.
    HealthCheck::Verdict runCheck()
    {
        HealthCheckSettings settings;
        settings.pauseMs = 1;
        HealthCheck check(bootEnv, commands, [this]() { ++rebootRequests; return true; }, settings);
        return check.run();
    }

    oxtest::PrivateDbus bus;
    oxtest::SystemdStandIn systemd;
    oxtest::UBootEnvFile bootFile{{{"VALIDATED_IMAGE", "false"}, {"rauc_slot", "A"}, {"BOOT_A_LEFT", "3"}}};
    UBootEnv bootEnv{bootFile.configPath()};
    Recorder commands;
    std::atomic<int> rebootRequests{0};
    oxtest::LogRecorder log;
};

TEST_F(HealthCheckTest, TargetCollectsItsServicesAndNamesTheFailures)
{
    startSystemd("failed");
    TargetHealthCheck target("ox-utils.target");
    // Only the services remain, in the order the target lists them.
    EXPECT_EQ(target.units(), (std::vector<std::string>{"mosquitto.service", "cfghubd.service"}));
    // The first check happens on construction.
    EXPECT_EQ(systemd.stateReads("cfghubd.service"), 1u);
    EXPECT_EQ(systemd.stateReads("busgated.socket"), 0u);

    // Failures are cleared before each check, so the list reflects that check alone.
    target.clearFailures();
    EXPECT_FALSE(target.check());
    EXPECT_EQ(target.failures(), std::vector<std::string>{"cfghubd.service: failed"});
    target.reportFailures();
    EXPECT_TRUE(log.contains("cfghubd.service: failed")) << log.all();

    systemd.setActiveState("cfghubd.service", "active");
    target.clearFailures();
    EXPECT_TRUE(target.check());
    EXPECT_TRUE(target.failures().empty());
}

TEST_F(HealthCheckTest, TargetWithoutServicesAlwaysPasses)
{
    // A target that requires only a socket and a mount leaves nothing to check, so it passes even
    // though both are failed.
    systemd.addUnit("ox-utils.target", "active", {"a.socket", "b.mount"});
    systemd.addUnit("a.socket", "failed");
    systemd.addUnit("b.mount", "failed");
    systemd.start();
    TargetHealthCheck target("ox-utils.target");
    EXPECT_TRUE(target.units().empty());
    EXPECT_TRUE(target.check());
}

TEST_F(HealthCheckTest, UnknownTargetOrNoSystemdThrows)
{
    EXPECT_THROW(TargetHealthCheck("ox-utils.target"), sdbus::Error);
    startSystemd();
    EXPECT_THROW(TargetHealthCheck("other.target"), sdbus::Error);
}

TEST_F(HealthCheckTest, ServicesActiveInTheThirdAttemptMarkTheImageGood)
{
    startSystemd("activating");
    // Read 1 is the check on construction; attempts 1 to 3 are reads 2 to 4.
    systemd.activeFromRead("cfghubd.service", 4);
    EXPECT_EQ(runCheck(), HealthCheck::Verdict::Passed);
    EXPECT_EQ(systemd.stateReads("cfghubd.service"), 4u);
    EXPECT_EQ(commands.commands, std::vector<std::string>{"rauc status mark-good booted"});
    EXPECT_EQ(bootFile.read("VALIDATED_IMAGE"), "true");
    EXPECT_EQ(rebootRequests, 0);
}

TEST_F(HealthCheckTest, ServicesNeverActiveRequestARebootAfterTwelveAttempts)
{
    startSystemd("failed");
    EXPECT_EQ(runCheck(), HealthCheck::Verdict::Failed);
    // 13 reads are the check on construction plus twelve attempts.
    EXPECT_EQ(systemd.stateReads("cfghubd.service"), 13u);
    EXPECT_EQ(rebootRequests, 1);
    EXPECT_TRUE(commands.commands.empty());
    // On failure neither mark-good nor the VALIDATED_IMAGE write happens.
    EXPECT_EQ(bootFile.read("VALIDATED_IMAGE"), "false");
    EXPECT_TRUE(log.contains("system health check failed\n"));
    // Only the last attempt's failures are reported.
    EXPECT_EQ(log.countExact("cfghubd.service: failed"), 1u) << log.all();
}

TEST_F(HealthCheckTest, NoSystemdGivesNoVerdict)
{
    // Without systemd on the bus there is no verdict: no reboot, no mark-good and no boot-file
    // change.
    EXPECT_EQ(runCheck(), HealthCheck::Verdict::NoVerdict);
    EXPECT_EQ(rebootRequests, 0);
    EXPECT_TRUE(commands.commands.empty());
    EXPECT_EQ(bootFile.read("VALIDATED_IMAGE"), "false");
}

TEST_F(HealthCheckTest, StopEndsThePause)
{
    startSystemd("failed");
    HealthCheckSettings settings;
    // A ten-minute pause would stall the test; only stop() can end it quickly.
    settings.pauseMs = 600000;
    HealthCheck check(bootEnv, commands, [this]() { ++rebootRequests; return true; }, settings);
    std::thread stopper([&]() {
        // Two reads mean the construction check and the first attempt are done, so stop() arrives
        // during or just before the first pause.
        while (systemd.stateReads("cfghubd.service") < 2) {
            std::this_thread::yield();
        }
        check.stop();
    });
    EXPECT_EQ(check.run(), HealthCheck::Verdict::Stopped);
    stopper.join();
    EXPECT_EQ(rebootRequests, 0);
}

TEST(HealthCheckDecision, ValidatedImageAndFullCounterSkipTheCheck)
{
    struct Case {
        const char* image;
        const char* left;
        bool needed;
    };
    const Case cases[] = {
        {"true", "3", false},
        {"true", "2", true},
        {"false", "3", true},
        {"", "3", true},
        {"true", "", true},
        {"", "", true},
        {"TRUE", "3", true},
        {"true", "03", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(healthCheckNeeded(c.image, c.left), c.needed) << c.image << " / " << c.left;
    }
}

TEST(MarkGood, TheRealCommandReachesTheInstaller)
{
    oxtest::PrivateDbus bus;
    ASSERT_TRUE(bus.start()) << bus.error();
    oxtest::RaucSandbox rauc;
    ASSERT_TRUE(rauc.start()) << rauc.error();
    // Set slot A bad through the backend's file, then let the installer mark it good.
    std::string output;
    ASSERT_EQ(oxtest::RaucSandbox::run({"sh", "-c", "echo bad > '" + rauc.dir() + "/boot/state.A'"}, &output), 0);
    SpawnCommandRunner runner;
    // The real runner reaches the installer, which turns slot A from bad to good.
    EXPECT_EQ(runner.run("rauc status mark-good booted"), 0);
    EXPECT_EQ(rauc.slotState("A"), "good");
    // A program's non-zero exit is returned as is, while a program that cannot be started gives
    // -1.
    EXPECT_EQ(runner.run("false"), 1);
    EXPECT_EQ(runner.run("no-such-program-here"), -1);
}

} // namespace
