/*
 * Runs the built cfghubd binary as a child process against the private broker and checks option
 * handling, systemd notifications, the watchdog and the exit codes of failures. CfghubdProgramTest
 * prepares a config directory path and boot environment, daemonEnv maps them into the child's
 * environment, and run starts the binary, optionally behind a prefix command, with its output in
 * out.txt. CfghubdCrashTest wraps the binary in strace to inject SIGKILL at the n-th call of
 * chosen file-system calls. After every kill and after a clean restart it checks that the link
 * names a slot holding exactly the old or the new files.
 */
#include "cfghubd_fixture.h"
#include "daemon_process.h"

#include "cfghubd/cfghubd_options.h"
#include "liboxio/daemon/service_watchdog.h"

#include <filesystem>

using namespace cfgtest;
using namespace std::chrono_literals;

class CfghubdProgramTest : public MqttBrokerTest {
protected:
    using json = nlohmann::json;

    void SetUp() override
    {
        MqttBrokerTest::SetUp();
        // The directory itself is not created here; the help test relies on it staying absent.
        configDir = dir.path() + "/config/";
        fwEnv = makeBootEnv(dir, {});
    }

    std::map<std::string, std::string> daemonEnv(const std::string& watchdogUsec = "") const
    {
        // ChildProcess removes variables whose value is empty, so WATCHDOG_PID is always unset and
        // WATCHDOG_USEC is unset unless a period is given.
        return {{"OX_CONFIG_PATH", configDir}, {"OX_FW_ENV_CONFIG", fwEnv},
            {"OX_MQTT_PORT", std::to_string(broker.port())}, {"NOTIFY_SOCKET", notify.path()},
            {"WATCHDOG_USEC", watchdogUsec}, {"WATCHDOG_PID", ""}, {"OX_JSON_SCHEMA_PATH", OX_TEST_SCHEMA_DIR}};
    }

    std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args, const std::string& watchdogUsec = "",
        const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> argv = prefix;
        // The prefix comes first so a tracer can be the executed program with cfghubd as its
        // argument.
        argv.push_back(cfghubdBinary());
        argv.insert(argv.end(), args.begin(), args.end());
        // ChildProcess opens the output file in append mode, so removing it keeps text from an
        // earlier run out of this one's.
        std::filesystem::remove(output());
        return std::make_unique<ChildProcess>(argv, daemonEnv(watchdogUsec), output());
    }

    std::string output() const { return dir.file("out.txt"); }

    oxtest::TempDir dir;
    std::string configDir;
    std::string fwEnv;
    oxtest::NotifyReceiver notify{dir.file("notify.sock")};
};

TEST_F(CfghubdProgramTest, HelpPrintsTheUsageAndTouchesNothing)
{
    // The help option wins even after an unknown option: exit code 0, exactly the usage text, and
    // no config directory created.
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
    // Unknown options do not stop the daemon; without WATCHDOG_USEC it still sends READY=1.
    auto child = run({"--unknown", "-x"});
    ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << readText(output());
    // SIGTERM goes to the process alone, and kill waits up to 30 s for it to end, so the output is
    // complete when read.
    child->kill(SIGTERM);
    std::string text = readText(output());
    EXPECT_NE(text.find("watchdog not enabled\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cfghubd running\n"), std::string::npos) << text;
    // On a fresh directory the daemon creates the link pointing at service_a.
    EXPECT_EQ(std::filesystem::read_symlink(configDir + "service").string(), configDir + "service_a");
}

TEST_F(CfghubdProgramTest, WatchdogIsToldEveryThirdOfItsPeriod)
{
    // 300 ms: a notification every 100 ms (30 s gives one every 10 s the same way).
    EXPECT_EQ(oxio::ServiceWatchdog::feedingPeriodMs(30000000), 10000u);
    // WATCHDOG_USEC is in microseconds: 300000 is 300 ms, so the daemon should notify about every
    // 100 ms.
    auto child = run({}, "300000");
    ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << readText(output());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 5s)) << i;
    }
    // Three notifications take at least two intervals.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // The daemon must still be running after its notifications.
    EXPECT_FALSE(child->wait(0ms));
}

TEST_F(CfghubdProgramTest, TooShortWatchdogEndsWithExitCodeOne)
{
    // 2000 µs is 2 ms, which the daemon refuses with exit code 1 before sending any notification,
    // READY=1 included.
    auto child = run({}, "2000");
    auto status = child->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(readText(output()).find("invalid watchdog time\n"), std::string::npos) << readText(output());
    EXPECT_FALSE(notify.receive(0ms));
}

TEST_F(CfghubdProgramTest, SetupFailureEndsWithExitCodeOne)
{
    // With the broker stopped the daemon cannot set up and must exit with code 1.
    broker.stop();
    auto child = run({});
    auto status = child->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(readText(output()).find("error failed to setup cfgupdd\n"), std::string::npos);
}

// SIGKILL at many points of an apply and of a live-configuration save: strace kills the
// daemon at the n-th call of one file-system system call. After every kill, and again after
// a restart, the link must name a complete slot holding either the old or the new
// configuration.
class CfghubdCrashTest : public CfghubdProgramTest {
protected:
    void SetUp() override
    {
        CfghubdProgramTest::SetUp();
        // strace is run once on true; if tracing is not allowed here, every crash test is skipped.
        if (shell("strace -qq -o /dev/null true") != 0) {
            GTEST_SKIP() << "strace cannot trace here";
        }
    }

    void seed()
    {
        // Each seed rebuilds from scratch: service_a holds old-<service> values, service_b holds
        // "stale" ones, and the link names service_a.
        std::filesystem::remove_all(configDir);
        for (const std::string& name : services165()) {
            dir.write("config/service_a/" + name + ".json", serviceFile(name, {{"value", "old-" + name}}).dump(4));
            dir.write("config/service_b/" + name + ".json", serviceFile(name, {{"value", "stale"}}).dump(4));
        }
        std::filesystem::create_directory_symlink(configDir + "service_a", configDir + "service");
    }

    std::map<std::string, std::string> active() const { return directoryFiles(configDir + "service"); }

    void expectConsistent(const std::string& when)
    {
        SCOPED_TRACE(when);
        std::string target = std::filesystem::read_symlink(configDir + "service").string();
        EXPECT_TRUE(target == configDir + "service_a" || target == configDir + "service_b") << target;
        auto files = active();
        // Whole maps are compared, so a slot mixing old and new files, or missing one, fails.
        EXPECT_TRUE(files == oldFiles || files == newFiles) << "a mix in " << target;
        if (files == newFiles) {
            ++sawNew;
        }
    }

    // Runs the daemon until READY=1, then lets it work for `settle` and kills it.
    void runToCompletion(std::chrono::milliseconds settle)
    {
        // Runs without strace or watchdog; after READY=1 the daemon gets `settle` to work before
        // SIGKILL hits its whole group.
        auto child = run({});
        ASSERT_TRUE(notify.waitFor("READY=1", 30s)) << readText(output());
        std::this_thread::sleep_for(settle);
        child->kill();
        lastOutput = readText(output());
    }

    // Kills at the n-th call of each system call, for n = 1, 2, ... until the daemon gets
    // through `window` after READY without reaching it.
    void crashEverywhere(const std::function<void()>& prepare, std::chrono::milliseconds window,
        std::chrono::milliseconds settle)
    {
        // Each pair is a system call and the largest n tried for it, e.g. fsync at its 1st through
        // 14th call.
        const std::vector<std::pair<std::string, int>> calls = {
            {"fsync", 14}, {"rename", 3}, {"symlink", 3}, {"unlinkat", 12}, {"mkdir", 5}};
        int kills = 0;
        for (const auto& [call, most] : calls) {
            for (int n = 1; n <= most; ++n) {
                prepare();
                // strace -f follows child processes, and the inject rule sends SIGKILL when the
                // call named is made for the n-th time.
                auto child = run({}, "",
                    {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                        "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
                bool ready = false;
                auto deadline = std::chrono::steady_clock::now() + 30s;
                // Polls notifications in 20 ms steps until READY=1, the child's exit, or 30 s.
                while (!ready && !child->wait(0ms) && std::chrono::steady_clock::now() < deadline) {
                    ready = notify.receive(20ms) == std::optional<std::string>("READY=1");
                }
                // Once ready the daemon gets `window` for the injected kill to strike; otherwise
                // it is checked after only 1 ms. Killed means it ended within that wait.
                auto status = child->wait(ready ? window : 1ms);
                bool killed = status.has_value();
                child->kill();
                kills += killed ? 1 : 0;
                expectConsistent(call + " #" + std::to_string(n) + (killed ? " killed" : " survived"));
                runToCompletion(settle);
                expectConsistent(call + " #" + std::to_string(n) + " after restart");
                // The first n the daemon survives ends that call's loop, and the next call is
                // tried.
                if (!killed) {
                    break;
                }
            }
        }
        // More than ten kills in total show that the injection really interrupted the daemon.
        EXPECT_GT(kills, 10);
    }

    std::map<std::string, std::string> oldFiles;
    std::map<std::string, std::string> newFiles;
    int sawNew = 0;
    std::string lastOutput;
};

TEST_F(CfghubdCrashTest, ApplyOfFactorySettings)
{
    json content = datContent(165, services165(), "new");
    auto prepare = [&]() {
        seed();
        dir.write("config/factory_settings.dat", DatFile::compose(content));
        // button_factory_settings=1 in the boot environment makes the daemon apply
        // factory_settings.dat at start; afterwards it reads false.
        makeBootEnv(dir, {{"button_factory_settings", "1"}});
    };
    prepare();
    oldFiles = active();
    runToCompletion(0ms);
    newFiles = active();
    ASSERT_NE(newFiles, oldFiles) << lastOutput;
    // The applied slot must differ from the seeded one yet hold the same number of files.
    ASSERT_EQ(newFiles.size(), oldFiles.size()) << lastOutput;
    EXPECT_EQ(fwPrintenv(fwEnv, "button_factory_settings"), "button_factory_settings=false\n");
    crashEverywhere(prepare, 3s, 0ms);
}

TEST_F(CfghubdCrashTest, LiveConfigurationSave)
{
    Mqtt* publisher = newClient();
    auto retain = [&](const std::string& topic, const std::string& payload) {
        loop.call([&]() {
            EXPECT_EQ(publisher->publish(nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          true),
                0);
        });
    };
    // Retained state and config topics let the daemon find live values to save into the active
    // slot.
    retain("time/state", R"({"state":"running"})");
    retain("time/config/get/value", R"("live")");
    retain("coe/state", R"({"state":"running"})");
    retain("coe/config/get/other", "42");
    // Retained messages are in place once a fresh subscriber gets them.
    auto* probe = keep(std::make_unique<RecordingSubscription>("probe", nullptr));
    // A fresh subscriber receiving a retained message shows the broker holds them before the
    // daemon starts.
    loop.call([&]() { publisher->subscribe("coe/config/get/#", *probe, 1); });
    ASSERT_TRUE(loop.waitFor([&]() { return !probe->messages.empty(); }, WAIT));

    seed();
    oldFiles = active();
    // 1500 ms after READY=1 gives the daemon time to save the live values.
    runToCompletion(1500ms);
    newFiles = active();
    ASSERT_NE(newFiles, oldFiles) << lastOutput;
    EXPECT_EQ(json::parse(newFiles.at("time.json"))["configuration"]["time/config/get/value"], "live");
    // The payload "42" is stored as the number 42, not as text.
    EXPECT_EQ(json::parse(newFiles.at("coe.json"))["configuration"]["coe/config/get/other"], 42);
    // Only the files are reseeded; the retained messages stay on the broker for every run.
    crashEverywhere([&]() { seed(); }, 2s, 800ms);
}
