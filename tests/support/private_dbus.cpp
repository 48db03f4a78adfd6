/*
 * Starts a private dbus-daemon from a generated config, learns its address through a pipe and
 * points DBUS_SYSTEM_BUS_ADDRESS at it, while stop() undoes both. start() writes bus.conf, forks a
 * child that runs the daemon with its stdout on the pipe, and reads one line back. The variable's
 * earlier value is saved so that stop() can restore it, or unset it when there was none. stop()
 * checks m_address and m_pid, so it does nothing when called a second time, as the destructor does
 * after an explicit stop().
 */
#include "support/private_dbus.h"
#include "support/time_scale.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oxtest {

namespace {

// The variable that system-bus connections made in this process and in its children read.
constexpr const char* ADDRESS_ENV = "DBUS_SYSTEM_BUS_ADDRESS";

} // namespace

PrivateDbus::~PrivateDbus()
{
    stop();
}

bool PrivateDbus::start()
{
    // The socket lives in the temporary directory, and the allow-all policy lets any user own any
    // name and send or receive every message type, so test services can take names without further
    // policy.
    const std::string conf = m_dir.write("bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" + m_dir.file("bus.socket") + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_type=\"method_call\"/>\n"
        "    <allow send_type=\"signal\"/>\n"
        "    <allow send_type=\"method_return\"/>\n"
        "    <allow send_type=\"error\"/>\n"
        "    <allow receive_type=\"method_call\"/>\n"
        "    <allow receive_type=\"signal\"/>\n"
        "    <allow receive_type=\"method_return\"/>\n"
        "    <allow receive_type=\"error\"/>\n"
        "  </policy>\n"
        "</busconfig>\n");

    int fds[2];
    // With O_CLOEXEC the read end does not reach the daemon; only the copy that dup2 puts at
    // stdout survives exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::string("pipe failed: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        m_error = std::string("fork failed: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // The daemon gets SIGTERM if the test process dies without calling stop().
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // --print-address=1 writes to fd 1, which is now the pipe.
        dup2(fds[1], STDOUT_FILENO);
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, STDERR_FILENO);
        }
        const std::string confOption = "--config-file=" + conf;
        execlp("dbus-daemon", "dbus-daemon", confOption.c_str(), "--nofork", "--print-address=1",
            static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    m_pid = pid;

    std::string line;
    char c = 0;
    // Reads one byte at a time so that nothing past the first newline is consumed; each byte waits
    // at most 10 s (scaled), and a timeout or EOF ends the loop.
    while (line.find('\n') == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(scaled(std::chrono::seconds(10)).count())) <= 0 || read(fds[0], &c, 1) != 1) {
            break;
        }
        line.push_back(c);
    }
    close(fds[0]);
    // No complete line means a timeout or an early exit; m_address is still empty here, so stop()
    // only kills and reaps the child and leaves the environment alone.
    if (line.empty() || line.back() != '\n') {
        m_error = "dbus-daemon did not print its address";
        stop();
        return false;
    }
    line.pop_back();
    m_address = line;

    if (const char* old = std::getenv(ADDRESS_ENV); old != nullptr) {
        m_hadAddress = true;
        m_oldAddress = old;
    }
    setenv(ADDRESS_ENV, m_address.c_str(), 1);
    return true;
}

void PrivateDbus::stop()
{
    // m_address is non-empty only after a successful start(), so the variable is touched only when
    // start() changed it.
    if (!m_address.empty()) {
        if (m_hadAddress) {
            setenv(ADDRESS_ENV, m_oldAddress.c_str(), 1);
        } else {
            unsetenv(ADDRESS_ENV);
        }
        m_address.clear();
    }
    // waitpid is retried on EINTR so the child is reaped; m_pid = -1 keeps a second call from
    // signalling again.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
}

} // namespace oxtest
