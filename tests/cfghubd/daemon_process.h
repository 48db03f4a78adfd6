#pragma once

// The cfghubd program as a child process; oxtest::NotifyReceiver is systemd's end of its
// notifications.

#include "support/notify_receiver.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace cfgtest {

inline std::string cfghubdBinary()
{
    return std::string(OX_BINARY_DIR) + "/cfghubd/cfghubd";
}

class ChildProcess {
public:
    // Runs argv with the environment of the test plus `env`, standard output and error into
    // `outputFile`.
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& outputFile)
    {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            size_t eq = entry.find('=');
            if (eq != std::string::npos) {
                all[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
        }
        for (const auto& [name, value] : env) {
            if (value.empty()) {
                all.erase(name);
            } else {
                all[name] = value;
            }
        }
        std::vector<std::string> envText;
        for (const auto& [name, value] : all) {
            envText.push_back(name + "=" + value);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            // A group of its own: killing the group also ends what a tracer started.
            setpgid(0, 0);
            int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
    }

    ~ChildProcess()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            if (!m_status) {
                waitpid(m_pid, nullptr, 0);
            }
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The wait status once the process ended, none while it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status) {
            int status = 0;
            pid_t rc = waitpid(m_pid, &status, WNOHANG);
            if (rc == m_pid) {
                m_status = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_status;
    }

    // Signals the process; SIGKILL goes to its whole group.
    void kill(int signal = SIGKILL)
    {
        if (m_pid > 0) {
            ::kill(signal == SIGKILL ? -m_pid : m_pid, signal);
            if (!m_status) {
                wait(std::chrono::seconds(30));
            }
        }
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

} // namespace cfgtest
