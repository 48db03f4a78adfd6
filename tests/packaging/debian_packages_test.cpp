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
            files.insert((fs::path("/") / entry.path().lexically_relative(root)).string());
        }
    }
    return files;
}

// The package names a Depends field lists (alternatives included, versions left out).
std::set<std::string> dependedOn(const std::string& fields)
{
    std::set<std::string> names;
    const auto at = fields.find("Depends: ");
    if (at == std::string::npos) {
        return names;
    }
    std::string list = fields.substr(at + 9, fields.find('\n', at) - at - 9);
    for (char& c : list) {
        if (c == ',' || c == '|') {
            c = ' ';
        }
    }
    std::istringstream words(list);
    std::string word;
    while (words >> word) {
        if (word.front() != '(' && word.back() != ')') {
            names.insert(word.substr(0, word.find(':')));
        }
    }
    return names;
}

// The sonames an ELF file needs (its NEEDED entries); none for other files.
std::set<std::string> neededLibraries(const std::string& file)
{
    std::set<std::string> needed;
    char magic[4] = {};
    std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
    if (std::string(magic, sizeof magic) != "\x7f" "ELF") {
        return needed;
    }
    std::string dump;
    EXPECT_EQ(runProgram({"objdump", "-p", file}, {}, &dump), 0) << dump;
    std::istringstream lines(dump);
    std::string key, soname;
    while (lines >> key) {
        if (key == "NEEDED" && lines >> soname) {
            needed.insert(soname);
        }
    }
    return needed;
}

// The installed Debian packages that hold a library of this soname (any architecture).
std::set<std::string> debianProviders(const std::string& soname)
{
    std::set<std::string> providers;
    std::string found;
    runProgram({"dpkg", "-S", "*/" + soname}, {}, &found);
    std::istringstream lines(found);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(": /");
        if (line.rfind("diversion", 0) == 0 || colon == std::string::npos) {
            continue;
        }
        std::istringstream names(line.substr(0, colon));
        std::string name;
        while (std::getline(names, name, ',')) {
            name.erase(0, name.find_first_not_of(' '));
            providers.insert(name.substr(0, name.find(':')));
        }
    }
    return providers;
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
    // dpkg-shlibdeps takes several seconds per binary of a sanitizer build's size: there it
    // runs only for busgated and liboxio0, whose packages show the chain of dependencies;
    // the packages that ship come from builds without sanitizers, where it runs for all.
    std::vector<std::string> cpack = {"cpack", "-G", "DEB", "--config",
        std::string(OX_BINARY_DIR) + "/CPackConfig.cmake", "-B", out, "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=none"};
#ifdef OX_TEST_SANITIZE
    const std::set<std::string> shlibdeps = {"busgated", "liboxio0"};
    for (const char* component : {"LIBOXCAN", "CFGHUBD", "FWSWAPD"}) {
        cpack.insert(cpack.end(), {"-D", std::string("CPACK_DEBIAN_") + component + "_PACKAGE_SHLIBDEPS=OFF"});
    }
#else
    const std::set<std::string> shlibdeps = {"liboxio0", "liboxcan0", "busgated", "cfghubd", "fwswapd"};
#endif
    ASSERT_EQ(runProgram(cpack, {}, &output), 0) << output;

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
            {"liboxcan0" + exact, "liboxio0" + exact, "oxgateway-config" + exact, "iproute2", "zip"}},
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
    std::map<std::string, std::string> owner;                // file -> package
    std::map<std::string, std::set<std::string>> depends;    // package -> the packages it depends on
    std::map<std::string, std::set<std::string>> needs;      // package -> the sonames its programs need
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
        depends[package.name] = dependedOn(fields);
        std::set<std::string> files = filesBelow(part);
        for (const std::string& file : files) {
            if (fs::is_regular_file(fs::symlink_status(part + file))) {
                needs[package.name].merge(neededLibraries(part + file));
            }
        }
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

    // Installing a package brings every library its programs and libraries load: each
    // library a file needs comes from a package it depends on, directly or through one of
    // ours (dpkg-shlibdeps names only what a file needs itself: busgated gets libmosquitto1
    // through liboxio0, whose library is the one that links it, except in a sanitizer build,
    // whose programs link everything they see directly).
    const std::map<std::string, std::string> ours = {{"liboxio.so.0", "liboxio0"}, {"liboxcan.so.0", "liboxcan0"}};
    auto installedWith = [&](const std::string& name) {
        std::set<std::string> all = {name};
        std::vector<std::string> todo = {name};
        while (!todo.empty()) {
            const std::string next = todo.back();
            todo.pop_back();
            for (const std::string& dependency : depends[next]) {
                if (all.insert(dependency).second && depends.count(dependency)) {
                    todo.push_back(dependency);
                }
            }
        }
        return all;
    };
    for (const std::string& name : shlibdeps) {
        SCOPED_TRACE(name);
        const std::set<std::string> installed = installedWith(name);
        EXPECT_FALSE(needs[name].empty()) << "no program or library in " << name;
        for (const std::string& soname : needs[name]) {
            std::set<std::string> providers;
            if (ours.count(soname)) {
                providers = {ours.at(soname)};
            } else {
                providers = debianProviders(soname);
            }
            ASSERT_FALSE(providers.empty()) << "no installed package holds " << soname;
            bool brought = false;
            for (const std::string& provider : providers) {
                brought = brought || installed.count(provider) > 0;
            }
            EXPECT_TRUE(brought) << soname << " (package " << *providers.begin() << ") does not come with " << name;
        }
    }
    EXPECT_TRUE(installedWith("busgated").count("libmosquitto1"));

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
