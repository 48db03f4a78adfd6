#pragma once

#include <optional>
#include <string>
#include <vector>

// The command line of busgated. Options left out keep their defaults, which come from the
// environment where the libraries read it (OX_CONFIG_PATH, OX_VCAN_SOCKET,
// OX_JSON_SCHEMA_PATH, OX_MQTT_INTERN_CREDENTIALS).
struct BusgatedOptions {
    static constexpr unsigned int DEFAULT_DEVICE_CODE = 164;

    unsigned int deviceCode = DEFAULT_DEVICE_CODE;
    std::optional<std::string> configDir;
    std::optional<std::string> host;
    std::optional<int> port;
    std::optional<std::string> vcanSocket;
    bool help = false;

    // False with `error` set for an unknown option, a missing argument or a bad number.
    static bool parse(const std::vector<std::string>& args, BusgatedOptions& out, std::string& error);
    static std::string usage(const std::string& program);
};
