/*
 * Runs a mosquitto broker as a child process for tests. prepare runs once: it picks a port, makes
 * the password file with mosquitto_passwd, and writes a base configuration and the client
 * credentials file. start adds the extra configuration, forks and execs the broker, and polls
 * until the port accepts connections. stop, crash, pause and resume signal the recorded pid, and
 * m_pid <= 0 means no broker runs. ScopedEnv sets the credentials path variable and later restores
 * its previous state.
 */
#include "support/mosquitto_broker.h"
#include "support/time_scale.h"

#include "liboxio/mqtt/mqtt_intern_credentials.h"
#include "support/child_process.h"
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace oxtest {

namespace {


std::string randomPassword()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string password;
    for (int i = 0; i < 32; ++i) {
        // 32 characters, each drawn from the 62 letters and digits.
        password += alphabet[random() % (sizeof(alphabet) - 1)];
    }
    return password;
}

} // namespace

MosquittoBroker::MosquittoBroker() : m_password(randomPassword()) {}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

bool MosquittoBroker::prepare()
{
    // Later starts reuse the same port, password and files, which is how restart comes back on the
    // same port.
    if (m_prepared) {
        return true;
    }
    m_port = freeLoopbackPort();
    if (m_port <= 0) {
        m_error = "no free port";
        return false;
    }
    // -b takes the password from the command line and -c creates the file fresh; the tool's output
    // goes to passwd.log for the error text.
    if (runProgram({"mosquitto_passwd", "-b", "-c", passwordFile(), m_user, m_password}, m_dir.file("passwd.log")) !=
        0) {
        m_error = "mosquitto_passwd failed: " + TempDir::read(m_dir.file("passwd.log"));
        return false;
    }
    chmod(passwordFile().c_str(), 0600);
    std::ostringstream conf;
    conf << "listener " << m_port << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << passwordFile() << "\n"
         << "persistence false\n"
         << "log_dest file " << m_dir.file("mosquitto.log") << "\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "connection_messages true\n";
    if (geteuid() == 0) {
        // Otherwise the broker drops to the mosquitto user and cannot read the password
        // file in this private directory.
        conf << "user root\n";
    }
    m_dir.write("mosquitto.conf.base", conf.str());
    m_dir.write("mqtt-intern.conf", "user=" + m_user + "\npassword=" + m_password + "\n");
    chmod(credentialsFile().c_str(), 0600);
    m_prepared = true;
    return true;
}

bool MosquittoBroker::start()
{
    if (running()) {
        return true;
    }
    if (!prepare()) {
        return false;
    }
    // Rebuilt on every start from the base plus the addConfig lines, which is why added lines take
    // effect only at the next start.
    m_dir.write("mosquitto.conf", TempDir::read(m_dir.file("mosquitto.conf.base")) + m_extraConfig);
    std::string out = m_dir.file("broker.out");
    // Read before fork so the child can tell whether the parent died before the death signal was
    // set.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        m_error = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // A test that dies (crash, time-out) must not leave its broker behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // PR_SET_PDEATHSIG only covers a parent that dies after the call, and a changed parent pid
        // means it already died.
        if (getppid() != parent) {
            _exit(1);
        }
        // Broker output is appended to broker.out across restarts and quoted in error messages.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // The broker must not keep the test's client sockets open: a restart would
        // otherwise leave them in the clients' epoll sets after the clients closed them.
        close_range(3, ~0U, 0);
        std::string conf = configFile();
        // execlp returns only on failure, and 127 is then the exit status that waitUntilListening
        // reports.
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    m_pid = pid;
    // A broker that exits or never listens is stopped, so no stale pid stays recorded.
    if (!waitUntilListening()) {
        stop();
        return false;
    }
    return true;
}

bool MosquittoBroker::waitUntilListening()
{
    // The ten seconds go through scaled, so a scaled test run waits longer.
    auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG checks for an exit without blocking; a reaped child is gone, so m_pid is cleared
        // before reporting.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            // -1 stands for a death by signal, since WEXITSTATUS means something only after a
            // normal exit.
            m_error = "mosquitto exited (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                "): " + TempDir::read(m_dir.file("broker.out")) + logText();
            return false;
        }
        if (loopbackPortAccepts(m_port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_error = "mosquitto does not listen on port " + std::to_string(m_port);
    return false;
}

void MosquittoBroker::stop()
{
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, SIGTERM);
    // SIGCONT lets a paused broker act on the SIGTERM.
    kill(m_pid, SIGCONT);
    int status = 0;
    // Retries only when a signal interrupted the wait, and reaps the child so no zombie remains.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

void MosquittoBroker::crash()
{
    if (m_pid <= 0) {
        return;
    }
    // SIGKILL also ends a stopped process, so no SIGCONT is needed.
    kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

void MosquittoBroker::pause()
{
    if (m_pid > 0) {
        kill(m_pid, SIGSTOP);
    }
}

void MosquittoBroker::resume()
{
    if (m_pid > 0) {
        kill(m_pid, SIGCONT);
    }
}

bool MosquittoBroker::restart()
{
    stop();
    return start();
}

std::string MosquittoBroker::logText() const
{
    std::ifstream in(m_dir.file("mosquitto.log"));
    std::stringstream text;
    // A missing log file gives an empty string.
    text << in.rdbuf();
    return text.str();
}

MosquittoBroker::ScopedEnv::ScopedEnv(const std::string& credentialsFile)
{
    // Records whether the variable was set at all, so the destructor can unset it instead of
    // setting it empty.
    const char* old = std::getenv(oxio::MqttInternCredentials::PATH_ENV);
    if (old != nullptr) {
        m_hadValue = true;
        m_oldValue = old;
    }
    setenv(oxio::MqttInternCredentials::PATH_ENV, credentialsFile.c_str(), 1);
}

MosquittoBroker::ScopedEnv::~ScopedEnv()
{
    if (m_hadValue) {
        setenv(oxio::MqttInternCredentials::PATH_ENV, m_oldValue.c_str(), 1);
    } else {
        unsetenv(oxio::MqttInternCredentials::PATH_ENV);
    }
}

} // namespace oxtest
