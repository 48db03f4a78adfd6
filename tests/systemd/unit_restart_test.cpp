// The daemons under the restart policy of their own unit files: a stand-in for systemd's
// service manager (support/unit_supervisor.h) reads Restart=, RestartSec= and the start limit
// from systemd/*.service, watches readiness on a real notification socket, and restarts a
// daemon killed with SIGKILL; the daemon then says "running" again.
#include "support/unit_supervisor.h"
#include "tests/systemd/gateway_processes.h"

#include <csignal>

namespace {

using namespace gwtest;
using oxtest::UnitPolicy;
using oxtest::UnitSupervisor;

// For example "busgated" gives OX_SOURCE_DIR/systemd/busgated.service, read from the source tree,
// not the installed system.
std::string unitFile(const std::string& name)
{
    return std::string(OX_SOURCE_DIR) + "/systemd/" + name + ".service";
}

// A failed read records a non-fatal failure with the parser's message and returns a default
// policy, so the test goes on and its field checks fail as well.
UnitPolicy readUnit(const std::string& name)
{
    std::string error;
    auto policy = UnitPolicy::readFile(unitFile(name), error);
    EXPECT_TRUE(policy) << error;
    return policy.value_or(UnitPolicy{});
}

TEST(UnitPolicyTest, UnitFilesOfTheDaemons)
{
    struct Case {
        const char* unit;
        const char* execStart;
        std::chrono::milliseconds restartSec;
        std::chrono::milliseconds startLimitInterval;
        unsigned int burst;
    };
    const Case cases[] = {
        {"busgated", "/usr/bin/busgated", 2s, 120s, 5},
        {"cfghubd", "/usr/sbin/cfghubd", 2s, 120s, 5},
        {"fwswapd", "/usr/bin/fwswapd", 5s, 0s, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        UnitPolicy policy = readUnit(c.unit);
        EXPECT_EQ(policy.execStart, c.execStart);
        EXPECT_EQ(policy.type, "notify");
        EXPECT_EQ(policy.effectiveNotifyAccess(), "main");
        EXPECT_EQ(policy.restart, UnitPolicy::Restart::Always);
        EXPECT_EQ(policy.restartSec, c.restartSec);
        EXPECT_EQ(policy.startLimitInterval, c.startLimitInterval);
        EXPECT_EQ(policy.startLimitBurst, c.burst);
        // restartsAfter takes an exit code and a signal, 0 meaning none; under Restart=always both
        // a kill and a clean exit lead to a restart.
        EXPECT_TRUE(policy.restartsAfter(0, SIGKILL));
        EXPECT_TRUE(policy.restartsAfter(0, 0));
    }
    struct Span {
        const char* text;
        std::optional<std::chrono::milliseconds> ms;
    };
    // A bare number counts as seconds and units add up, "1min 30s" giving 90 s; text with an
    // unknown unit or none at all gives no value.
    for (const Span& span : {Span{"2s", 2s}, Span{"2", 2s}, Span{"500ms", 500ms}, Span{"1min 30s", 90s},
             Span{"0", 0ms}, Span{"2x", std::nullopt}, Span{"", std::nullopt}}) {
        EXPECT_EQ(UnitPolicy::parseTimeSpan(span.text), span.ms) << span.text;
    }
    // Under on-failure a non-zero exit or SIGKILL restarts, while a clean exit and SIGTERM do not.
    UnitPolicy onFailure;
    onFailure.restart = UnitPolicy::Restart::OnFailure;
    EXPECT_TRUE(onFailure.restartsAfter(1, 0));
    EXPECT_TRUE(onFailure.restartsAfter(0, SIGKILL));
    EXPECT_FALSE(onFailure.restartsAfter(0, 0));
    EXPECT_FALSE(onFailure.restartsAfter(0, SIGTERM));
}

class UnitRestartTest : public GatewayProcesses, public ::testing::WithParamInterface<const char*> {
protected:
    Daemon daemon() const
    {
        const std::string name = GetParam();
        // Any name other than the first two maps to Fwswapd.
        return name == "busgated" ? Daemon::Busgated : name == "cfghubd" ? Daemon::Cfghubd : Daemon::Fwswapd;
    }

    std::unique_ptr<UnitSupervisor> supervise(const UnitPolicy& policy)
    {
        // The supervisor gets the same argv, environment and log as a direct start, plus a
        // notification socket of its own per daemon.
        return std::make_unique<UnitSupervisor>(policy, argvOf(daemon()), daemonEnv(), logOf(daemon()),
            dir.file(std::string(GetParam()) + ".notify"));
    }

    // The daemon says it runs in what it publishes after message `first`: busgated and fwswapd
    // by their retained state, cfghubd (which publishes no state) by answering a request.
    void expectRunningAfter(size_t first)
    {
        switch (daemon()) {
        case Daemon::Busgated:
            EXPECT_TRUE(observer.waitFor("can/state", R"({"state":"running"})", first, 60s));
            break;
        case Daemon::Fwswapd:
            EXPECT_TRUE(observer.waitFor("system/update/status", R"({"operation":"idle"})", first, 60s));
            break;
        case Daemon::Cfghubd: {
            std::optional<std::string> answer;
            // Each try waits 500 ms for an answer and tries are repeated for up to 60 s; the
            // result of waitUntil is not checked, the EXPECT below reports a missing answer.
            waitUntil(
                [&] {
                    answer = request(broker.port(), "functiondata/dat/save/file",
                        R"({"file_path":")" + dir.file("saved.dat") + R"("})", 500ms);
                    return answer.has_value();
                },
                60s);
            EXPECT_EQ(answer.value_or("<none>"), R"({"status":"ok"})");
            break;
        }
        }
    }
};

TEST_P(UnitRestartTest, KilledDaemonIsRestartedByItsUnitAndRunsAgain)
{
    startBroker();
    ASSERT_TRUE(observerConnected = observer.connect(broker.port()));
    const UnitPolicy policy = readUnit(GetParam());
    auto unit = supervise(policy);
    // Counted before the start, so expectRunningAfter ignores anything the broker held from
    // earlier.
    size_t first = observer.count();
    ASSERT_TRUE(unit->start());
    ASSERT_TRUE(unit->waitForActiveStart(1, 60s)) << UnitSupervisor::stateName(unit->state()) << logText(daemon());
    expectRunningAfter(first);

    first = observer.count();
    const pid_t killed = unit->mainPid();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    // Waits for the second active start, the one after the kill; the state name and log explain a
    // timeout.
    ASSERT_TRUE(unit->waitForActiveStart(2, 60s)) << UnitSupervisor::stateName(unit->state()) << logText(daemon());
    EXPECT_NE(unit->mainPid(), killed);
    // One READY=1 per start, and none refused, since the main process sends them.
    EXPECT_EQ(unit->readyCount(), 2u);
    EXPECT_EQ(unit->refusedNotifications(), 0u);
    // RestartSec= is kept (a lower bound: the stand-in never restarts early).
    EXPECT_GE(unit->lastStart() - unit->lastExit(), policy.restartSec);
    // Killed, it could not say goodbye: the broker published its last will.
    if (daemon() == Daemon::Busgated) {
        // Killed, it could not say goodbye: the broker published its last will.
        EXPECT_TRUE(observer.waitFor("can/state", R"({"state":"inactive"})", first, 10s));
    }
    expectRunningAfter(first);
}

// Names each instance after its parameter, such as
// UnitRestartTest.KilledDaemonIsRestartedByItsUnitAndRunsAgain/busgated.
INSTANTIATE_TEST_SUITE_P(Daemons, UnitRestartTest, ::testing::Values("busgated", "cfghubd", "fwswapd"),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// StartLimitBurst=5 in StartLimitIntervalSec=120: the sixth start within the interval is
// refused and the unit stays failed.
class UnitStartLimitTest : public GatewayProcesses {};

TEST_F(UnitStartLimitTest, BusgatedKeptDyingGivesUpAfterFiveStarts)
{
    startBroker();
    const UnitPolicy policy = readUnit("busgated");
    UnitSupervisor unit(policy, argvOf(Daemon::Busgated), daemonEnv(), logOf(Daemon::Busgated),
        dir.file("busgated.notify"));
    ASSERT_TRUE(unit.start());
    // Kills busgated after each of its startLimitBurst starts (5 in its unit), all within the 120
    // s interval, so the supervisor refuses the next start.
    for (unsigned int start = 1; start <= policy.startLimitBurst; ++start) {
        ASSERT_TRUE(unit.waitForActiveStart(start, 60s)) << start << " " << UnitSupervisor::stateName(unit.state());
        ASSERT_EQ(kill(unit.mainPid(), SIGKILL), 0);
    }
    ASSERT_TRUE(unit.waitForState(UnitSupervisor::State::Failed, 60s)) << UnitSupervisor::stateName(unit.state());
    EXPECT_EQ(unit.starts(), policy.startLimitBurst);
    // -1 means the failed unit has no main process left.
    EXPECT_EQ(unit.mainPid(), -1);
}

} // namespace
