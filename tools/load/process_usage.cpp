/*
 * Starts one child program with fork and execv, then reads what it uses from /proc/<pid>: resident
 * memory from status, CPU ticks from stat, and voluntary context switches from the status of each
 * of its threads. m_pid is the only state. start sets it and stop resets it to -1. The readers
 * return 0 when the /proc files cannot be read, as after stop.
 */
#include "tools/load/process_usage.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

bool ProcessUsage::start(const std::vector<std::string>& argv, const std::string& outputFile)
{
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // Taken before fork so the child can check it: if the parent dies before the child sets its
    // death signal, getppid no longer matches and the child quits instead of running on without a
    // parent.
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0) {
        return false;
    }
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(1);
        }
        const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // The child keeps only standard input, output and error, not the parent's other
        // descriptors such as its sockets.
        close_range(3, ~0U, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    return true;
}

bool ProcessUsage::running()
{
    return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0;
}

int ProcessUsage::stop()
{
    if (m_pid <= 0) {
        return -1;
    }
    kill(m_pid, SIGTERM);
    int status = 0;
    // 1000 polls 10 ms apart make the 10 s grace before SIGKILL.
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            // -1 when the child ended by a signal rather than by exiting.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return -1;
}

long ProcessUsage::rssKiB() const
{
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // A line "VmRSS:   1234 kB" leaves "   1234 kB", which stol reads as 1234, skipping
            // the spaces and stopping at the unit.
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

double ProcessUsage::cpuSeconds() const
{
    std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command (which may hold spaces) start behind the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // The two skipped characters are the ')' and the space after it, so the first field read is
    // the state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
        }
    }
    // Converts clock ticks to seconds: 250 ticks at 100 ticks per second give 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

unsigned long long ProcessUsage::wakeUps() const
{
    unsigned long long total = 0;
    std::error_code error;
    // With the error_code form, a process that is gone yields no entries and a total of 0 instead
    // of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}
