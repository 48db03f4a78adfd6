#pragma once

#include "cfghubd/daemon_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pkgtest {

inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `name` as found on PATH (the programs start with execve, which does not look); `name`
// itself when it is not there. Not /usr/bin/env: on a machine of another architecture
// that shares the host's root (the armhf machine), the host's /usr/bin/env cannot run.
inline std::string onPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) {
            return full;
        }
    }
    return name;
}

// Runs argv with the test's environment plus `env`; its exit status (-1 when it did not
// end within `limit`) and its standard output and error.
inline int runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
    std::string* output = nullptr, std::chrono::seconds limit = std::chrono::seconds(300))
{
    oxtest::TempDir dir;
    const std::string log = dir.file("output");
    // A program named without a path is looked up in PATH.
    std::vector<std::string> command = argv;
    if (!command.empty() && command[0].find('/') == std::string::npos) {
        command[0] = onPath(command[0]);
    }
    cfgtest::ChildProcess child(command, env, log);
    std::optional<int> status = child.wait(limit);
    if (output != nullptr) {
        *output = readText(log);
    }
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

} // namespace pkgtest
