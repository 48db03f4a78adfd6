#pragma once

#include <string>

namespace oxio {

// The object path systemd gives a unit on D-Bus: "/org/freedesktop/systemd1/unit/" + the
// unit name with every character outside [A-Za-z0-9] written as "_" and two lower-case
// hexadecimal digits ("ox-utils.target" → ".../ox_2dutils_2etarget").
std::string systemdUnitObjectPath(const std::string& unit);

} // namespace oxio
