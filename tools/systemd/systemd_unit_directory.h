#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The units a stand-in systemd manager serves, one file each in a directory, named after
// the unit ("busgated.service"). A file holds "key=value" lines:
//   Requires=<unit> <unit> ...   the units it requires (a target's services)
//   MainPID=<pid>                 the unit is "active" while that process runs, else "inactive"
//   ActiveState=<state>           a fixed state (a target, a unit no process stands for)
// Files are read at every question, so whoever writes them (atomically, by rename) changes
// what the manager answers from then on.
class SystemdUnitDirectory {
public:
    struct Unit {
        std::vector<std::string> requires_;
        std::optional<pid_t> mainPid;
        std::optional<std::string> activeState;
    };

    explicit SystemdUnitDirectory(std::string path);

    // The names of the unit files, sorted.
    std::vector<std::string> names() const;
    // The unit's file, read now; nothing when there is no such file.
    std::optional<Unit> read(const std::string& name) const;
    // "active" or "inactive" for a unit with MainPID; its ActiveState; else "inactive".
    static std::string activeState(const Unit& unit);

    // The object path systemd gives a unit: every byte other than a letter or a digit
    // becomes "_" and two hex digits.
    static std::string objectPath(const std::string& name);

private:
    std::string m_path;
};
