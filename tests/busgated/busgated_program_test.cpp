// The busgated program: options, start against a broker and the virtual bus, readiness to
// systemd, values flowing, and a clean stop on SIGTERM and SIGINT.
#include "busgated/busgated_options.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"
#include "tests/liboxcan/service/mqtt_observer.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared so spawn can pass the test's own environment on to the child.
extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = std::string(OX_BINARY_DIR) + "/busgated/busgated";

// Runs `program` with `args` and extra environment, its output into `output`; returns its pid.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
    const std::string& output = "/dev/null", const std::string& program = PROGRAM)
{
    // The strings in `all` own the argument storage. Neither vector changes after the pointers are
    // taken, so the pointers stay valid through posix_spawn.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Extra variables are placed ahead of the inherited ones.
    std::vector<std::string> envStrings(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) {
        envStrings.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // EXPECT rather than ASSERT because the function returns a value. If the spawn fails, pid
    // stays -1.
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends. It returns the exit code, or -1 when waitpid fails or the child was
// ended by a signal.
int exitStatus(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(BusgatedOptionsTest, ParsesTheAgreedCommandLine)
{
    BusgatedOptions options;
    std::string error;
    ASSERT_TRUE(BusgatedOptions::parse({}, options, error));
    EXPECT_EQ(options.deviceCode, 164u);
    EXPECT_FALSE(options.configDir || options.host || options.port || options.vcanSocket || options.help);

    ASSERT_TRUE(BusgatedOptions::parse({"-d", "165", "--config-dir", "/tmp/c", "-H", "10.0.0.1", "--port", "18830",
                                           "-b", "/tmp/bus.sock"},
        options, error));
    EXPECT_EQ(options.deviceCode, 165u);
    EXPECT_EQ(options.configDir, "/tmp/c");
    EXPECT_EQ(options.host, "10.0.0.1");
    EXPECT_EQ(options.port, 18830);
    EXPECT_EQ(options.vcanSocket, "/tmp/bus.sock");

    // Each bad command line is parsed into a fresh options object, and each must fail with a
    // non-empty error. bad[0] is printed to identify the case that went wrong.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"-d"}, {"-d", "x"},
             {"-d", "0"}, {"-d", "70000"}, {"-p", "0"}, {"-p", "65536"}, {"-p", "12ab"}, {"--bogus"}, {"-c", ""},
             {"extra"}}) {
        BusgatedOptions untouched;
        EXPECT_FALSE(BusgatedOptions::parse(bad, untouched, error)) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(BusgatedProgramTest, HelpAndBadOptions)
{
    EXPECT_EQ(exitStatus(spawn({"-h"})), 0);
    EXPECT_EQ(exitStatus(spawn({"--help"})), 0);
    // Help exits with 0, and an unknown option or a bad value exits with 2.
    EXPECT_EQ(exitStatus(spawn({"--bogus"})), 2);
    EXPECT_EQ(exitStatus(spawn({"-p", "none"})), 2);
}

class BusgatedRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: broker first, then its credentials for the environment, the hub
        // opened and started before the node connects, and the configuration written before any
        // daemon starts.
        ASSERT_TRUE(broker.start()) << broker.error();
        env = std::make_unique<oxtest::MosquittoBroker::ScopedEnv>(broker.credentialsFile());
        busPath = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(busPath));
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(node.connect(busPath));
        dir.write("config/service/can.json",
            R"({"version_major":1,"version_minor":0,"configuration":{)"
            R"("can/config/get/input/analog/1":{"numb":1,"designation":"Flow","node_nr":5,"nw_output":1}}})");
        ASSERT_TRUE(observer.connect(broker.port()));

        // systemd's notification socket, played by the test.
        notifyPath = dir.file("notify.sock");
        // SOCK_CLOEXEC keeps the spawned daemon from inheriting this descriptor. The socket is
        // bound before spawning so an early READY datagram is not lost.
        notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf truncates a path longer than sun_path instead of overflowing it.
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", notifyPath.c_str());
        ASSERT_EQ(bind(notifyFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    void TearDown() override
    {
        // Kills and reaps a daemon the test left running. Tests that reaped it themselves set pid
        // to -1, so nothing is killed twice.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(notifyFd);
        hub.stop();
    }

    void start(const std::string& bus = "", const std::string& output = "/dev/null")
    {
        // Without an explicit bus path the daemon uses the fixture's in-process hub. NOTIFY_SOCKET
        // points its readiness messages at the test's socket.
        pid = spawn({"-c", dir.file("config"), "-p", std::to_string(broker.port()), "-b", bus.empty() ? busPath : bus},
            {"NOTIFY_SOCKET=" + notifyPath, std::string("OX_JSON_SCHEMA_PATH=") + OX_TEST_SCHEMA_DIR}, output);
    }

    // Node 5 sends its analog outputs with output 1 at `raw` until input 1 shows it.
    bool valueArrives(VcanNode& controller, uint32_t raw, size_t first)
    {
        // Unit 0 has precision 0, so raw 215 is published as 215.0.
        const std::string expected = R"({"unit":0,"value":)" + std::to_string(raw) + ".0}";
        // Each try sends one frame and waits 200 ms, for up to 100 tries.
        for (int i = 0; i < 100; ++i) {
            if (!controller.send(can_msg(8, 0x205, raw, 0))) {
                return false;
            }
            if (observer.waitFor("inputs/can/analog/1/value", expected, first, 200ms)) {
                return true;
            }
        }
        return false;
    }

    // The next notification datagram, "" when none arrives in time.
    std::string notification(std::chrono::milliseconds timeout)
    {
        // Splits the timeout for SO_RCVTIMEO; 1500 ms gives 1 s and 500000 µs. When the timeout
        // expires, recv returns -1 and the method returns "".
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(notifyFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char buffer[256];
        // One datagram per call; anything beyond 256 bytes is cut off.
        ssize_t n = recv(notifyFd, buffer, sizeof(buffer), 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

    oxtest::MosquittoBroker broker;
    std::unique_ptr<oxtest::MosquittoBroker::ScopedEnv> env;
    oxtest::TempDir dir;
    std::string busPath;
    std::string notifyPath;
    int notifyFd = -1;
    VcanHub hub;
    VcanNode node;
    oxtest::Observer observer;
    pid_t pid = -1;
};

TEST_F(BusgatedRunTest, RunsUntilSignalledAndLeavesNothingRetained)
{
    // Runs a fresh daemon per signal. `first` makes waitFor consider only messages published after
    // this point.
    for (int signal : {SIGTERM, SIGINT}) {
        const size_t first = observer.count();
        start();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(notification(30s), "READY=1");
        ASSERT_TRUE(observer.waitFor("can/state", R"({"state":"running"})", first));
        EXPECT_TRUE(observer.waitFor("inputs/can/analog/1/designation", R"({"designation":"Flow"})", first));

        // A controller (node 5) sends its analog outputs 1 to 4; repeated until the daemon's
        // bus connection is served.
        std::optional<size_t> value;
        for (int i = 0; i < 100 && !value; ++i) {
            // 0xD7 is 215, matching the expected 215.0.
            ASSERT_TRUE(node.send(can_msg(8, 0x205, 0x000000D7, 0)));
            value = observer.waitFor("inputs/can/analog/1/value", R"({"unit":0,"value":215.0})", first, 200ms);
        }
        EXPECT_TRUE(value);

        // The snapshot makes the checks below look only at messages published after the signal. An
        // empty payload on a topic clears its retained message.
        const size_t beforeStop = observer.count();
        kill(pid, signal);
        EXPECT_EQ(exitStatus(pid), 0) << signal;
        // The daemon is already reaped, so TearDown must not signal the pid again.
        pid = -1;
        EXPECT_EQ(notification(5s), "STOPPING=1");
        EXPECT_TRUE(observer.waitFor("can/config/get/input/analog/1", "", beforeStop, 5s));
        EXPECT_TRUE(observer.waitFor("inputs/can/analog/list", "", beforeStop, 5s));
        EXPECT_TRUE(observer.waitFor("can/state", R"({"state":"inactive"})", beforeStop, 5s));
    }
}

// The hub of the virtual bus killed and started again under the running daemon: the driver
// logs the loss and the recovery once each and values from the bus reach MQTT again.
TEST_F(BusgatedRunTest, HubKilledAndRestartedIsReconnected)
{
    // The hub runs as its own process so it can be killed with SIGKILL.
    const std::string hubProgram = std::string(OX_BINARY_DIR) + "/tools/vcan/ox-vcan-hub";
    const std::string hubPath = dir.file("hub.sock");
    const std::string log = dir.file("busgated.log");
    VcanNode controller;
    auto startHub = [&] {
        // The killed hub leaves its socket file behind, and binding the same path again would
        // fail.
        std::filesystem::remove(hubPath);
        const pid_t started = spawn({hubPath}, {}, "/dev/null", hubProgram);
        // Waits up to 5 s for the new hub to accept the controller.
        for (int i = 0; i < 500 && !controller.connect(hubPath); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return started;
    };
    auto logCount = [&log](const std::string& text) {
        const std::string all = oxtest::TempDir::read(log);
        size_t count = 0;
        // Searching from at + 1 also counts overlapping occurrences.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    };
    pid_t hubPid = startHub();
    ASSERT_TRUE(controller.isConnected());
    start(hubPath, log);
    ASSERT_EQ(notification(30s), "READY=1");
    ASSERT_TRUE(valueArrives(controller, 215, 0));

    kill(hubPid, SIGKILL);
    waitpid(hubPid, nullptr, 0);
    // Polls for up to 10 s until the loss has been logged.
    for (int i = 0; i < 1000 && logCount("lost the CAN socket") == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Exactly one line, although the driver keeps retrying.
    EXPECT_EQ(logCount("error linux interface: lost the CAN socket, reconnecting\n"), 1u) << oxtest::TempDir::read(log);
    // Away for a while: several attempts fail.
    std::this_thread::sleep_for(1s);
    hubPid = startHub();
    ASSERT_TRUE(controller.isConnected());
    // 216 differs from the earlier 215, so only a value sent after the reconnection can match from
    // this snapshot on.
    const size_t beforeReturn = observer.count();
    EXPECT_TRUE(valueArrives(controller, 216, beforeReturn)) << oxtest::TempDir::read(log);

    EXPECT_EQ(logCount("error linux interface: lost the CAN socket, reconnecting\n"), 1u);
    // Several connection attempts failed during the second away, yet the failure is logged once.
    EXPECT_EQ(logCount("error linux interface: connecting to virtual CAN hub"), 1u);
    EXPECT_EQ(logCount("linux interface: CAN socket reconnected\n"), 1u);
    // With WNOHANG, waitpid returns 0 while the daemon is still running.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "busgated ended";
    kill(hubPid, SIGKILL);
    waitpid(hubPid, nullptr, 0);
}

TEST_F(BusgatedRunTest, WithoutABrokerItFailsInsteadOfRunning)
{
    // The broker is stopped before the daemon starts. Exit status 1 is expected, and pid is
    // cleared because exitStatus already reaped it.
    broker.stop();
    start();
    EXPECT_EQ(exitStatus(pid), 1);
    pid = -1;
}

} // namespace
