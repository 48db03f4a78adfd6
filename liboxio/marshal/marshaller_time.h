/*
 * Declares a marshaller made only of static members for the system-time validity document, along
 * with its topic and schema paths; the deleted constructor means it is never instantiated.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Documents of the time service's topics.
class MarshallerTime {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_TIME_SYSTIME_VALID = "time/systime";
    static constexpr const char* SCHEMAPATH_SYSTIME_VALID = "time/systime.json";
    static constexpr const char* SCHEMAPATH_CONFIG_SOURCE = "time/config/source.json";

    MarshallerTime() = delete;

    // {"time_valid":b}
    static bool serializeSystimeValid(bool valid, std::string& out);
    static bool parseSystimeValid(const char* data, unsigned int length, bool& valid);
    // Returns false when validation fails; otherwise returns whatever reading the boolean returns.
    static bool parseSystimeValid(const json& document, bool& valid);
    static bool validateSystimeValid(const json& document);
};
