#include "fwswapd/target_health_check.h"
#include "support/child_process.h"
#include "support/private_dbus.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The demo's systemd stand-in as a program, asked by the update daemon's own health check
// client: the units of its directory, with states that follow the processes they name.
class OxSystemdStandInProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_bus.start()) << m_bus.error(); }

    // Replaces a unit's file the way the demo does: written aside, renamed into place.
    void writeUnit(const std::string& name, const std::string& content)
    {
        m_units.write(name + ".tmp", content);
        ASSERT_EQ(std::rename(m_units.file(name + ".tmp").c_str(), m_units.file(name).c_str()), 0);
    }

    void start()
    {
        ASSERT_TRUE(m_standIn.start({std::string(OX_BINARY_DIR) + "/tools/systemd/ox-systemd-standin", "--units",
                                        m_units.path()},
            {}, m_log.file("standin.log")));
    }

    // The health check of the target once the stand-in owns its bus name.
    std::unique_ptr<TargetHealthCheck> healthCheck(const std::string& target)
    {
        for (int i = 0; i < 100; ++i) {
            try {
                return std::make_unique<TargetHealthCheck>(target);
            } catch (const sdbus::Error& error) {
                if (error.getName() != "org.freedesktop.DBus.Error.ServiceUnknown") {
                    throw;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }

    // A process id that no longer runs.
    static pid_t endedPid()
    {
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        return child;
    }

    oxtest::PrivateDbus m_bus;
    oxtest::TempDir m_units;
    oxtest::TempDir m_log;
    oxtest::ChildProcess m_standIn;
};

TEST_F(OxSystemdStandInProgram, ServicesFollowTheirProcesses)
{
    const std::string running = "MainPID=" + std::to_string(getpid()) + "\n";
    writeUnit("ox-utils.target", "Requires=mosquitto.service busgated.service cfghubd.service tmp.mount\n"
                                 "ActiveState=active\n");
    writeUnit("mosquitto.service", running);
    writeUnit("busgated.service", running);
    writeUnit("cfghubd.service", "MainPID=" + std::to_string(endedPid()) + "\n");
    writeUnit("tmp.mount", "ActiveState=active\n");
    start();

    auto check = healthCheck("ox-utils.target");
    ASSERT_TRUE(check) << "the stand-in did not take its bus name";
    EXPECT_EQ(check->units(),
        (std::vector<std::string>{"mosquitto.service", "busgated.service", "cfghubd.service"}));
    check->clearFailures();
    EXPECT_FALSE(check->check());
    EXPECT_EQ(check->failures(), std::vector<std::string>{"cfghubd.service: inactive"});

    // The demo starts the daemon again: the file names its new process.
    writeUnit("cfghubd.service", running);
    check->clearFailures();
    EXPECT_TRUE(check->check());
    EXPECT_TRUE(check->failures().empty());

    writeUnit("busgated.service", "ActiveState=deactivating\n");
    check->clearFailures();
    EXPECT_FALSE(check->check());
    EXPECT_EQ(check->failures(), std::vector<std::string>{"busgated.service: deactivating"});
}

TEST_F(OxSystemdStandInProgram, UnknownUnitIsRefusedAsSystemdDoes)
{
    writeUnit("ox-utils.target", "ActiveState=active\n");
    start();
    ASSERT_TRUE(healthCheck("ox-utils.target"));
    try {
        TargetHealthCheck check("ox-dat-services.target");
        FAIL() << "a unit without a file was found";
    } catch (const sdbus::Error& error) {
        EXPECT_EQ(error.getName(), "org.freedesktop.systemd1.NoSuchUnit");
    }
}

} // namespace
