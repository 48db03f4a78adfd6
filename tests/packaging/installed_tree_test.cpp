// The tree that `cmake --install` lays out for a device image (a ctest fixture installs
// the build tree below OX_INSTALL_ROOT): its files, its pkg-config files, its systemd units,
// its manual pages, and the broker configuration with the daemons started from the tree.
#include "cfghubd/daemon_process.h"
#include "liboxcan/service/firmware_update.h"
#include "liboxcan/service/functiondata_k5.h"
#include "liboxio/mqtt/config_paths.h"
#include "liboxio/mqtt/mqtt_intern_credentials.h"
#include "liboxio/runtime/json_schema.h"
#include "program_output.h"
#include "support/loopback_port.h"
#include "support/private_dbus.h"
#include "support/temp_dir.h"
#include "support/uboot_env_file.h"
#include "tools/vcan/vcan_hub.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using oxtest::freeLoopbackPort;
using oxtest::loopbackPortAccepts;
using pkgtest::readText;
using pkgtest::runProgram;

// The install fixture's output; every device path is checked as ROOT plus that path.
const std::string ROOT = OX_INSTALL_ROOT;
// The device path without ROOT, so ROOT + LIBDIR is the directory inside the tree and LIBDIR alone
// is what pkg-config and the packages name.
const std::string LIBDIR = std::string(OX_INSTALL_PREFIX) + "/" + OX_INSTALL_LIBDIR;
const std::string UNIT_DIR = ROOT + "/lib/systemd/system/";
// Every unit, manual page and process loop below runs over these three names.
const char* const DAEMONS[] = {"busgated", "cfghubd", "fwswapd"};



// The values of every "key=" line of a unit file, in order.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key)
{
    std::vector<std::string> values;
    std::istringstream lines(readText(UNIT_DIR + unit));
    for (std::string line; std::getline(lines, line);) {
        // The '=' is part of the prefix, so key "Environment" does not match "EnvironmentFile=…",
        // and indented or commented-out lines never match.
        if (line.rfind(key + "=", 0) == 0) {
            values.push_back(line.substr(key.size() + 1));
        }
    }
    return values;
}

// The credentials file a daemon's unit gives it.
std::string unitCredentialsFile(const std::string& daemon)
{
    // For a unit line "Environment=NAME=/etc/oxio/x.conf", unitValues yields
    // "NAME=/etc/oxio/x.conf", and the part after "NAME=" is returned when NAME is PATH_ENV.
    const std::string prefix = std::string(oxio::MqttInternCredentials::PATH_ENV) + "=";
    for (const std::string& value : unitValues(daemon + ".service", "Environment")) {
        if (value.rfind(prefix, 0) == 0) {
            return value.substr(prefix.size());
        }
    }
    // An empty path when no Environment line sets the variable; callers then see a mismatch or a
    // failed read rather than a crash.
    return "";
}



// A libmosquitto client (MQTT 5) with one login: publishes with QoS 1 and reports the
// broker's reason code, and keeps the last message of every topic it subscribed to.
class LoginClient {
public:
    // `this` is passed as the userdata, so the captureless lambdas below, which convert to C
    // callbacks, can reach the object. They run on the loop thread started by connect, so each one
    // changes state only through update.
    LoginClient(const std::string& user, const std::string& password) : m_mosq(mosquitto_new(nullptr, true, this))
    {
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        if (!user.empty()) {
            mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str());
        }
        // Any CONNACK, success or refusal, leaves a value of 0 or more, which is what connect
        // waits for.
        mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<LoginClient*>(self)->update([&](LoginClient& c) { c.m_connectResult = rc; });
        });
        mosquitto_publish_v5_callback_set(
            m_mosq, [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
                // The PUBACK reason is stored under the message id that publish waits on.
                static_cast<LoginClient*>(self)->update([&](LoginClient& c) { c.m_acks[mid] = reason; });
            });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int mid, int, const int*) {
            // A SUBACK is recorded as 0 in the same map, so subscribe can wait for its message id
            // the same way publish does.
            static_cast<LoginClient*>(self)->update([&](LoginClient& c) { c.m_acks[mid] = 0; });
        });
        mosquitto_message_v5_callback_set(
            m_mosq, [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
                // Copied with its length, since an MQTT payload need not end with a zero byte.
                std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
                // A later message on the same topic replaces the earlier one, so only the last one
                // is kept.
                static_cast<LoginClient*>(self)->update(
                    [&](LoginClient& c) { c.m_messages[message->topic] = payload; });
            });
    }
    ~LoginClient()
    {
        // The loop thread is stopped before destroy, so no callback can reach a destroyed object.
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    LoginClient(const LoginClient&) = delete;
    LoginClient& operator=(const LoginClient&) = delete;

    // The broker's CONNACK reason code; -1 when none came.
    int connect(int port)
    {
        // 60 is the keepalive in seconds; if either call fails, the method returns at once without
        // waiting.
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
            return -1;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // After 10 s with no CONNACK, m_connectResult is still -1, which is then returned.
        m_changed.wait_for(lock, 10s, [this] { return m_connectResult >= 0; });
        return m_connectResult;
    }

    // The PUBACK reason code; -1 when the publish failed or no answer came.
    int publish(const std::string& topic, const std::string& payload, const std::string& responseTopic = "")
    {
        mosquitto_property* properties = nullptr;
        if (!responseTopic.empty()) {
            // Only the .dat save request uses this property; the answer comes back on that topic.
            mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        }
        int mid = 0;
        // QoS 1, not retained; the properties are freed whether or not the publish was accepted.
        int rc = mosquitto_publish_v5(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
            false, properties);
        mosquitto_property_free_all(&properties);
        if (rc != MOSQ_ERR_SUCCESS) {
            return -1;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_acks.count(mid) != 0; });
        // Tests treat values below 0x80 as success, the MQTT 5 range for positive reason codes.
        return m_acks.count(mid) != 0 ? m_acks[mid] : -1;
    }

    bool subscribe(const std::string& filter)
    {
        int mid = 0;
        if (mosquitto_subscribe(m_mosq, &mid, filter.c_str(), 1) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // True when the SUBACK came within 10 s; the granted QoS is not checked.
        return m_changed.wait_for(lock, 10s, [&] { return m_acks.count(mid) != 0; });
    }

    // The last message on `topic` once `accept` takes it; none after `timeout`.
    std::optional<std::string> waitFor(const std::string& topic,
        const std::function<bool(const std::string&)>& accept, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before any waiting, so a message that came earlier counts, and a
        // 0 ms timeout just reads the current state. accept runs while the lock is held.
        bool got = m_changed.wait_for(lock, timeout, [&] {
            auto it = m_messages.find(topic);
            return it != m_messages.end() && accept(it->second);
        });
        // When got is true, the topic is present, so operator[] only reads it.
        return got ? std::optional<std::string>(m_messages[topic]) : std::nullopt;
    }

    // Names of every topic on which a message has arrived; compared against the topics that should
    // have got through.
    std::set<std::string> topics()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::set<std::string> names;
        for (const auto& [topic, payload] : m_messages) {
            names.insert(topic);
        }
        return names;
    }

private:
    // Notifies after the lock is released, so woken waiters do not block at once on the mutex held
    // by the callback thread.
    template <typename Change>
    void update(Change change)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change(*this);
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // -1 until a CONNACK arrives.
    int m_connectResult = -1;
    // Message id to reason code, shared by PUBACKs and SUBACKs.
    std::map<int, int> m_acks;
    // Topic to last payload.
    std::map<std::string, std::string> m_messages;
    mosquitto* m_mosq;
};

TEST(InstalledTree, HoldsWhatADeviceImageNeeds)
{
    ASSERT_TRUE(fs::is_directory(ROOT)) << ROOT << " is missing: the install fixture did not run";
    struct Entry {
        std::string path;
        // Mode 0 is used for the libraries and their .so links, whose bits are not checked.
        mode_t mode; // permission bits; 0: only present
    };
    const std::vector<Entry> entries = {
        {"/usr/bin/busgated", 0755},
        {"/usr/sbin/cfghubd", 0755},
        {"/usr/bin/fwswapd", 0755},
        {"/usr/sbin/ox-mqtt-credentials", 0755},
        {LIBDIR + "/liboxio.so.0", 0},
        {LIBDIR + "/liboxio.so", 0},
        {LIBDIR + "/liboxcan.so.0", 0},
        {LIBDIR + "/liboxcan.so", 0},
        {LIBDIR + "/pkgconfig/liboxio.pc", 0644},
        {LIBDIR + "/pkgconfig/liboxcan.pc", 0644},
        {"/usr/include/liboxio/mqtt/mqtt.h", 0644},
        {"/usr/include/liboxcan/service/galvori.h", 0644},
        {"/lib/systemd/system/busgated.service", 0644},
        {"/lib/systemd/system/cfghubd.service", 0644},
        {"/lib/systemd/system/fwswapd.service", 0644},
        {"/lib/systemd/system/ox-mqtt-credentials.service", 0644},
        {"/lib/systemd/system/ox-utils.target", 0644},
        {"/lib/systemd/system/ox-dat-services.target", 0644},
        {"/lib/systemd/system/mosquitto.service.d/oxio-gateway.conf", 0644},
        {"/etc/mosquitto/conf.d/oxio-gateway.conf", 0644},
        {"/etc/mosquitto/oxio-gateway.acl", 0644},
        {"/usr/share/man/man8/busgated.8", 0644},
        {"/usr/share/man/man8/cfghubd.8", 0644},
        {"/usr/share/man/man8/fwswapd.8", 0644},
        {"/usr/share/doc/oxgateway/mqtt-api.md", 0644},
    };
    for (const Entry& entry : entries) {
        struct stat info {};
        // stat follows symbolic links, so a .so link whose target is missing fails here too.
        ASSERT_EQ(stat((ROOT + entry.path).c_str(), &info), 0) << entry.path;
        if (entry.mode != 0) {
            // The mask keeps the permission, setuid, setgid and sticky bits and drops the file
            // type.
            EXPECT_EQ(info.st_mode & 07777, entry.mode) << entry.path;
        }
    }
    // The tree carries only the internal user's login, a setting of its own; the daemons'
    // logins and the broker's password file are made on the device.
    std::vector<std::string> credentials;
    for (const auto& file : fs::directory_iterator(ROOT + "/etc/oxio")) {
        credentials.push_back(file.path().filename().string());
    }
    // With only one name expected, the unspecified directory order does not matter.
    EXPECT_EQ(credentials, std::vector<std::string>{"mqtt-intern.conf"});
    struct stat info {};
    ASSERT_EQ(stat((ROOT + "/etc/oxio/mqtt-intern.conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    std::string why;
    auto intern = oxio::MqttInternCredentials::readFile(ROOT + "/etc/oxio/mqtt-intern.conf", &why);
    ASSERT_TRUE(intern) << why;
    EXPECT_EQ(intern->user, "ox-intern");
    // The broker's password file must not come with the tree.
    EXPECT_FALSE(fs::exists(ROOT + "/etc/mosquitto/oxio-gateway.passwd"));
}

TEST(InstalledTree, SchemaDirectoryIsWhereTheRuntimeLooksAndHoldsEverySchema)
{
    // Copied before unsetenv, so the saved value does not depend on the pointer getenv returned.
    // Unsetting it makes pathToJsonSchema give its built-in directory; the variable is restored
    // afterwards only if it was set before.
    const char* moved = std::getenv("OX_JSON_SCHEMA_PATH");
    std::string saved = moved != nullptr ? moved : "";
    unsetenv("OX_JSON_SCHEMA_PATH");
    const std::string schemaDir = pathToJsonSchema();
    if (moved != nullptr) {
        setenv("OX_JSON_SCHEMA_PATH", saved.c_str(), 1);
    }

    std::set<std::string> source;
    const std::string sourceDir = std::string(OX_SOURCE_DIR) + "/schemas/";
    for (const auto& file : fs::recursive_directory_iterator(sourceDir)) {
        // Only .json files count on the source side, but every regular file counts on the
        // installed side, so a stray installed file breaks the equality.
        if (file.is_regular_file() && file.path().extension() == ".json") {
            source.insert(fs::relative(file.path(), sourceDir).string());
        }
    }
    std::set<std::string> installed;
    // schemaDir is a device path, so it is looked up below ROOT.
    ASSERT_TRUE(fs::is_directory(ROOT + schemaDir)) << schemaDir;
    for (const auto& file : fs::recursive_directory_iterator(ROOT + schemaDir)) {
        if (file.is_regular_file()) {
            installed.insert(fs::relative(file.path(), ROOT + schemaDir).string());
        }
    }
    // Guards against the case where two empty sets compare equal and the test passes with nothing
    // to check.
    EXPECT_FALSE(source.empty());
    EXPECT_EQ(installed, source);
}

TEST(InstalledTree, PkgConfigFilesBuildAndLinkAProgram)
{
    oxtest::TempDir dir;
    // The sysroot makes pkg-config put ROOT in front of its -I and -L paths, which is why ROOT
    // appears in the expected flags.
    const std::map<std::string, std::string> env = {
        {"PKG_CONFIG_SYSROOT_DIR", ROOT},
        {"PKG_CONFIG_PATH", ROOT + LIBDIR + "/pkgconfig"},
    };
    std::string flags;
    ASSERT_EQ(runProgram({"/bin/sh", "-c", "pkg-config --cflags --libs liboxcan"}, env, &flags), 0) << flags;
    // -loxio must come from liboxcan's own .pc file, since only liboxcan is asked for.
    for (const std::string& expected :
        std::vector<std::string>{"-I" + ROOT + "/usr/include", "-L" + ROOT + LIBDIR, "-loxcan", "-loxio"}) {
        EXPECT_NE(flags.find(expected), std::string::npos) << expected << " not in: " << flags;
    }
    // The headers of liboxio include those of libmosquitto and sdbus-c++, which its .pc
    // must bring along; a symbol of each library shows the link is complete.
    const std::string program = dir.write("main.cpp",
        "#include \"liboxcan/stack/can_msg.h\"\n"
        "#include \"liboxio/mqtt/mqtt.h\"\n"
        "#include \"liboxio/runtime/json_schema.h\"\n"
        "#include <iostream>\n"
        "int main() { std::cout << can_msg(1, 0x123, 7, 0) << ' ' << pathToJsonSchema() << '\\n'; }\n");
    std::string sanitize;
#ifdef OX_TEST_SANITIZE
    // Matches sanitizer-built libraries, which need the sanitizer runtimes at link time.
    sanitize = " -fsanitize=address,undefined";
#endif
    std::string output;
    ASSERT_EQ(runProgram({"/bin/sh", "-c",
                             "c++ -std=c++20" + sanitize + " -o " + dir.file("main") + " " + program +
                                 " $(pkg-config --cflags --libs liboxcan)"},
                  env, &output),
        0)
        << output;
    // LD_LIBRARY_PATH makes the loader use the tree's libraries. The value "/x/" showing up in the
    // output proves that pathToJsonSchema from the installed liboxio ran.
    ASSERT_EQ(runProgram({dir.file("main")}, {{"LD_LIBRARY_PATH", ROOT + LIBDIR}, {"OX_JSON_SCHEMA_PATH", "/x/"}},
                  &output),
        0)
        << output;
    EXPECT_NE(output.find("/x/"), std::string::npos) << output;
}

TEST(InstalledUnits, SystemdAcceptsThem)
{
    if (runProgram({"/bin/sh", "-c", "command -v systemd-analyze"}, {}) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd): the units are not checked";
    }
    // Checked where they are, except that their programs are those of the tree.
    oxtest::TempDir dir;
    // --man=no skips checking the manual pages that units name.
    std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=no"};
    for (const auto& file : fs::directory_iterator(UNIT_DIR)) {
        if (file.path().extension() != ".service" && file.path().extension() != ".target") {
            continue;
        }
        std::string text = readText(file.path());
        // Each key begins with a newline, so it matches only at the start of a line. The first '/'
        // after the key begins the program path, and a path under /usr/ gets ROOT in front of it.
        // For example, "ExecStart=/usr/bin/busgated" becomes "ExecStart=" + ROOT +
        // "/usr/bin/busgated".
        for (const std::string key : {"\nExecStart=", "\nExecStartPre="}) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
                size_t path = text.find('/', at);
                if (text.compare(path, 5, "/usr/") == 0) {
                    text.insert(path, ROOT);
                }
            }
        }
        // The copies keep their file names, so units that refer to each other resolve among the
        // copies.
        argv.push_back(dir.write(file.path().filename(), text));
    }
    // A lower bound, so a directory that is empty or partly installed cannot pass with few units.
    ASSERT_GE(argv.size(), 9u);
    std::string output;
    EXPECT_EQ(runProgram(argv, {}, &output), 0) << output;
    // Any warning fails the test even when the exit status is 0.
    EXPECT_EQ(output, "");
}

TEST(InstalledUnits, LeaveWritableWhatTheDaemonsWrite)
{
    // The daemons' own defaults of the files they write; each must lie below a writable
    // path of a unit that makes the system read-only.
    struct Case {
        std::string daemon;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"busgated", FunctiondataK5::DEFAULT_TMP_DIR},
        {"busgated", FirmwareUpdate::TMP_FWFILE},
        {"cfghubd", oxio::config::BUILTIN_CONFIG_PATH},
        {"cfghubd", FunctiondataK5::DEFAULT_TMP_DIR},
    };
    for (const Case& c : cases) {
        // A daemon whose unit lacks exactly one "ProtectSystem=strict" line stops the test, since
        // the coverage check below would mean nothing for it.
        ASSERT_EQ(unitValues(c.daemon + ".service", "ProtectSystem"), std::vector<std::string>{"strict"}) << c.daemon;
        bool covered = false;
        for (const std::string& line : unitValues(c.daemon + ".service", "ReadWritePaths")) {
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                // systemd's leading '-' only marks a path as optional, so it is dropped before
                // comparing.
                std::string dir = word[0] == '-' ? word.substr(1) : word;
                // The path must equal dir or lie below dir + "/": "/var/lib/ox" covers
                // "/var/lib/ox/a" but not "/var/lib/ox2". "/" is not given a second slash.
                covered = covered || c.path.rfind(dir == "/" ? dir : dir + "/", 0) == 0 || c.path == dir;
            }
        }
        EXPECT_TRUE(covered) << c.daemon << " writes " << c.path;
        // They share /tmp with each other and with RAUC.
        EXPECT_TRUE(unitValues(c.daemon + ".service", "PrivateTmp").empty()) << c.daemon;
    }
    for (const char* daemon : DAEMONS) {
        const std::string unit = std::string(daemon) + ".service";
        EXPECT_EQ(unitValues(unit, "Type"), std::vector<std::string>{"notify"}) << daemon;
        EXPECT_EQ(unitValues(unit, "NoNewPrivileges"), std::vector<std::string>{"yes"}) << daemon;
        // A unit with no credentials line yields "", which fails this comparison.
        EXPECT_EQ(unitCredentialsFile(daemon), "/etc/oxio/mqtt-" + std::string(daemon) + ".conf") << daemon;
    }
}

TEST(InstalledManualPages, RenderWithoutWarnings)
{
    if (runProgram({"/bin/sh", "-c", "command -v groff"}, {}) != 0) {
        GTEST_SKIP() << "groff is not installed (package groff-base): the manual pages are not checked";
    }
    for (const char* daemon : DAEMONS) {
        const std::string page = ROOT + "/usr/share/man/man8/" + daemon + ".8";
        std::string output;
        // -ww turns on all warnings and -z throws away the formatted text, so whatever output
        // remains is diagnostics.
        EXPECT_EQ(runProgram({"groff", "-man", "-ww", "-z", "-Tutf8", page}, {}, &output), 0) << output;
        EXPECT_EQ(output, "") << daemon;
        std::string text;
        // -P-cbou makes plain text without overstrike, bold or underline, so each section heading
        // stands alone on its own line.
        ASSERT_EQ(runProgram({"groff", "-man", "-Tascii", "-P-cbou", page}, {}, &text), 0);
        for (const std::string section : {"NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS"}) {
            EXPECT_NE(text.find("\n" + section + "\n"), std::string::npos) << daemon << ": " << section;
        }
    }
}

// The broker of the tree's configuration on a free port, with logins made by the tree's
// tool in a directory of the test.
class InstalledBroker : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::is_directory(ROOT)) << ROOT << " is missing: the install fixture did not run";
        std::string output;
        // "--root" makes the tool write the logins below m_etc, which stands in for the device's
        // root.
        ASSERT_EQ(runProgram({ROOT + "/usr/sbin/ox-mqtt-credentials", "--root", m_etc.path()}, {}, &output), 0)
            << output;
        m_port = freeLoopbackPort();
        ASSERT_GT(m_port, 0);

        // Only the listener's port and the files' places change.
        const std::map<std::string, std::string> moved = {
            {"listener 1883 127.0.0.1", "listener " + std::to_string(m_port) + " 127.0.0.1"},
            {"password_file /etc/mosquitto/oxio-gateway.passwd",
                "password_file " + m_etc.path() + "/etc/mosquitto/oxio-gateway.passwd"},
            {"acl_file /etc/mosquitto/oxio-gateway.acl", "acl_file " + ROOT + "/etc/mosquitto/oxio-gateway.acl"},
        };
        std::string config;
        size_t replaced = 0;
        std::istringstream lines(readText(ROOT + "/etc/mosquitto/conf.d/oxio-gateway.conf"));
        for (std::string line; std::getline(lines, line);) {
            auto it = moved.find(line);
            replaced += it != moved.end() ? 1 : 0;
            config += (it != moved.end() ? it->second : line) + "\n";
        }
        ASSERT_EQ(replaced, moved.size()) << config;
        // connection_messages makes the broker log each login with its user, which the daemon test
        // reads. log_type all puts refused publishes into the log.
        config += "persistence false\nconnection_messages true\nlog_type all\nlog_dest file " + m_dir.file("broker.log") +
            "\n";
        if (geteuid() == 0) {
            // Else the broker becomes the user "mosquitto" and cannot read the test's files.
            config += "user root\n";
        }
        m_broker = std::make_unique<cfgtest::ChildProcess>(
            std::vector<std::string>{pkgtest::onPath("mosquitto"), "-c", m_dir.write("mosquitto.conf", config)},
            std::map<std::string, std::string>{}, m_dir.file("broker.out"));
        // Polls for up to 2000 × 5 ms = 10 s. wait returning true means the broker has exited, and
        // its output is shown.
        for (int i = 0; i < 2000 && !loopbackPortAccepts(m_port); ++i) {
            ASSERT_FALSE(m_broker->wait(5ms)) << readText(m_dir.file("broker.out"));
        }
        ASSERT_TRUE(loopbackPortAccepts(m_port));
    }

    // The login a credentials file of the tree holds (a path as the units name it).
    oxio::MqttInternCredentials login(const std::string& file)
    {
        std::string why;
        // Units name device paths, so the path is read below m_etc.
        auto credentials = oxio::MqttInternCredentials::readFile(m_etc.path() + file, &why);
        EXPECT_TRUE(credentials) << file << ": " << why;
        // On failure, empty credentials come back after the EXPECT has already failed, so the
        // caller goes on and fails at connect rather than crashing.
        return credentials.value_or(oxio::MqttInternCredentials{});
    }
    oxio::MqttInternCredentials daemonLogin(const std::string& daemon) { return login(unitCredentialsFile(daemon)); }
    oxio::MqttInternCredentials internLogin() { return login(oxio::MqttInternCredentials::DEFAULT_PATH); }

    // m_dir holds the broker's configuration, logs and the daemons' files; m_etc is the root under
    // which the logins are made.
    oxtest::TempDir m_dir;
    oxtest::TempDir m_etc;
    int m_port = 0;
    std::unique_ptr<cfgtest::ChildProcess> m_broker;
};

TEST_F(InstalledBroker, EachDaemonUserWritesAllButTheOtherDaemonsTopics)
{
    struct Case {
        std::string daemon;
        std::string topic;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"busgated", "can/state", true},
        {"busgated", "inputs/can/analog/1/value", true},
        {"busgated", "can/config/validate/reply/1", true},
        {"busgated", "functiondata/dat/load/file", true},
        {"busgated", "system/update/manual", true},
        {"busgated", "mqtt/req/resp/1/1", true},
        {"busgated", "system/update/status", false},
        {"busgated", "system/update/update-available", false},
        {"busgated", "net/config/reload", false},
        {"cfghubd", "time/config/validate", true},
        {"cfghubd", "can/config/reload", true},
        {"cfghubd", "client/reply/2", true},
        {"cfghubd", "system/update/status", false},
        {"cfghubd", "inputs/can/digital/3/value", false},
        {"cfghubd", "can/interface/nodes", false},
        {"fwswapd", "system/update/status", true},
        {"fwswapd", "system/update/update-available", true},
        {"fwswapd", "restart", true},
        {"fwswapd", "client/reply/3", true},
        {"fwswapd", "can/state", false},
        {"fwswapd", "outputs/can/analog/1/value", false},
        {"fwswapd", "can/config/reload", false},
        {"fwswapd", "jobrund/config/validate", false},
    };
    // The intern login subscribes to "#", so it sees every publish the broker lets through.
    LoginClient observer(internLogin().user, internLogin().password);
    ASSERT_EQ(observer.connect(m_port), 0);
    ASSERT_TRUE(observer.subscribe("#"));

    std::map<std::string, std::unique_ptr<LoginClient>> clients;
    std::set<std::string> delivered;
    for (const Case& c : cases) {
        // Each daemon's client is made on its first case and reused for its later ones.
        auto& client = clients[c.daemon];
        if (!client) {
            auto credentials = daemonLogin(c.daemon);
            EXPECT_EQ(credentials.user, "ox-" + c.daemon);
            client = std::make_unique<LoginClient>(credentials.user, credentials.password);
            ASSERT_EQ(client->connect(m_port), 0) << c.daemon;
        }
        const std::string payload = c.daemon + " " + c.topic;
        int reason = client->publish(c.topic, payload);
        if (c.allowed) {
            EXPECT_LT(reason, 0x80) << c.daemon << " on " << c.topic;
            delivered.insert(c.topic);
        } else {
            // A refused QoS 1 publish must get exactly this reason code, not merely some failure.
            EXPECT_EQ(reason, MQTT_RC_NOT_AUTHORIZED) << c.daemon << " on " << c.topic;
        }
    }
    // The broker handles each publish before it acknowledges it: once the observer has the
    // marker, it has everything that was let through.
    LoginClient intern(internLogin().user, internLogin().password);
    ASSERT_EQ(intern.connect(m_port), 0);
    ASSERT_LT(intern.publish("test/marker", "end"), 0x80);
    ASSERT_TRUE(observer.waitFor("test/marker", [](const std::string&) { return true; }, 10s));
    delivered.insert("test/marker");
    // An allowed topic that is missing, or a refused one that was still delivered, makes the two
    // sets differ.
    EXPECT_EQ(observer.topics(), delivered);

    // No way in without a login of the tree's files.
    LoginClient stranger("ox-busgated", "not-the-password");
    EXPECT_NE(stranger.connect(m_port), 0);
    // An empty user skips mosquitto_username_pw_set, so this client connects with no login at all.
    LoginClient anonymous("", "");
    EXPECT_NE(anonymous.connect(m_port), 0);
}

TEST_F(InstalledBroker, DaemonsRunFromTheTreeWithTheirOwnLogins)
{
    VcanHub hub;
    // busgated is pointed at this socket with -b below.
    ASSERT_TRUE(hub.open(m_dir.file("vcan.sock")));
    ASSERT_TRUE(hub.start());
    oxtest::PrivateDbus dbus;
    ASSERT_TRUE(dbus.start()) << dbus.error();
    // A validated image with every boot attempt left: no health check, no reboot request.
    oxtest::UBootEnvFile bootEnv({{"VALIDATED_IMAGE", "true"}, {"rauc_slot", "A"}, {"BOOT_A_LEFT", "3"},
        {"button_system_update", "false"}, {"button_factory_settings", "false"}});
    ASSERT_TRUE(bootEnv.ok());
    // The platform commands of the daemons only leave a line.
    for (const char* command : {"systemctl", "rauc"}) {
        const std::string path = m_dir.write(std::string("bin/") + command,
            "#!/bin/sh\necho \"" + std::string(command) + " $*\" >>" + m_dir.file("commands.log") + "\n");
        chmod(path.c_str(), 0755);
    }

    LoginClient observer(internLogin().user, internLogin().password);
    ASSERT_EQ(observer.connect(m_port), 0);
    ASSERT_TRUE(observer.subscribe("#"));

    const std::string port = std::to_string(m_port);
    const char* path = std::getenv("PATH");
    // Every path a daemon writes is sent into m_dir. The systemd notify and watchdog variables are
    // set empty, so none from the test's own environment reach the daemons.
    const std::map<std::string, std::string> common = {
        {"LD_LIBRARY_PATH", ROOT + LIBDIR},
        {"OX_JSON_SCHEMA_PATH", ROOT + "/usr/share/json-schema/"},
        {"OX_CONFIG_PATH", m_dir.file("config") + "/"},
        {"OX_CONTROLLER_DATA_PATH", m_dir.file("device") + "/"},
        {"OX_FW_ENV_CONFIG", bootEnv.configPath()},
        {"OX_MQTT_PORT", port},
        {"OX_CAN_TMP_PATH", m_dir.file("tmp/can") + "/"},
        {"OX_CAN_FIRMWARE_FILE", m_dir.file("tmp/can_firmware.bin")},
        {"OX_EVENTLOG_PATH", m_dir.file("sd0/eventlog") + "/"},
        {"OX_SD_FIRMWARE_FILE", m_dir.file("sd0/firmware.bin")},
        {"PATH", m_dir.file("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
        {"NOTIFY_SOCKET", ""},
        {"WATCHDOG_USEC", ""},
        {"WATCHDOG_PID", ""},
    };
    std::vector<std::unique_ptr<cfgtest::ChildProcess>> daemons;
    for (const char* daemon : DAEMONS) {
        // Each daemon is started with the program its unit names, read from below ROOT.
        const std::vector<std::string> exec = unitValues(std::string(daemon) + ".service", "ExecStart");
        ASSERT_EQ(exec.size(), 1u) << daemon;
        std::vector<std::string> argv = {ROOT + exec[0]};
        if (std::string(daemon) == "busgated") {
            argv.insert(argv.end(), {"-p", port, "-b", hub.socketPath()});
        }
        std::map<std::string, std::string> env = common;
        // The same credentials file the unit gives, but below m_etc, where SetUp made the logins.
        env[oxio::MqttInternCredentials::PATH_ENV] = m_etc.path() + unitCredentialsFile(daemon);
        daemons.push_back(
            std::make_unique<cfgtest::ChildProcess>(argv, env, m_dir.file(std::string(daemon) + ".log")));
    }
    // The daemons' and broker's logs, added to each failure message.
    auto logs = [&] {
        std::string text;
        for (const char* daemon : DAEMONS) {
            text += std::string("--- ") + daemon + "\n" + readText(m_dir.file(std::string(daemon) + ".log"));
        }
        return text + "--- broker\n" + readText(m_dir.file("broker.log"));
    };

    // busgated: its retained state; fwswapd: its retained update status.
    EXPECT_TRUE(observer.waitFor("can/state", [](const std::string& p) { return p == R"({"state":"running"})"; }, 30s))
        << logs();
    EXPECT_TRUE(observer.waitFor("system/update/status", [](const std::string& p) { return !p.empty(); }, 30s))
        << logs();
    // cfghubd: a .dat file saved on request, answered on the response topic.
    const std::string datFile = m_dir.file("saved.dat");
    bool answered = false;
    // Up to 60 × 500 ms = 30 s in all.
    for (int attempt = 0; attempt < 60 && !answered; ++attempt) {
        // Until cfghubd has subscribed, the request reaches nobody: ask again.
        ASSERT_LT(observer.publish("functiondata/dat/save/file", R"({"file_path":")" + datFile + R"("})",
                      "client/reply/save"),
            0x80);
        answered = observer
                       .waitFor("client/reply/save", [](const std::string& p) { return !p.empty(); }, 500ms)
                       .has_value();
    }
    // With 0 ms this only reads the reply already held.
    EXPECT_EQ(observer.waitFor("client/reply/save", [](const std::string&) { return true; }, 0ms).value_or(""),
        R"({"status":"ok"})")
        << logs();
    EXPECT_TRUE(fs::exists(datFile));

    const std::string brokerLog = readText(m_dir.file("broker.log"));
    for (const char* daemon : DAEMONS) {
        // With connection_messages on, the broker logs each client's user as u'name', so this
        // shows each daemon logged in with its own login.
        EXPECT_NE(brokerLog.find("u'ox-" + std::string(daemon) + "'"), std::string::npos) << daemon << "\n" << logs();
    }
    // Nothing the daemons sent was refused, and every one of them still runs.
    EXPECT_EQ(brokerLog.find("Denied PUBLISH"), std::string::npos) << logs();
    for (auto& daemon : daemons) {
        // wait(0ms) returning false means the process is still running.
        EXPECT_FALSE(daemon->wait(0ms)) << logs();
    }
    // Empty means no daemon ran systemctl or rauc.
    EXPECT_EQ(readText(m_dir.file("commands.log")), "");
    for (auto& daemon : daemons) {
        daemon->kill(SIGTERM);
    }
    hub.close();
}

} // namespace
