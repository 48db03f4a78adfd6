#pragma once

// The cfghubd program as a child process, and the datagram socket systemd would listen on
// for its notifications.

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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

// An AF_UNIX datagram socket at a path, as NOTIFY_SOCKET names it.
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : m_path(std::move(path))
    {
        unlink(m_path.c_str());
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    ~NotifySocket()
    {
        close(m_fd);
        unlink(m_path.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next datagram, none when nothing came within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[512];
        ssize_t got = recv(m_fd, buffer, sizeof(buffer), 0);
        if (got < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<size_t>(got));
    }

    // Waits until a datagram equal to `text` came; false after `timeout`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            auto message = receive(left);
            if (message && *message == text) {
                return true;
            }
        }
    }

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

} // namespace cfgtest
