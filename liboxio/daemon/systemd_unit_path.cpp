#include "liboxio/daemon/systemd_unit_path.h"

#include <cstdio>

namespace oxio {

std::string systemdUnitObjectPath(const std::string& unit)
{
    std::string path = "/org/freedesktop/systemd1/unit/";
    for (unsigned char c : unit) {
        // Not isalnum(): the locale must not widen what systemd leaves as it is.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            path.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "_%02x", c);
            path += escaped;
        }
    }
    return path;
}

} // namespace oxio
