/*
 * Reads unit files from a directory on demand and turns them into the answers a systemd manager
 * would give. names() lists the files, read() parses one into a Unit, and activeState() derives
 * the reported state, checking /proc when a MainPID is given. Nothing is cached, so each query
 * sees the files as they are at that moment.
 */
#include "tools/systemd/systemd_unit_directory.h"

#include "liboxio/daemon/systemd_unit_path.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Whether the process runs; one that has ended but is not yet reaped has not.
bool processRuns(pid_t pid)
{
    if (pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    // The state follows the command name in parentheses, which may itself hold any byte.
    const std::string::size_type close = text.rfind(')');
    // The state letter sits two bytes after the last ')', because the command name may itself
    // contain ')'. Z (zombie) and X (dead) count as not running.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
        text[close + 2] != 'X';
}

} // namespace

SystemdUnitDirectory::SystemdUnitDirectory(std::string path) : m_path(std::move(path)) {}

std::vector<std::string> SystemdUnitDirectory::names() const
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload, a missing or unreadable directory yields an empty list instead
    // of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(m_path, error)) {
        const std::string name = entry.path().filename().string();
        // Files being written (name.tmp, renamed into place) are not units.
        if (entry.is_regular_file(error) && name.find('.') != std::string::npos && !name.ends_with(".tmp")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<SystemdUnitDirectory::Unit> SystemdUnitDirectory::read(const std::string& name) const
{
    // Names holding '/' or equal to "." or ".." are refused, so a query cannot name a file outside
    // the directory.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return std::nullopt;
    }
    std::ifstream file(m_path + "/" + name);
    if (!file) {
        return std::nullopt;
    }
    Unit unit;
    std::string line;
    // Later lines override earlier ones for MainPID and ActiveState. Requires lines accumulate,
    // and lines without '=' are skipped.
    while (std::getline(file, line)) {
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "Requires") {
            std::istringstream words(value);
            std::string word;
            while (words >> word) {
                unit.requires_.push_back(word);
            }
        } else if (key == "MainPID") {
            try {
                unit.mainPid = static_cast<pid_t>(std::stol(value));
            } catch (const std::exception&) {
                // A MainPID that is not a number still sets mainPid, to 0. activeState then
                // reports "inactive" and ignores any ActiveState line.
                unit.mainPid = 0;
            }
        } else if (key == "ActiveState") {
            unit.activeState = value;
        }
    }
    return unit;
}

std::string SystemdUnitDirectory::activeState(const Unit& unit)
{
    if (unit.mainPid) {
        return processRuns(*unit.mainPid) ? "active" : "inactive";
    }
    return unit.activeState.value_or("inactive");
}

std::string SystemdUnitDirectory::objectPath(const std::string& name)
{
    return oxio::systemdUnitObjectPath(name);
}
