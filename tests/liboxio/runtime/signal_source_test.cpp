// The stop signals as a source of the event loop, and the programs a daemon starts, which
// must not inherit the daemon's blocked stop signals.
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/signal_source.h"
#include "liboxio/runtime/spawn_attributes.h"
#include "support/log_recorder.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

namespace {

// The "SigBlk" mask of a program the given way starts, as /proc shows it.
std::string childBlockedMask(const std::string& file)
{
    const std::string command = "grep SigBlk /proc/self/status >" + file;
    const int status = oxio::runShellCommand(command.c_str());
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return oxtest::TempDir::read(file);
}

TEST(SignalSource, EachStopSignalEndsTheLoopOnItsThread)
{
    for (int signal : {SIGTERM, SIGINT}) {
        oxtest::LogRecorder log;
        Epoll loop;
        ASSERT_TRUE(loop.setup(nullptr));
        oxio::SignalSource source(loop);
        ASSERT_TRUE(source.start());
        EXPECT_EQ(source.received(), 0);
        // To this thread, which blocks it: pending until the loop reads it.
        ASSERT_EQ(raise(signal), 0);
        EXPECT_EQ(loop.run(), 0);
        EXPECT_EQ(source.received(), signal);
        EXPECT_TRUE(log.contains("stopping on signal " + std::to_string(signal) + "\n")) << log.all();
    }
}

TEST(SignalSource, HandlerDecidesAndOnlyTheFirstSignalCounts)
{
    Epoll loop;
    ASSERT_TRUE(loop.setup(nullptr));
    std::vector<int> handled;
    auto source = std::make_unique<oxio::SignalSource>(loop);
    ASSERT_TRUE(source->start([&](int signal) {
        handled.push_back(signal);
        // The handler may end its own source.
        source.reset();
        loop.stopLoop();
    }));
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(loop.run(), 0);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_TRUE(handled[0] == SIGINT || handled[0] == SIGTERM);
    EXPECT_FALSE(source);
    // The signal not taken stays pending for this thread; take it, so nothing else sees it.
    sigset_t pending;
    sigpending(&pending);
    const sigset_t stop = oxio::SignalSource::stopSignals();
    int signal = 0;
    if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)) {
        sigwait(&stop, &signal);
    }
}

TEST(SpawnAttributes, ChildrenStartWithNothingBlocked)
{
    oxtest::TempDir dir;
    ASSERT_TRUE(oxio::SignalSource::blockStopSignals());
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    ASSERT_TRUE(sigismember(&mask, SIGTERM));
    EXPECT_EQ(childBlockedMask(dir.file("mask")), "SigBlk:\t0000000000000000\n");

    // The wait status as system(3) reports it.
    const int status = oxio::runShellCommand("exit 3");
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(oxio::runShellCommand(nullptr), -1);
}

} // namespace
