#pragma once

#include "liboxcan/stack/can_settings.h"
#include "liboxcan/stack/pdo_io.h"
#include "liboxio/device/device_code.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The persistent configuration of the CAN service ("can.json"): interface settings and the
// settings of every CAN channel, each output with the MQTT topic it takes its values from.
// Every entry of the file has the form of the retained configuration topic that publishes
// it, and its key is that topic. Parses, validates and serialises; applying is the MQTT
// binding's job.
class GalvoriConfig {
public:
    using json = nlohmann::json;

    static constexpr const char* CONF_ID_INTERFACE_SETTINGS = "can/config/get/interface";
    static constexpr const char* CONF_ID_INPUT_ANALOG_SETTINGS = "can/config/get/input/analog/";
    static constexpr const char* CONF_ID_INPUT_DIGITAL_SETTINGS = "can/config/get/input/digital/";
    static constexpr const char* CONF_ID_OUTPUT_ANALOG_SETTINGS = "can/config/get/output/analog/";
    static constexpr const char* CONF_ID_OUTPUT_DIGITAL_SETTINGS = "can/config/get/output/digital/";

    static constexpr const char* SCHEMAPATH_CAN_INPUTS_ANALOG = "can/inputs/analog/config-set.json";
    static constexpr const char* SCHEMAPATH_CAN_INPUTS_DIGITAL = "can/inputs/digital/config-set.json";
    static constexpr const char* SCHEMAPATH_CAN_OUTPUTS_ANALOG = "can/outputs/analog/config-set.json";
    static constexpr const char* SCHEMAPATH_CAN_OUTPUTS_DIGITAL = "can/outputs/digital/config-set.json";
    static constexpr const char* SCHEMAPATH_CAN_INPUTS_ANALOG_FULL = "can/inputs/analog/config.json";
    static constexpr const char* SCHEMAPATH_CAN_INPUTS_DIGITAL_FULL = "can/inputs/digital/config.json";
    static constexpr const char* SCHEMAPATH_CAN_OUTPUTS_ANALOG_FULL = "can/outputs/analog/config.json";
    static constexpr const char* SCHEMAPATH_CAN_OUTPUTS_DIGITAL_FULL = "can/outputs/digital/config.json";
    static constexpr const char* SCHEMAPATH_CAN_DEF = "can/def.json";
    static constexpr const char* SCHEMA_DEF_INPUT_NUMBER = "/definitions/input-number";
    static constexpr const char* SCHEMA_DEF_OUTPUT_NUMBER = "/definitions/output-number";

    // Highest "version_major" this code understands.
    static constexpr unsigned int VERSION_MAJOR = 1;

    GalvoriConfig();
    explicit GalvoriConfig(oxio::DeviceCode code);

    // Whole file. False only when the text is no JSON or not a configuration envelope; single
    // bad entries are dropped, and of two entries for the same channel the first in key order
    // wins.
    bool parse(const std::string& text);
    // Whole file, strictly: every entry must validate and the major version be known.
    static bool validate(std::string_view text);

    static bool parseInterfaceSettings(const json& document, CanSettings& settings, unsigned* versionMajor = nullptr,
        unsigned* versionMinor = nullptr);
    // `numb` given: the entry came from a topic naming the channel (no "numb" needed, number
    // range checked); otherwise the entry must carry "numb".
    static bool parseCanInputSettings(const json& document, InputPdoSetting<int>& setting,
        std::optional<unsigned> numb, unsigned* versionMajor = nullptr, unsigned* versionMinor = nullptr);
    static bool parseCanInputSettings(const json& document, InputPdoSetting<bool>& setting,
        std::optional<unsigned> numb, unsigned* versionMajor = nullptr, unsigned* versionMinor = nullptr);
    static bool parseCanOutputSettings(const json& document, OutputPdoSetting<double>& setting, std::string& source,
        std::optional<unsigned> numb, unsigned* versionMajor = nullptr, unsigned* versionMinor = nullptr);
    static bool parseCanOutputSettings(const json& document, OutputPdoSetting<bool>& setting, std::string& source,
        std::optional<unsigned> numb, unsigned* versionMajor = nullptr, unsigned* versionMinor = nullptr);

    static bool validateInterfaceSettings(const json& document, unsigned* versionMajor = nullptr,
        unsigned* versionMinor = nullptr);
    static bool validateInputAnalogSettings(const json& document, std::optional<unsigned> numb,
        unsigned* versionMajor = nullptr, unsigned* versionMinor = nullptr);
    static bool validateInputDigitalSettings(const json& document, std::optional<unsigned> numb,
        unsigned* versionMajor = nullptr, unsigned* versionMinor = nullptr);
    static bool validateOutputAnalogSettings(const json& document, std::optional<unsigned> numb,
        unsigned* versionMajor = nullptr, unsigned* versionMinor = nullptr);
    static bool validateOutputDigitalSettings(const json& document, std::optional<unsigned> numb,
        unsigned* versionMajor = nullptr, unsigned* versionMinor = nullptr);

    static bool serializeInterfaceSettings(const CanSettings& settings, std::string& out);
    static bool serializeCanInputSettings(const InputPdoSetting<int>& setting, std::string& out);
    static bool serializeCanInputSettings(const InputPdoSetting<bool>& setting, std::string& out);
    static bool serializeCanOutputSettings(const OutputPdoSetting<double>& setting, const std::string& source,
        std::string& out);
    static bool serializeCanOutputSettings(const OutputPdoSetting<bool>& setting, const std::string& source,
        std::string& out);

    CanSettings interfaceSettings;
    std::map<unsigned, InputPdoSetting<int>> inputsAnalog;
    std::map<unsigned, InputPdoSetting<bool>> inputsDigital;
    std::map<unsigned, std::pair<OutputPdoSetting<double>, std::string>> outputsAnalog;
    std::map<unsigned, std::pair<OutputPdoSetting<bool>, std::string>> outputsDigital;
};
