/*
 * Runs the built hub program as a child process. Two nodes connect to its socket and a frame sent
 * by one must reach the other. Started without a socket path, the program exits with status 2.
 */
#include "support/temp_dir.h"
#include "tools/vcan/vcan_node.h"

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(OxVcanHubProgram, CarriesFramesBetweenNodes)
{
    oxtest::TempDir dir;
    std::string path = dir.file("bus.sock");
    std::string program = std::string(OX_BINARY_DIR) + "/tools/vcan/ox-vcan-hub";
    char* argv[] = {program.data(), path.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    VcanNode a, b;
    // The child needs time to create its socket, so connecting is retried every 10 ms, for up to
    // about 10 seconds.
    for (int i = 0; i < 1000 && !a.connect(path); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(a.isConnected());
    ASSERT_TRUE(b.connect(path));
    // b's connection may not be served yet when a first sends: repeat until it arrives.
    VcanExpectation got;
    for (int i = 0; i < 50 && !got; ++i) {
        ASSERT_TRUE(a.send(can_msg(6, 0x100, 5000, 14610)));
        got = b.expectFrame(CanFramePattern::withId(0x100).len(6), 200ms);
    }
    EXPECT_TRUE(got) << got.message;

    // SIGTERM, then waitpid, so the child is reaped before the test ends.
    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(OxVcanHubProgram, UsageWithoutAPath)
{
    std::string program = std::string(OX_BINARY_DIR) + "/tools/vcan/ox-vcan-hub";
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

} // namespace
