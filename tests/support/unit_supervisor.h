#pragma once

#include "support/unit_policy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace oxtest {

// A stand-in for systemd's service manager, for machines where systemd is not PID 1: runs
// one program under a unit's policy (UnitPolicy). It gives the program a notification
// socket of its own (NOTIFY_SOCKET), counts the unit active on "READY=1" from the main
// process (Type=notify, NotifyAccess=main) or at once (other types), and when the main
// process ends restarts it after RestartSec as Restart= says, unless StartLimitBurst starts
// fell within StartLimitIntervalSec: then the unit is "failed" and stays so. A unit that does
// not report readiness within TimeoutStartSec is killed (SIGKILL), which counts as a failure.
class UnitSupervisor {
public:
    enum class State { Inactive, Activating, Active, Deactivating, Failed };

    // `argv` replaces ExecStart= (the build's program instead of the installed one); `env`
    // is added to the supervisor's own environment (an empty value removes a variable);
    // the program's output is appended to `outputFile`.
    UnitSupervisor(UnitPolicy policy, std::vector<std::string> argv, std::map<std::string, std::string> env,
        std::string outputFile, std::string notifySocketPath);
    ~UnitSupervisor();
    UnitSupervisor(const UnitSupervisor&) = delete;
    UnitSupervisor& operator=(const UnitSupervisor&) = delete;

    // systemctl start: false when the notification socket cannot be made.
    bool start();
    // systemctl stop: SIGTERM to the main process, SIGKILL after `timeout`; no restart.
    void stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    State state() const;
    static const char* stateName(State state);
    pid_t mainPid() const;
    // How many times the program was started, and how many "READY=1" were accepted.
    unsigned int starts() const;
    unsigned int readyCount() const;
    // Notifications refused because they did not come from the main process.
    unsigned int refusedNotifications() const;
    // When the last main process ended and when the next one started.
    std::chrono::steady_clock::time_point lastExit() const;
    std::chrono::steady_clock::time_point lastStart() const;

    // Waits until `predicate` (called under the lock) holds; false after `timeout`.
    bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
    bool waitForState(State state, std::chrono::milliseconds timeout);
    // Waits until the unit is active with at least `count` starts.
    bool waitForActiveStart(unsigned int count, std::chrono::milliseconds timeout);

private:
    void run();
    bool spawn();
    void readNotifications();
    void reapMain();
    void setState(State state);

    UnitPolicy m_policy;
    std::vector<std::string> m_argv;
    std::map<std::string, std::string> m_env;
    std::string m_output;
    std::string m_notifyPath;
    int m_notifyFd = -1;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Inactive;
    pid_t m_pid = -1;
    unsigned int m_starts = 0;
    unsigned int m_ready = 0;
    unsigned int m_refused = 0;
    bool m_stopping = false;
    std::vector<std::chrono::steady_clock::time_point> m_startTimes;
    std::chrono::steady_clock::time_point m_lastExit{};
    std::chrono::steady_clock::time_point m_lastStart{};
    std::chrono::steady_clock::time_point m_restartAt{};
    bool m_restartPending = false;

    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

} // namespace oxtest
