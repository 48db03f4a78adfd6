#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace oxtest {

// Runs a program (found on PATH) to its end with standard output and error appended to
// `logFile`; its exit status, -1 when it could not be run or ended by a signal.
int runProgram(const std::vector<std::string>& args, const std::string& logFile);

// A program a test runs beside itself (a daemon, a simulator). It ends with the thread
// that started it (parent-death signal), so a test that dies leaves nothing running, and it
// inherits none of the test's descriptors. Stopped by the destructor at the latest.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `args` (args[0] is a path or a name on PATH) with the test's environment, in
    // which the "NAME=value" entries of `extraEnv` replace or add variables; standard output
    // and error go to `outputFile` (created or truncated). False when it cannot start.
    bool start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
        const std::string& outputFile);
    // Sends `signal` and waits for the end; the exit status, 128 + signal number when a
    // signal ended it, -1 when nothing was running.
    int stop(int signal = SIGTERM);
    // Whether it has not ended yet (reaps it when it has).
    bool running();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

} // namespace oxtest
