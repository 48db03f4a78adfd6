#include "cfghubd_fixture.h"
#include "daemon_process.h"

#include "cfghubd/cfghubd_options.h"
#include "cfghubd/watchdog_notifier.h"

#include <filesystem>

using namespace cfgtest;
using namespace std::chrono_literals;

class CfghubdProgramTest : public MqttBrokerTest {
protected:
    using json = nlohmann::json;

    void SetUp() override
    {
        MqttBrokerTest::SetUp();
        configDir = dir.path() + "/config/";
        fwEnv = makeBootEnv(dir, {});
    }

    std::map<std::string, std::string> daemonEnv(const std::string& watchdogUsec = "") const
    {
        return {{"OX_CONFIG_PATH", configDir}, {"OX_FW_ENV_CONFIG", fwEnv},
            {"OX_MQTT_PORT", std::to_string(broker.port())}, {"NOTIFY_SOCKET", notify.path()},
            {"WATCHDOG_USEC", watchdogUsec}, {"WATCHDOG_PID", ""}};
    }

    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args, const std::string& watchdogUsec = "",
        const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(cfghubdBinary());
        argv.insert(argv.end(), args.begin(), args.end());
        std::filesystem::remove(output());
        return std::make_unique<ChildProcess>(argv, daemonEnv(watchdogUsec), output());
    }

    std::string output() const { return dir.file("out.txt"); }

    oxtest::TempDir dir;
    std::string configDir;
    std::string fwEnv;
    NotifySocket notify{dir.file("notify.sock")};
};

TEST_F(CfghubdProgramTest, HelpPrintsTheUsageAndTouchesNothing)
{
    for (const char* option : {"-h", "--help"}) {
        auto child = run({"--unknown", option});
        auto status = child->wait(30s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_EQ(readText(output()), CfghubdOptions::usage());
        EXPECT_EQ(CfghubdOptions::usage(),
            "Usage: program [OPTIONS]\nOptions:\n  --help \t\t Display this help message\n"
            "  --pyr\t instructs the daemon to operate as a Pyrovant\n");
        EXPECT_FALSE(std::filesystem::exists(configDir));
    }
}

TEST_F(CfghubdProgramTest, UnknownOptionsAreIgnoredAndReadyIsSentWithoutWatchdog)
{
    auto child = run({"--unknown", "-x"});
    ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << readText(output());
    child->kill(SIGTERM);
    std::string text = readText(output());
    EXPECT_NE(text.find("watchdog not enabled\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cfghubd running\n"), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::read_symlink(configDir + "service").string(), configDir + "service_a");
}

TEST_F(CfghubdProgramTest, WatchdogIsToldEveryThirdOfItsPeriod)
{
    // 300 ms: a notification every 100 ms (30 s gives one every 10 s the same way).
    EXPECT_EQ(WatchdogNotifier::intervalMs(30000000), 10000u);
    auto child = run({}, "300000");
    ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << readText(output());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 5s)) << i;
    }
    // Three notifications take at least two intervals.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(child->wait(0ms));
}

TEST_F(CfghubdProgramTest, TooShortWatchdogEndsWithExitCodeOne)
{
    auto child = run({}, "2000");
    auto status = child->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(readText(output()).find("invalid watchdog time\n"), std::string::npos) << readText(output());
    EXPECT_FALSE(notify.receive(0ms));
}

TEST_F(CfghubdProgramTest, SetupFailureEndsWithExitCodeOne)
{
    broker.stop();
    auto child = run({});
    auto status = child->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(readText(output()).find("error failed to setup cfgupdd\n"), std::string::npos);
}
