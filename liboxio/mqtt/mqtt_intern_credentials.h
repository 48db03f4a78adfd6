#pragma once

#include <optional>
#include <string>

namespace oxio {

// The internal broker user's name and password. They are installed with the system in a
// file readable by root only, never compiled into a program.
struct MqttInternCredentials {
    std::string user;
    std::string password;

    static constexpr const char* DEFAULT_PATH = "/etc/oxio/mqtt-intern.conf";
    // Overrides DEFAULT_PATH (tests, development machines).
    static constexpr const char* PATH_ENV = "OX_MQTT_INTERN_CREDENTIALS";

    // The file in PATH_ENV, else DEFAULT_PATH.
    static std::string path();

    // File format: "name=value" lines with the names "user" and "password"; blank lines
    // and lines starting with '#' are ignored; the value is taken verbatim up to the end
    // of the line. Both entries are required. On failure `why` says what is wrong.
    static std::optional<MqttInternCredentials> readFile(const std::string& path, std::string* why);

    // Reads path(); when that fails, logs the reason once (again only after it changed)
    // and gives none, so the caller connects without credentials.
    static std::optional<MqttInternCredentials> load();
};

} // namespace oxio
