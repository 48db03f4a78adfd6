#pragma once

#include "cfghubd/daemon_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace pkgtest {

inline std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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
        command.insert(command.begin(), "/usr/bin/env");
    }
    cfgtest::ChildProcess child(command, env, log);
    std::optional<int> status = child.wait(limit);
    if (output != nullptr) {
        *output = readText(log);
    }
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

} // namespace pkgtest
