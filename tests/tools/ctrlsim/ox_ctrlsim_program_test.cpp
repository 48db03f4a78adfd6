// The simulator program on a virtual bus: what a gateway would see of it.
#include "support/temp_dir.h"
#include "tools/ctrlsim/sim_bus_runner.h"
#include "tools/ctrlsim/sim_pdo_frames.h"
#include "tools/ctrlsim/sim_sdo_client.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawn gets the test's own environment through this, so setenv and unsetenv calls made
// before a spawn reach the child.
extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string PROGRAM = std::string(OX_BINARY_DIR) + "/tools/ctrlsim/ox-ctrlsim";

// Runs the program with `args`, its output into `outputFile`; returns the pid.
pid_t spawn(std::vector<std::string> args, const std::string& outputFile)
{
    // The program path also becomes argv[0].
    args.insert(args.begin(), PROGRAM);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // The pointers into args stay valid until posix_spawn returns, since args is not changed
        // after this loop.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened on outputFile, truncated each time, and standard error is made a
    // copy of it, so both streams end up in one file.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn reports failure by its return value, not errno; the caller then gets -1 as pid.
    int rc = posix_spawn(&pid, PROGRAM.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int exitCode(pid_t pid)
{
    int status = 0;
    // -1 when waitpid fails or the child ended by a signal, which keeps it apart from real exit
    // codes 0 to 255.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

class OxCtrlsimProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        socket = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(socket));
        ASSERT_TRUE(hub.start());
        // The gateway node joins the bus before the simulator is spawned, so it sees the
        // simulator's first frames.
        ASSERT_TRUE(gateway.connect(socket));
        config = dir.write("nodes.json", R"({"nodes": [
            {"node": 5, "device_code": 136, "designation": "Boiler", "format": "short",
             "analog_outputs": [{"output": 17, "unit": 1, "value": 21.5}],
             "digital_outputs": [{"output": 2, "value": true}],
             "objects": [{"index": "0x2000", "subindex": 1, "u32": 1234}]},
            {"node": 7, "device_code": 135, "format": "long",
             "analog_outputs": [{"output": 40, "unit": 10, "value": 12.34}]}]})");
    }

    oxtest::TempDir dir;
    std::string socket;
    std::string config;
    VcanHub hub;
    VcanNode gateway;
};

TEST_F(OxCtrlsimProgramTest, NodesAnnounceThemselvesSendTheirOutputsAndServeSdo)
{
    std::string log = dir.file("sim.log");
    pid_t pid = spawn({"--vcan", socket, "--config", config}, log);
    ASSERT_GT(pid, 0);

    // Heartbeats V2 with device code and the long-format feature of node 7.
    VcanExpectation hb5 = gateway.expectFrame(CanFramePattern::withId(0x705).len(8).byte(0, 5).byte(1, 136).byte(3, 0), 5s);
    EXPECT_TRUE(hb5) << hb5.message;
    VcanExpectation group = gateway.expectFrame(CanFramePattern::withId(0x245).len(8).byte(0, 215).byte(1, 0), 5s);
    EXPECT_TRUE(group) << group.message;
    VcanExpectation hb7 = gateway.expectFrame(CanFramePattern::withId(0x707).byte(1, 135).byte(3, 1), 5s);
    EXPECT_TRUE(hb7) << hb7.message;
    // Bytes 4 and 5 hold 1234, 0x04D2 in little-endian order, 100 times the 12.34 configured for
    // output 40; byte 2 carries its unit 10.
    VcanExpectation long40 = gateway.expectFrame(
        CanFramePattern::withId(0x1C7).byte(0, 2).byte(1, 39).byte(2, 10).byte(4, 0xD2).byte(5, 0x04), 5s);
    EXPECT_TRUE(long40) << long40.message;

    // The gateway (node 55) reads the designation and writes an object of node 5.
    SimSdoClient client(55);
    SimBusRunner runner(gateway);
    runner.add(client);
    ASSERT_TRUE(runner.send(client.startUpload(5, 0x2512, 0)));
    ASSERT_TRUE(runner.pumpUntil([&] { return !client.busy(); }, 5s));
    EXPECT_EQ(client.result().status, SimSdoStatus::Done);
    // After the first two bytes "Boiler" follows as two-byte little-endian characters, each letter
    // followed by 0, then a pair of zeros: 16 bytes in all.
    EXPECT_EQ(client.result().data,
        (std::vector<uint8_t>{0x1F, 0, 'B', 0, 'o', 0, 'i', 0, 'l', 0, 'e', 0, 'r', 0, 0, 0}));
    // Writes 09 08 07 06 over the configured 1234 of object 0x2000/1; the simulator logs the
    // write, checked after it stops.
    ASSERT_TRUE(runner.send(client.startDownload(5, 0x2000, 1, {9, 8, 7, 6})));
    ASSERT_TRUE(runner.pumpUntil([&] { return !client.busy(); }, 5s));
    EXPECT_EQ(client.result().status, SimSdoStatus::Done);

    // Values the gateway sends are reported once.
    ASSERT_TRUE(runner.send(SimPdoFrame::longValue(55, 1, 1, 205)));
    // The same value twice: the log must hold its line exactly once.
    ASSERT_TRUE(runner.send(SimPdoFrame::longValue(55, 1, 1, 205)));
    // 0x5 has bits 0 and 2 set, which the simulator logs as outputs 1 and 3 on.
    ASSERT_TRUE(runner.send(SimPdoFrame::digital(55, 0x5)));
    // Gives the simulator time to receive the three frames before SIGTERM stops it.
    runner.pumpFor(300ms);

    kill(pid, SIGTERM);
    EXPECT_EQ(exitCode(pid), 0);
    std::string output = oxtest::TempDir::read(log);
    EXPECT_NE(output.find("ox-ctrlsim: node 5: object 0x2000/1 written: 09 08 07 06\n"), std::string::npos) << output;
    const std::string analog = "ox-ctrlsim: received node 55 analog 1 = 205 unit 1 (long)\n";
    size_t at = output.find(analog);
    EXPECT_NE(at, std::string::npos) << output;
    // Searching from one past the first match finds a second line only if the value was reported
    // twice.
    EXPECT_EQ(output.find(analog, at + 1), std::string::npos) << output;
    EXPECT_NE(output.find("ox-ctrlsim: received from node 55: digital outputs on: 1,3\n"), std::string::npos) << output;
    EXPECT_NE(output.find("ox-ctrlsim: stopped ("), std::string::npos) << output;
}

TEST_F(OxCtrlsimProgramTest, AnswersTheOutputInformationRequest)
{
    // The short options -b and -c work like --vcan and --config.
    pid_t pid = spawn({"-b", socket, "-c", config}, dir.file("sim.log"));
    ASSERT_GT(pid, 0);
    // The first heartbeat shows the simulator is on the bus before the request is sent.
    ASSERT_TRUE(gateway.expectFrame(CanFramePattern::withId(0x705), 5s));
    ASSERT_TRUE(gateway.send(SimPdoFrame::mpdoRequest(5)));
    VcanExpectation analog = gateway.expectFrame(
        CanFramePattern::withId(0x485).byte(0, 5).byte(1, 0x00).byte(2, 0x4E).byte(3, 17).byte(4, 215).byte(7, 1), 5s);
    EXPECT_TRUE(analog) << analog.message;
    VcanExpectation digital = gateway.expectFrame(CanFramePattern::withId(0x485).byte(3, 34).byte(4, 1).byte(7, 43), 5s);
    EXPECT_TRUE(digital) << digital.message;
    // SIGINT ends it with 0 just as SIGTERM does.
    kill(pid, SIGINT);
    EXPECT_EQ(exitCode(pid), 0);
}

TEST_F(OxCtrlsimProgramTest, RefusesBadArgumentsAndConfigurations)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* output;
    };
    // Node 0 lies outside the allowed 1 to 62, so the configuration is refused.
    std::string broken = dir.write("broken.json", R"({"nodes": [{"node": 0, "device_code": 1}]})");
    const Case cases[] = {
        {{"-h"}, 0, "usage: "},
        {{"--config", config}, 2, "no virtual CAN bus socket given"},
        {{"--vcan", socket}, 2, "no configuration file given"},
        {{"--vcan", socket, "--config", broken}, 2, "broken.json: nodes: \"node\" must be 1 to 62"},
        {{"--vcan", socket, "--config", dir.file("missing.json")}, 2, "cannot read "},
        {{"--vcan", dir.file("nobus.sock"), "--config", config}, 1, "cannot connect to the virtual CAN bus"},
        {{"--vcan", socket, "--config", config, "--update-ms", "5"}, 2, "--update-ms takes 10 to 600000"},
        {{"--frobnicate"}, 2, "unknown argument --frobnicate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.at(0) + " " + c.output);
        // Each case reuses this file; spawn truncates it, so only this case's output is read.
        std::string log = dir.file("out.log");
        // The variable is set to an empty value only across the spawn, so a case without --vcan
        // cannot take a socket from the test's environment.
        setenv("OX_VCAN_SOCKET", "", 1);
        pid_t pid = spawn(c.args, log);
        unsetenv("OX_VCAN_SOCKET");
        ASSERT_GT(pid, 0);
        EXPECT_EQ(exitCode(pid), c.code);
        std::string output = oxtest::TempDir::read(log);
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
}

} // namespace
