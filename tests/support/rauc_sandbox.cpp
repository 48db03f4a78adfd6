/*
 * Builds a working RAUC installation in a temporary directory and runs "rauc service" against it.
 * It sets up a shell boot loader backend whose state lives in boot/ files, two 4 MiB slot files, a
 * trusted and a foreign signer made by openssl, a status file with the booted version, and a
 * system.conf that ties them together. start() prepares all of this, forks rauc with its output in
 * rauc.log, then polls the system bus until the service owns its name. Tests then make bundles
 * with makeBundle(), pause installations through the hold file, and read the backend's files
 * through slotState() and primary(). run() starts every other external tool.
 */
#include "support/rauc_sandbox.h"
#include "support/time_scale.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace oxtest {

namespace {

// Each subcommand reads or writes a file beside the script. set-primary loops while boot/hold
// exists, touching held each round: 1200 rounds of 0.05 s give the 60 s limit. It then writes the
// new primary and marks that slot good. get-current always answers A, matching
// --override-boot-slot=A.
constexpr const char* BACKEND = R"(#!/bin/sh
# Boot loader backend of the test installer: state in files next to this script.
DIR=$(dirname "$0")
case "$1" in
get-primary) cat "$DIR/primary" ;;
set-primary)
    # A test may hold the installation here (RAUC is busy meanwhile); 60 s at most.
    n=0
    while [ -e "$DIR/hold" ] && [ $n -lt 1200 ]; do touch "$DIR/held"; sleep 0.05; n=$((n + 1)); done
    echo "$2" > "$DIR/primary"; echo good > "$DIR/state.$2" ;;
get-state) cat "$DIR/state.$2" ;;
set-state) echo "$3" > "$DIR/state.$2" ;;
get-current) echo A ;;
*) exit 1 ;;
esac
)";

// Strips trailing newlines, carriage returns and spaces, so the backend's "A\n" compares as "A".
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

// Returns -1 when pipe or fork fails or the child did not exit normally, for instance when killed
// by a signal; otherwise the exit code, with 127 meaning exec failed.
int RaucSandbox::run(const std::vector<std::string>& argv, std::string* output)
{
    int fds[2];
    // O_CLOEXEC leaves the child only the copies that dup2 puts at fds 1 and 2, so EOF comes once
    // the program closes them.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // execvp takes char* but does not modify the strings; they stay valid because argv
        // outlives the exec.
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reading to EOF before waitpid keeps a chatty child from blocking on a full pipe; EINTR is
    // retried, and any other error ends the read with the text so far.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RaucSandbox::~RaucSandbox()
{
    stop();
}

// Three openssl steps, each using the previous step's files: a self-signed CA allowed to sign
// certificates, a signer key with a request, then the CA signing that request into name.pem. The
// first failure stops with openssl's output in m_error.
bool RaucSandbox::makeKeys(const std::string& name)
{
    const std::string dir = m_dir.path() + "/pki/";
    std::string output;
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + name + "-ca.key", "-out",
            dir + name + "-ca.pem", "-days", "365", "-subj", "/CN=" + name + " test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + name + ".key", "-out",
            dir + name + ".csr", "-subj", "/CN=" + name + " signer"},
        {"openssl", "x509", "-req", "-in", dir + name + ".csr", "-CA", dir + name + "-ca.pem", "-CAkey",
            dir + name + "-ca.key", "-CAcreateserial", "-out", dir + name + ".pem", "-days", "365"},
    };
    for (const auto& step : steps) {
        if (run(step, &output) != 0) {
            m_error = "openssl failed: " + output;
            return false;
        }
    }
    return true;
}

bool RaucSandbox::start(const std::string& bootedVersion)
{
    const std::string& w = m_dir.path();
    // Placeholder files so that pki/ and mnt/ are present before openssl writes keys there and
    // rauc mounts there.
    m_dir.write("pki/.keep", "");
    m_dir.write("mnt/.keep", "");
    // Initial backend state: A is primary and both slots are good.
    m_dir.write("boot/primary", "A\n");
    m_dir.write("boot/state.A", "good\n");
    m_dir.write("boot/state.B", "good\n");
    const std::string backend = m_dir.write("boot/backend.sh", BACKEND);
    // Made executable so rauc can run it directly through its shebang line.
    chmod(backend.c_str(), 0755);
    // Only trusted's CA goes into the keyring, so bundles signed with the foreign key fail
    // verification.
    if (!makeKeys("trusted") || !makeKeys("foreign")) {
        return false;
    }
    // truncate grows each empty file to 4 MiB, room for the 64 KiB image that makeBundle() writes.
    for (const char* slot : {"slots/rootfs0.img", "slots/rootfs1.img"}) {
        const std::string path = m_dir.write(slot, "");
        if (truncate(path.c_str(), 4 * 1024 * 1024) != 0) {
            m_error = "cannot size the slot files";
            return false;
        }
    }
    // Records rootfs.0's bundle version in RAUC's status file in the data directory, so the booted
    // slot reports bootedVersion.
    m_dir.write("data/central.raucs",
        "[slot.rootfs.0]\nbundle.compatible=pyr\nbundle.version=" + bootedVersion + "\nstatus=ok\n");
    // Bundles must carry compatible "pyr"; bootloader=custom sends boot decisions to the backend
    // script, and the two slots get the boot names A and B.
    const std::string conf = m_dir.write("system.conf",
        "[system]\ncompatible=pyr\nbootloader=custom\ndata-directory=" + w + "/data\n\n"
        "[handlers]\nbootloader-custom-backend=" + backend + "\n\n"
        "[keyring]\npath=" + w + "/pki/trusted-ca.pem\n\n"
        "[slot.rootfs.0]\ndevice=" + w + "/slots/rootfs0.img\ntype=raw\nbootname=A\n\n"
        "[slot.rootfs.1]\ndevice=" + w + "/slots/rootfs1.img\ntype=raw\nbootname=B\n");

    const pid_t pid = fork();
    if (pid < 0) {
        m_error = std::string("fork failed: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // rauc's output goes to rauc.log, which waitForService() quotes if the service ends early.
        const int log = open((w + "/rauc.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        const std::string confOption = "--conf=" + conf;
        const std::string mountOption = "--mount=" + w + "/mnt";
        execlp("rauc", "rauc", confOption.c_str(), mountOption.c_str(), "service", "--override-boot-slot=A",
            static_cast<char*>(nullptr));
        _exit(127);
    }
    m_pid = pid;
    // m_pid is set before waiting, so after a timeout the service keeps running until stop() or
    // the destructor ends it.
    return waitForService();
}

bool RaucSandbox::waitForService()
{
    // Connects through DBUS_SYSTEM_BUS_ADDRESS, so to the private bus once a PrivateDbus has
    // started, and asks NameHasOwner every 10 ms for up to 5 s (scaled).
    auto connection = sdbus::createSystemBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    while (std::chrono::steady_clock::now() < deadline) {
        bool owned = false;
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string("de.pengutronix.rauc"))
            .storeResultsTo(owned);
        if (owned) {
            return true;
        }
        int status = 0;
        // WNOHANG notices an early exit, such as a rejected config, without blocking; the child is
        // reaped, so m_pid becomes -1 and stop() sends no signal.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_error = "rauc service ended: " + TempDir::read(m_dir.file("rauc.log"));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_error = "rauc service did not take its bus name";
    return false;
}

void RaucSandbox::stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
}

// Each bundle gets its own numbered content directory (the first call uses bundle-content-1), so
// earlier contents stay intact; returns "" with error() set when rauc fails.
std::string RaucSandbox::makeBundle(const std::string& name, const std::string& compatible,
    const std::string& version, bool foreignKey)
{
    const std::string content = "bundle-content-" + std::to_string(++m_bundles);
    m_dir.write(content + "/manifest.raucm",
        "[update]\ncompatible=" + compatible + "\nversion=" + version + "\n\n[image.rootfs]\nfilename=rootfs.img\n");
    m_dir.write(content + "/rootfs.img", std::string(64 * 1024, 'R'));
    const std::string key = foreignKey ? "foreign" : "trusted";
    const std::string out = m_dir.file(name);
    std::string output;
    if (run({"rauc", "bundle", "--cert=" + m_dir.file("pki/" + key + ".pem"),
            "--key=" + m_dir.file("pki/" + key + ".key"), m_dir.file(content), out},
            &output)
        != 0) {
        m_error = "rauc bundle failed: " + output;
        return {};
    }
    return out;
}

void RaucSandbox::holdInstallations(bool hold)
{
    if (hold) {
        m_dir.write("boot/hold", "");
    } else {
        // Removing the file lets the backend's set-primary loop finish.
        unlink(m_dir.file("boot/hold").c_str());
    }
}

bool RaucSandbox::installationHeld() const
{
    // The backend touches "held" while it waits, and nothing here removes the file, so this stays
    // true after the hold is released.
    return access(m_dir.file("boot/held").c_str(), F_OK) == 0;
}

std::string RaucSandbox::slotState(const std::string& bootname) const
{
    return trimmed(TempDir::read(m_dir.file("boot/state." + bootname)));
}

std::string RaucSandbox::primary() const
{
    return trimmed(TempDir::read(m_dir.file("boot/primary")));
}

} // namespace oxtest
