// The Debian packages that CPack makes of the build tree: what each carries and depends
// on, that together they carry exactly the installed tree, and that unpacked into a fresh
// root the programs run and the logins can be made.
#include "program_output.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using pkgtest::readText;
using pkgtest::runProgram;

const std::string ROOT = OX_INSTALL_ROOT;
const std::string LIBDIR = std::string(OX_INSTALL_PREFIX) + "/" + OX_INSTALL_LIBDIR;
const std::string VERSION = OX_PROJECT_VERSION;



// The paths of the files and links below `root`, as absolute paths of the device.
std::set<std::string> filesBelow(const std::string& root)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory() || entry.is_symlink()) {
            files.insert("/" + entry.path().lexically_relative(root).string());
        }
    }
    return files;
}

struct Package {
    std::string name;
    std::vector<std::string> files;   // some of the files it must carry
    std::vector<std::string> depends; // texts its Depends field must contain
};

TEST(DebianPackages, CarryTheInstalledTreeAndUnpackIntoARootThatRuns)
{
    ASSERT_TRUE(fs::is_directory(ROOT)) << ROOT << " is missing: the install fixture did not run";
    oxtest::TempDir dir;
    const std::string out = dir.file("packages");
    std::string output;
    // The test's sanitizer builds are large: no compression, and dpkg-shlibdeps (several
    // seconds per binary of this size) only for busgated, whose package shows it works.
    ASSERT_EQ(runProgram({"cpack", "-G", "DEB", "--config", std::string(OX_BINARY_DIR) + "/CPackConfig.cmake", "-B",
                             out, "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=none", "-D",
                             "CPACK_DEBIAN_LIBOXIO_PACKAGE_SHLIBDEPS=OFF", "-D",
                             "CPACK_DEBIAN_LIBOXCAN_PACKAGE_SHLIBDEPS=OFF", "-D",
                             "CPACK_DEBIAN_CFGHUBD_PACKAGE_SHLIBDEPS=OFF", "-D",
                             "CPACK_DEBIAN_FWSWAPD_PACKAGE_SHLIBDEPS=OFF"},
                  {}, &output),
        0)
        << output;

    const std::string exact = " (= " + VERSION + ")";
    const std::vector<Package> packages = {
        {"liboxio0", {LIBDIR + "/liboxio.so.0", "/usr/share/json-schema/restart.json"}, {}},
        {"liboxio-dev",
            {LIBDIR + "/liboxio.so", LIBDIR + "/pkgconfig/liboxio.pc", "/usr/include/liboxio/mqtt/mqtt.h"},
            {"liboxio0" + exact, "libmosquitto-dev", "libsdbus-c++-dev", "nlohmann-json3-dev"}},
        {"liboxcan0", {LIBDIR + "/liboxcan.so.0"}, {"liboxio0" + exact}},
        {"liboxcan-dev",
            {LIBDIR + "/liboxcan.so", LIBDIR + "/pkgconfig/liboxcan.pc", "/usr/include/liboxcan/stack/can_msg.h"},
            {"liboxcan0" + exact, "liboxio-dev" + exact}},
        {"busgated", {"/usr/bin/busgated", "/lib/systemd/system/busgated.service", "/usr/share/man/man8/busgated.8"},
            {"liboxcan0" + exact, "liboxio0" + exact, "oxgateway-config" + exact, "iproute2", "zip",
                "libsystemd0", "libmosquitto1"}},
        {"cfghubd", {"/usr/sbin/cfghubd", "/lib/systemd/system/cfghubd.service", "/usr/share/man/man8/cfghubd.8"},
            {"liboxio0" + exact, "oxgateway-config" + exact}},
        {"fwswapd", {"/usr/bin/fwswapd", "/lib/systemd/system/fwswapd.service", "/usr/share/man/man8/fwswapd.8"},
            {"liboxio0" + exact, "oxgateway-config" + exact, "rauc"}},
        {"oxgateway-config",
            {"/etc/mosquitto/conf.d/oxio-gateway.conf", "/etc/mosquitto/oxio-gateway.acl",
                "/usr/sbin/ox-mqtt-credentials", "/lib/systemd/system/ox-mqtt-credentials.service",
                "/lib/systemd/system/ox-utils.target", "/lib/systemd/system/ox-dat-services.target",
                "/lib/systemd/system/mosquitto.service.d/oxio-gateway.conf", "/usr/share/doc/oxgateway/mqtt-api.md"},
            {"mosquitto"}},
    };

    const std::string unpacked = dir.file("root");
    fs::create_directories(unpacked);
    fs::create_directories(dir.file("parts"));
    std::map<std::string, std::string> owner; // file -> package
    for (const Package& package : packages) {
        SCOPED_TRACE(package.name);
        std::string deb;
        for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().filename().string().rfind(package.name + "_" + VERSION + "_", 0) == 0) {
                deb = entry.path();
            }
        }
        ASSERT_FALSE(deb.empty()) << "no package " << package.name << " in " << out;
        std::string fields;
        ASSERT_EQ(runProgram({"dpkg-deb", "-f", deb, "Package", "Depends"}, {}, &fields), 0) << fields;
        EXPECT_NE(fields.find("Package: " + package.name + "\n"), std::string::npos) << fields;
        for (const std::string& depends : package.depends) {
            EXPECT_NE(fields.find(depends), std::string::npos) << depends << " not in: " << fields;
        }
        const std::string part = dir.file("parts/" + package.name);
        ASSERT_EQ(runProgram({"dpkg-deb", "-x", deb, part}, {}, &output), 0) << output;
        ASSERT_EQ(runProgram({"dpkg-deb", "-x", deb, unpacked}, {}, &output), 0) << output;
        std::set<std::string> files = filesBelow(part);
        for (const std::string& file : package.files) {
            EXPECT_TRUE(files.count(file)) << file;
        }
        for (const std::string& file : files) {
            auto [it, fresh] = owner.emplace(file, package.name);
            EXPECT_TRUE(fresh) << file << " is in " << it->second << " and " << package.name;
        }
    }
    // Every installed file has its package, and only those.
    std::set<std::string> packaged;
    for (const auto& [file, package] : owner) {
        packaged.insert(file);
    }
    EXPECT_EQ(packaged, filesBelow(ROOT));

    // Packages built against the libraries learn which package provides them.
    for (const std::string library : {"liboxio", "liboxcan"}) {
        std::string deb;
        for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().filename().string().rfind(library + "0_", 0) == 0) {
                deb = entry.path();
            }
        }
        ASSERT_EQ(runProgram({"dpkg-deb", "-e", deb, dir.file("control-" + library)}, {}, &output), 0) << output;
        EXPECT_EQ(readText(dir.file("control-" + library + "/shlibs")),
            library + " 0 " + library + "0 (= " + VERSION + ")\n");
    }

    // The broker configuration's package keeps the administrator's changes of its files and
    // makes the logins when it is installed.
    const std::string control = dir.file("control");
    std::string config;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().filename().string().rfind("oxgateway-config_", 0) == 0) {
            config = entry.path();
        }
    }
    ASSERT_EQ(runProgram({"dpkg-deb", "-e", config, control}, {}, &output), 0) << output;
    EXPECT_EQ(readText(control + "/conffiles"), "/etc/mosquitto/conf.d/oxio-gateway.conf\n"
                                                "/etc/mosquitto/oxio-gateway.acl\n"
                                                "/etc/oxio/mqtt-intern.conf\n");
    EXPECT_NE(readText(control + "/postinst").find("/usr/sbin/ox-mqtt-credentials"), std::string::npos);

    // The unpacked root: the logins are made there, and the programs find their libraries.
    ASSERT_EQ(runProgram({unpacked + "/usr/sbin/ox-mqtt-credentials", "--root", unpacked}, {}, &output), 0) << output;
    for (const char* name : {"intern", "busgated", "cfghubd", "fwswapd"}) {
        struct stat info {};
        ASSERT_EQ(stat((unpacked + "/etc/oxio/mqtt-" + name + ".conf").c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    const std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", unpacked + LIBDIR}};
    ASSERT_EQ(runProgram({unpacked + "/usr/bin/fwswapd", "--help"}, env, &output), 0) << output;
    EXPECT_EQ(output, "Usage: program [OPTIONS]\nOptions:\n  --help \t\t Display this help message\n");
    ASSERT_EQ(runProgram({unpacked + "/usr/sbin/cfghubd", "--help"}, env, &output), 0) << output;
    EXPECT_EQ(output.rfind("Usage: program [OPTIONS]\n", 0), 0u) << output;
    ASSERT_EQ(runProgram({unpacked + "/usr/bin/busgated", "-h"}, env, &output), 0) << output;
    EXPECT_NE(output.find("Runs the CAN service"), std::string::npos) << output;
}

} // namespace
