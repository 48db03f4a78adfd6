// ox-mqtt-credentials: the broker logins made on the device.
#include "cfghubd/daemon_process.h"
#include "liboxio/mqtt/mqtt_intern_credentials.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// The tool is run from the source tree named by OX_SOURCE_DIR.
const std::string SCRIPT = std::string(OX_SOURCE_DIR) + "/tools/mqttcred/ox-mqtt-credentials";
// credentials file below <root>/etc/oxio/ -> broker user
const std::map<std::string, std::string> LOGINS = {
    {"mqtt-intern.conf", "ox-intern"},
    {"mqtt-busgated.conf", "ox-busgated"},
    {"mqtt-cfghubd.conf", "ox-cfghubd"},
    {"mqtt-fwswapd.conf", "ox-fwswapd"},
};

// Runs the tool on `root`; its exit status and output.
int runTool(const std::string& root, const std::vector<std::string>& extra, std::string* output)
{
    // The tool's output goes to a file in a separate temporary directory, outside the root the
    // tool writes to.
    oxtest::TempDir dir;
    std::vector<std::string> argv = {"/bin/sh", SCRIPT, "--root", root};
    argv.insert(argv.end(), extra.begin(), extra.end());
    cfgtest::ChildProcess child(argv, {}, dir.file("output"));
    // The status is empty if the tool has not ended within 60 seconds.
    std::optional<int> status = child.wait(60s);
    *output = oxtest::TempDir::read(dir.file("output"));
    // -1 stands for a timeout or an abnormal end, so it is never mistaken for an exit code.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Everything the tool wrote, file by file.
std::map<std::string, std::string> snapshot(const std::string& root)
{
    // The keys are the credential file names plus "passwd" for the broker's file, so whole runs
    // can be compared in one expression.
    std::map<std::string, std::string> files;
    for (const auto& [file, user] : LOGINS) {
        files[file] = oxtest::TempDir::read(root + "/etc/oxio/" + file);
    }
    files["passwd"] = oxtest::TempDir::read(root + "/etc/mosquitto/oxio-gateway.passwd");
    return files;
}

TEST(OxMqttCredentials, MakesOneRandomLoginPerUserReadableByRootOnly)
{
    oxtest::TempDir root;
    std::string output;
    // The root starts empty, so every file is made by this run.
    ASSERT_EQ(runTool(root.path(), {}, &output), 0) << output;

    std::set<std::string> passwords;
    const std::string passwd = oxtest::TempDir::read(root.file("etc/mosquitto/oxio-gateway.passwd"));
    for (const auto& [file, user] : LOGINS) {
        const std::string path = root.file("etc/oxio/" + file);
        std::string why;
        auto login = oxio::MqttInternCredentials::readFile(path, &why);
        ASSERT_TRUE(login) << file << ": " << why;
        EXPECT_EQ(login->user, user);
        // Each password is 64 hexadecimal characters.
        EXPECT_EQ(login->password.size(), 64u) << file;
        for (char c : login->password) {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << file;
        }
        // A set larger by one per user proves that no two users share a password.
        passwords.insert(login->password);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // Masking with 07777 includes the special bits, so the mode must be exactly owner read and
        // write.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
        // The broker's file holds the user with a hash, never the password itself.
        EXPECT_NE(("\n" + passwd).find("\n" + user + ":$7$"), std::string::npos) << user;
        // The plain password appears nowhere in the broker's file.
        EXPECT_EQ(passwd.find(login->password), std::string::npos) << user;
    }
    EXPECT_EQ(passwords.size(), LOGINS.size());
    struct stat info {};
    ASSERT_EQ(stat(root.file("etc/mosquitto/oxio-gateway.passwd").c_str(), &info), 0);
    // Others get no access. Owner and group bits are not checked.
    EXPECT_EQ(info.st_mode & 0007, 0u);
}

TEST(OxMqttCredentials, KeepsWhatIsInPlaceAndMakesOnlyWhatIsMissing)
{
    oxtest::TempDir root;
    std::string output;
    ASSERT_EQ(runTool(root.path(), {}, &output), 0) << output;
    const auto first = snapshot(root.path());

    // Everything in place: nothing written, nothing said.
    ASSERT_EQ(runTool(root.path(), {}, &output), 0) << output;
    // A run that changes nothing prints nothing.
    EXPECT_EQ(output, "");
    EXPECT_EQ(snapshot(root.path()), first);

    struct Case {
        std::string damage;  // file removed or spoilt
        std::string content; // its new content; empty: removed
        bool newLogin;       // a new password for that file's user
    };
    // The first three cases remove or spoil one client file: wrong user, missing password. Those
    // users get a new login. The last two remove or spoil only the broker's file, which must be
    // rebuilt without new passwords.
    const std::vector<Case> cases = {
        {"etc/oxio/mqtt-cfghubd.conf", "", true},
        {"etc/oxio/mqtt-fwswapd.conf", "user=someone\npassword=x\n", true},
        {"etc/oxio/mqtt-busgated.conf", "user=ox-busgated\n", true},
        {"etc/mosquitto/oxio-gateway.passwd", "", false},
        {"etc/mosquitto/oxio-gateway.passwd", "ox-intern:$7$101$x\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage + " <- '" + c.content + "'");
        const auto before = snapshot(root.path());
        if (c.content.empty()) {
            std::filesystem::remove(root.file(c.damage));
        } else {
            root.write(c.damage, c.content);
        }
        ASSERT_EQ(runTool(root.path(), {}, &output), 0) << output;
        const auto after = snapshot(root.path());
        for (const auto& [file, user] : LOGINS) {
            const bool damaged = c.damage == "etc/oxio/" + file;
            // Only the damaged client file may change, and only when the case expects a new login.
            // Damage to the broker's file leaves every client file alone.
            EXPECT_EQ(after.at(file) != before.at(file), damaged && c.newLogin) << file;
        }
        // The broker's file is rewritten in every case: a new password needs a new hash, and a
        // spoilt or missing file is restored.
        EXPECT_NE(after.at("passwd"), before.at("passwd"));
        for (const auto& [file, user] : LOGINS) {
            // No user is lost from the broker's file, including those the spoilt content left out.
            EXPECT_NE(after.at("passwd").find(user + ":$7$"), std::string::npos) << user;
        }
    }

    // --force: new passwords for everyone.
    const auto before = snapshot(root.path());
    ASSERT_EQ(runTool(root.path(), {"--force"}, &output), 0) << output;
    const auto after = snapshot(root.path());
    // --force replaces every client file and the broker's file.
    for (const auto& [file, contents] : after) {
        EXPECT_NE(contents, before.at(file)) << file;
    }
    // An unknown option ends with a nonzero status.
    EXPECT_NE(runTool(root.path(), {"--bogus"}, &output), 0);
}

} // namespace
