/*
 * Supervises one child program as its unit policy says, from a background thread. start binds the
 * notification socket, spawns the first process and starts run. Every 10 ms or so, run drains
 * notifications, reaps an ended main process, kills one that overruns TimeoutStartSec and performs
 * any restart that is due. Every field shared by the thread and callers is guarded by m_mutex, and
 * each change is announced on m_changed, which waitUntil and its wrappers wait on. stop sets
 * m_stopping, so the next reap ends in inactive instead of a restart.
 */
#include "support/unit_supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// The supervisor's own environment, which spawn copies into each child's.
extern char** environ;

namespace oxtest {

using Clock = std::chrono::steady_clock;

UnitSupervisor::UnitSupervisor(UnitPolicy policy, std::vector<std::string> argv,
    std::map<std::string, std::string> env, std::string outputFile, std::string notifySocketPath)
    : m_policy(std::move(policy)), m_argv(std::move(argv)), m_env(std::move(env)), m_output(std::move(outputFile)),
      m_notifyPath(std::move(notifySocketPath))
{
}

UnitSupervisor::~UnitSupervisor()
{
    // The program is stopped while the thread still runs, because stop waits for reapMain on that
    // thread to clear m_pid. The socket is closed only after the join, when nothing reads it any
    // more.
    stop(std::chrono::seconds(5));
    m_quit = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_notifyFd >= 0) {
        close(m_notifyFd);
        unlink(m_notifyPath.c_str());
    }
}

bool UnitSupervisor::start()
{
    // The socket is made on the first call only, so a start after stop reuses it and the thread. A
    // leftover file at the path is removed first because bind fails on an existing one.
    if (m_notifyFd < 0) {
        unlink(m_notifyPath.c_str());
        m_notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must leave room for a terminating zero, which the zeroed address supplies.
        if (m_notifyFd < 0 || m_notifyPath.size() >= sizeof(address.sun_path)) {
            return false;
        }
        std::memcpy(address.sun_path, m_notifyPath.c_str(), m_notifyPath.size());
        int on = 1;
        // The sender's credentials tell the main process from others (NotifyAccess=main).
        if (bind(m_notifyFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            setsockopt(m_notifyFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
        // Forgetting earlier start times makes the rate limit count only starts since this call.
        m_startTimes.clear();
        if (!spawn()) {
            return false;
        }
    }
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { run(); });
    }
    return true;
}

void UnitSupervisor::stop(std::chrono::milliseconds timeout)
{
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_restartPending = false;
        pid = m_pid;
        if (pid > 0) {
            m_state = State::Deactivating;
        }
    }
    // Without a live process the state stays as it is, failed for instance.
    if (pid <= 0) {
        return;
    }
    // Only the main process gets SIGTERM; reapMain kills the rest of its group once it has ended.
    kill(pid, SIGTERM);
    if (!waitUntil([this] { return m_pid <= 0; }, timeout)) {
        kill(pid, SIGKILL);
        waitUntil([this] { return m_pid <= 0; }, std::chrono::seconds(10));
    }
}

// Under the lock.
bool UnitSupervisor::spawn()
{
    // The child's environment is the supervisor's own, then `env`, where an empty value removes a
    // variable. NOTIFY_SOCKET is set last, so `env` cannot change it.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const size_t equals = entry.find('=');
        if (equals != std::string::npos) {
            all[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : m_env) {
        if (value.empty()) {
            all.erase(name);
        } else {
            all[name] = value;
        }
    }
    all["NOTIFY_SOCKET"] = m_notifyPath;
    std::vector<std::string> envText;
    for (const auto& [name, value] : all) {
        envText.push_back(name + "=" + value);
    }
    // These pointers point into m_argv and envText, which live until spawn returns. execve does
    // not search PATH, so argv[0] must be a path.
    std::vector<char*> args;
    for (std::string& arg : m_argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envText) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // Taken before fork: if the test dies before prctl runs, the death signal never comes, and the
    // changed parent id tells the child to leave.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // A test that dies must not leave its daemon behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        // Its own process group lets reapMain's kill(-pid) reach the program's helpers and not the
        // test.
        setpgid(0, 0);
        const int fd = open(m_output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        close_range(3, ~0U, 0);
        // A child inherits the forking thread's signal mask and execve keeps it, so the mask is
        // emptied for the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), envp.data());
        // A failed execve ends with 127, which restartsAfter treats as an unclean exit.
        _exit(127);
    }
    m_pid = pid;
    ++m_starts;
    m_lastStart = Clock::now();
    m_startTimes.push_back(m_lastStart);
    m_state = m_policy.notifies() ? State::Activating : State::Active;
    m_changed.notify_all();
    return true;
}

void UnitSupervisor::run()
{
    while (!m_quit) {
        pollfd p{m_notifyFd, POLLIN, 0};
        poll(&p, 1, 10);
        readNotifications();
        reapMain();
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        // Only a start still waiting for readiness with a live process is timed out; 0 and
        // infinity turn the limit off. m_pid is checked because Activating also marks the wait for
        // an automatic restart. reapMain sees the SIGKILL in a later round as a signal death.
        if (m_state == State::Activating && m_policy.timeoutStartSec.count() > 0 &&
            m_policy.timeoutStartSec != std::chrono::milliseconds::max() && now - m_lastStart > m_policy.timeoutStartSec &&
            m_pid > 0) {
            kill(m_pid, SIGKILL);
        }
        if (m_restartPending && !m_stopping && now >= m_restartAt) {
            m_restartPending = false;
            // The start rate limit: the burst counts starts within the interval.
            const auto interval = m_policy.startLimitInterval;
            // With burst 5 and interval 10 s, five starts in the last 10 s (the first start
            // included) give recent 5, so the unit fails. Because m_restartPending is already
            // cleared, it stays failed. A burst or interval of 0 turns the check off.
            if (interval.count() > 0 && m_policy.startLimitBurst > 0) {
                unsigned int recent = 0;
                for (const auto& at : m_startTimes) {
                    if (now - at < interval) {
                        ++recent;
                    }
                }
                if (recent >= m_policy.startLimitBurst) {
                    m_state = State::Failed;
                    m_changed.notify_all();
                    continue;
                }
            }
            if (!spawn()) {
                m_state = State::Failed;
                m_changed.notify_all();
            }
        }
    }
}

// Drains every waiting datagram without blocking. The sender's pid comes from SCM_CREDENTIALS and
// stays -1 without it. With "main" only the current main process is heard, "all" accepts any
// sender, and any other value refuses every message, with each refusal counted.
void UnitSupervisor::readNotifications()
{
    while (true) {
        char buffer[4096];
        iovec iov{buffer, sizeof(buffer) - 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t got = recvmsg(m_notifyFd, &message, MSG_DONTWAIT);
        if (got < 0) {
            return;
        }
        pid_t sender = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
                sender = credentials.pid;
            }
        }
        const std::string text(buffer, static_cast<size_t>(got));
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string access = m_policy.effectiveNotifyAccess();
        const bool allowed = access == "all" || (access == "main" && sender == m_pid && m_pid > 0);
        if (!allowed) {
            ++m_refused;
            continue;
        }
        // One datagram holds newline-separated assignments.
        size_t at = 0;
        // The <= handles a last line with no newline; a trailing newline leaves an empty last
        // segment that matches nothing. For "READY=1\nSTATUS=up" only the first line acts. Every
        // READY=1 is counted, even when the unit is already active.
        while (at <= text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (text.compare(at, end - at, "READY=1") == 0) {
                ++m_ready;
                if (m_state == State::Activating) {
                    m_state = State::Active;
                }
            } else if (text.compare(at, end - at, "STOPPING=1") == 0 && m_state == State::Active) {
                m_state = State::Deactivating;
            }
            at = end + 1;
        }
        m_changed.notify_all();
    }
}

// WNOWAIT only looks at the ended child. The child stays a zombie, so its group id is still
// reserved for kill(-pid); waitpid then reaps it.
void UnitSupervisor::reapMain()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pid <= 0) {
        return;
    }
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != m_pid) {
        return;
    }
    // Whatever the main process left in its group (helpers) goes with it, as with
    // KillMode=control-group; the group's id cannot be reused while the main process is
    // not yet reaped.
    kill(-m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_lastExit = Clock::now();
    // A signal death reports exit code 0 and a normal exit reports signal 0, which is the form
    // restartsAfter expects.
    const int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (m_stopping) {
        m_state = State::Inactive;
    } else if (m_policy.restartsAfter(exitCode, signal)) {
        m_state = State::Activating; // "activating (auto-restart)"
        m_restartPending = true;
        m_restartAt = m_lastExit + m_policy.restartSec;
    } else {
        // Without a restart, only exit 0 with no signal ends inactive; a SIGTERM the supervisor
        // did not send, for one, leaves the unit failed.
        m_state = (exitCode == 0 && signal == 0) ? State::Inactive : State::Failed;
    }
    m_changed.notify_all();
}

UnitSupervisor::State UnitSupervisor::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

const char* UnitSupervisor::stateName(State state)
{
    switch (state) {
    case State::Inactive:
        return "inactive";
    case State::Activating:
        return "activating";
    case State::Active:
        return "active";
    case State::Deactivating:
        return "deactivating";
    case State::Failed:
        return "failed";
    }
    return "";
}

pid_t UnitSupervisor::mainPid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pid;
}

unsigned int UnitSupervisor::starts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_starts;
}

unsigned int UnitSupervisor::readyCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ready;
}

unsigned int UnitSupervisor::refusedNotifications() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

std::chrono::steady_clock::time_point UnitSupervisor::lastExit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastExit;
}

std::chrono::steady_clock::time_point UnitSupervisor::lastStart() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastStart;
}

// The predicate runs under m_mutex, so it may read fields directly. It is checked before waiting
// and after each notify, and its last value is returned.
bool UnitSupervisor::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, predicate);
}

bool UnitSupervisor::waitForState(State state, std::chrono::milliseconds timeout)
{
    return waitUntil([this, state] { return m_state == state; }, timeout);
}

bool UnitSupervisor::waitForActiveStart(unsigned int count, std::chrono::milliseconds timeout)
{
    // m_starts counts every start since construction, so count 2 waits for the first restart to
    // become active.
    return waitUntil([this, count] { return m_state == State::Active && m_starts >= count; }, timeout);
}

} // namespace oxtest
