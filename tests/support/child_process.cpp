/*
 * Starts programs with fork and execvpe, building argv and envp as pointer arrays before the fork.
 * runProgram copies the environment, appends output to a log and waits for the exit. ChildProcess
 * merges extra variables over the environment, truncates its output file, asks for SIGTERM on
 * parent death, and reaps in stop or running.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace oxtest {

namespace {

// The pointers point into `strings`, so that vector must stay alive and unresized while they are
// used; the final null ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// The wait status of the ended child; false when it cannot be had.
bool waitFor(pid_t pid, int& status)
{
    // A signal interrupting the wait is retried, so only real errors return false.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Everything the child needs is prepared before fork(): after it, in a test with threads,
// only async-signal-safe calls are allowed.
pid_t launch(std::vector<std::string> args, std::vector<std::string> env, const std::string& outputFile, int flags,
    bool dieWithParent)
{
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (dieWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, the death signal would never come, so the
        // child exits at once with 127.
        if (getppid() != parent) {
            _exit(127);
        }
    }
    // If the output file cannot be opened, the child keeps the inherited stdout and stderr.
    int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | flags, 0600);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    close_range(3, ~0U, 0);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
}

} // namespace

int runProgram(const std::vector<std::string>& args, const std::string& logFile)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    const pid_t pid = launch(args, env, logFile, O_APPEND, false);
    int status = 0;
    if (pid < 0 || !waitFor(pid, status) || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
    const std::string& outputFile)
{
    stop();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            // Matching "NAME=" rather than the prefix alone: for name "PATH", "PATH=/x" replaces
            // it but "PATHX=1" does not.
            replaced = replaced || extra.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    m_pid = launch(args, env, outputFile, O_TRUNC, true);
    return m_pid > 0;
}

int ChildProcess::stop(int signal)
{
    if (m_pid <= 0) {
        return -1;
    }
    kill(m_pid, signal);
    int status = 0;
    const bool ended = waitFor(m_pid, status);
    m_pid = -1;
    if (!ended) {
        return -1;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child ended by SIGTERM (15) gives 143.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool ChildProcess::running()
{
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    // WNOHANG returns 0 while the child still runs; an error return also counts as running.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

} // namespace oxtest
