#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The reboot request: {"source":"<who asks>"}. Any valid request reboots the device.
class MarshallerRestart {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_RESTART_REQUEST = "restart";
    static constexpr const char* SCHEMAPATH_RESTART_REQUEST = "restart.json";

    MarshallerRestart() = delete;

    // The JSON text; empty when `source` is not valid UTF-8.
    static std::string serailize(const std::string& source);
    static std::string serialize(const std::string& source) { return serailize(source); }
    static bool parse(const char* data, unsigned int length, std::string& source);
    static bool parse(const json& document, std::string& source);
    static bool validate(const json& document);
};
