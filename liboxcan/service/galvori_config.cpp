/*
 * Reads, checks and writes the CAN service's JSON configuration. A file is first accepted as an
 * envelope: daemon config schema, version_major, version_minor and a configuration object. Each
 * member of configuration is dispatched by key prefix to the analog or digital input and output
 * readers, or on an exact key match to the interface settings. Each entry is checked against a
 * JSON schema before fillInput or fillOutput copy its members into a fresh setting, which replaces
 * the target only when every read succeeds. Times travel in minutes and are stored in seconds, and
 * the serializers write the same keys back out.
 */
#include "liboxcan/service/galvori_config.h"

#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_can.h"
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/runtime/json_schema.h"

#include <string>

using oxio::internal::dumpCompact;
using oxio::internal::parseText;
using oxio::internal::readBool;
using oxio::internal::readInteger;
using oxio::internal::readString;
using oxio::internal::readUnsigned;

namespace {

constexpr const char* KEY_NUMB = "numb";
constexpr const char* KEY_DESIGNATION = "designation";
constexpr const char* KEY_NODE_NR = "node_nr";
constexpr const char* KEY_NW_OUTPUT = "nw_output";
constexpr const char* KEY_TIMEOUT = "timeout";
constexpr const char* KEY_AUTO_UNIT = "auto_unit";
constexpr const char* KEY_UNIT = "unit";
constexpr const char* KEY_SEND_VALUE_AT_TIMEOUT = "send_value_at_timeout";
constexpr const char* KEY_MODE_AT_TIMEOUT = "mode_at_timeout";
constexpr const char* KEY_VALUE_AT_TIMEOUT = "value_at_timeout";
constexpr const char* KEY_BLOCKING_TIME = "blocking_time";
constexpr const char* KEY_TRANSMISSION_CHANGE_COND = "transmission_change_cond";
constexpr const char* KEY_INTERVAL = "interval";
constexpr const char* KEY_SOURCE = "source";
constexpr const char* KEY_VERSION_MAJOR = "version_major";
constexpr const char* KEY_VERSION_MINOR = "version_minor";
constexpr const char* KEY_CONFIGURATION = "configuration";

// Times travel in minutes and are kept in seconds.
constexpr unsigned SECONDS_PER_MINUTE = 60;

bool startsWith(const std::string& text, const char* prefix)
{
    // rfind starting at position 0 can only match at the very start, so this is a prefix test; an
    // empty prefix always matches.
    return text.rfind(prefix, 0) == 0;
}

// The channel-number limits of "can/def.json", read once per process.
std::pair<int, int> numberLimits(bool output)
{
    // Function-local statics: the schema is read on the first call only, and C++ guarantees that
    // this initialization happens once even with concurrent callers. Both pairs are loaded on that
    // first call, whatever output is.
    static const std::pair<int, int> inputs =
        getJsonSchemaMinMaxFromInteger(GalvoriConfig::SCHEMAPATH_CAN_DEF, GalvoriConfig::SCHEMA_DEF_INPUT_NUMBER);
    static const std::pair<int, int> outputs =
        getJsonSchemaMinMaxFromInteger(GalvoriConfig::SCHEMAPATH_CAN_DEF, GalvoriConfig::SCHEMA_DEF_OUTPUT_NUMBER);
    return output ? outputs : inputs;
}

bool validateEntry(const nlohmann::json& document, std::optional<unsigned> numb, const char* setSchema,
    const char* fullSchema, bool output)
{
    // Without a separate channel number, the full schema decides alone. With one, the narrower set
    // schema checks the document, and the number is checked against the def.json limits.
    if (!numb) {
        return validateJsonWithSchema(fullSchema, document);
    }
    if (!validateJsonWithSchema(setSchema, document)) {
        return false;
    }
    const auto [minimum, maximum] = numberLimits(output);
    // The casts compare in signed long long, so a negative minimum is not converted to a huge
    // unsigned value; an inverted pair (minimum above maximum) rejects every number. For example,
    // limits 1 to 32 accept 5 and refuse 40.
    return minimum <= maximum && static_cast<long long>(*numb) >= minimum &&
        static_cast<long long>(*numb) <= maximum;
}

bool readNumb(const nlohmann::json& document, std::optional<unsigned> numb, uint16_t& out)
{
    if (numb) {
        // A separately supplied number must fit the 16-bit field; 70000 is refused rather than
        // truncated to 4464.
        if (*numb > 0xFFFF) {
            return false;
        }
        out = static_cast<uint16_t>(*numb);
        return true;
    }
    // Otherwise the number must come from the document's own numb member.
    return readUnsigned(document, KEY_NUMB, out);
}

// Members that are absent keep the default; members that are present must read cleanly
// (the schema has already checked them, so this only guards against a schema that is
// looser than the fields).
template <typename T>
bool readOptionalUnsigned(const nlohmann::json& document, const char* key, T& out)
{
    return !document.contains(key) || readUnsigned(document, key, out);
}

bool readOptionalBool(const nlohmann::json& document, const char* key, bool& out)
{
    return !document.contains(key) || readBool(document, key, out);
}

bool readOptionalString(const nlohmann::json& document, const char* key, std::string& out)
{
    return !document.contains(key) || readString(document, key, out);
}

template <typename T>
bool readOptionalMinutes(const nlohmann::json& document, const char* key, T& seconds)
{
    if (!document.contains(key)) {
        return true;
    }
    uint64_t minutes = 0;
    if (!readUnsigned(document, key, minutes)) {
        return false;
    }
    // Example: 5 minutes become 300 seconds. The product is computed in 64 bits, and the result is
    // refused when minutes exceed 32 bits or the seconds exceed T's range. For a 16-bit T, 1092
    // minutes (65520 s) is accepted and 1093 minutes (65580 s) is refused.
    const uint64_t value = minutes * SECONDS_PER_MINUTE;
    if (minutes > 0xFFFFFFFFull || value > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return false;
    }
    seconds = static_cast<T>(value);
    return true;
}

bool readOptionalNumber(const nlohmann::json& document, const char* key, double& out)
{
    const auto it = document.find(key);
    if (it == document.end()) {
        return true;
    }
    // Any JSON number, integer or floating, is accepted and read as a double; a string such as "3"
    // is refused.
    if (!it->is_number()) {
        return false;
    }
    out = it->get<double>();
    return true;
}

bool readValueAtTimeout(const nlohmann::json& document, double& out)
{
    return readOptionalNumber(document, KEY_VALUE_AT_TIMEOUT, out);
}

bool readValueAtTimeout(const nlohmann::json& document, bool& out)
{
    return readOptionalBool(document, KEY_VALUE_AT_TIMEOUT, out);
}

bool readTransmissionChangeCond(const nlohmann::json& document, double& out)
{
    return readOptionalNumber(document, KEY_TRANSMISSION_CHANGE_COND, out);
}

bool readTransmissionChangeCond(const nlohmann::json& document, bool& out)
{
    const auto it = document.find(KEY_TRANSMISSION_CHANGE_COND);
    if (it == document.end()) {
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    // Only the exact string "true" gives true; any other string, including "True" or "1", gives
    // false, while a non-string is refused.
    out = it->get_ref<const std::string&>() == "true";
    return true;
}

template <typename T>
bool fillInput(const nlohmann::json& document, InputPdoSetting<T>& setting, std::optional<unsigned> numb)
{
    uint16_t number = 0;
    // The document must be an object before any member is looked up.
    if (!document.is_object() || !readNumb(document, numb, number)) {
        return false;
    }
    // Members are read into a fresh setting that starts from the defaults for this number, so a
    // failure anywhere leaves the caller's setting untouched.
    InputPdoSetting<T> fresh(number);
    bool modeAtTimeout = fresh.modeAtTimeout;
    uint32_t unit = static_cast<uint32_t>(fresh.unit);
    if (!readOptionalString(document, KEY_DESIGNATION, fresh.designation) ||
        !readOptionalUnsigned(document, KEY_NODE_NR, fresh.nodeNr) ||
        !readOptionalUnsigned(document, KEY_NW_OUTPUT, fresh.nwOutput) ||
        !readOptionalMinutes(document, KEY_TIMEOUT, fresh.timeout) ||
        !readOptionalBool(document, KEY_AUTO_UNIT, fresh.autoUnit) ||
        !readOptionalBool(document, KEY_SEND_VALUE_AT_TIMEOUT, fresh.sendValueAtTimeout)) {
        return false;
    }
    // autoUnit has already been read above, so unit is consulted only when the document turns
    // automatic units off; otherwise the default unit is kept even if unit is present.
    if (!fresh.autoUnit && !readOptionalUnsigned(document, KEY_UNIT, unit)) {
        return false;
    }
    // mode_at_timeout and value_at_timeout matter only when send_value_at_timeout is true. A mode
    // of exactly 1 sets modeAtTimeout and any other number clears it; value_at_timeout is then
    // read only when modeAtTimeout is set.
    if (fresh.sendValueAtTimeout) {
        const auto mode = document.find(KEY_MODE_AT_TIMEOUT);
        if (mode != document.end()) {
            if (!mode->is_number()) {
                return false;
            }
            modeAtTimeout = mode->get<double>() == 1.0;
        }
        if (modeAtTimeout && !readValueAtTimeout(document, fresh.valueAtTimeout)) {
            return false;
        }
    }
    // unit and modeAtTimeout are held in locals and stored only here, after every read has
    // succeeded.
    fresh.unit = static_cast<UnityIDs>(unit);
    fresh.modeAtTimeout = modeAtTimeout;
    setting = std::move(fresh);
    return true;
}

template <typename T>
bool fillOutput(const nlohmann::json& document, OutputPdoSetting<T>& setting, std::string& source,
    std::optional<unsigned> numb)
{
    uint16_t number = 0;
    if (!document.is_object() || !readNumb(document, numb, number)) {
        return false;
    }
    // As in fillInput, both setting and source are written only at the end, so a failed read
    // changes neither.
    OutputPdoSetting<T> fresh(number);
    std::string topic;
    if (!readOptionalString(document, KEY_DESIGNATION, fresh.designation) ||
        !readOptionalUnsigned(document, KEY_BLOCKING_TIME, fresh.blockingTime) ||
        !readTransmissionChangeCond(document, fresh.transmissionChangeCond) ||
        !readOptionalMinutes(document, KEY_INTERVAL, fresh.interval) ||
        !readOptionalString(document, KEY_SOURCE, topic)) {
        return false;
    }
    setting = std::move(fresh);
    source = std::move(topic);
    return true;
}

template <typename T>
nlohmann::json inputToJson(const InputPdoSetting<T>& setting)
{
    // The timeout is divided back into minutes, and mode_at_timeout is written as 1 or 0, the two
    // values the reader tells apart.
    return nlohmann::json{
        {KEY_NUMB, setting.numb},
        {KEY_DESIGNATION, setting.designation},
        {KEY_NODE_NR, setting.nodeNr},
        {KEY_NW_OUTPUT, setting.nwOutput},
        {KEY_TIMEOUT, setting.timeout / SECONDS_PER_MINUTE},
        {KEY_AUTO_UNIT, setting.autoUnit},
        {KEY_UNIT, static_cast<uint32_t>(setting.unit)},
        {KEY_SEND_VALUE_AT_TIMEOUT, setting.sendValueAtTimeout},
        {KEY_MODE_AT_TIMEOUT, setting.modeAtTimeout ? 1 : 0},
        {KEY_VALUE_AT_TIMEOUT, setting.valueAtTimeout},
    };
}

nlohmann::json changeCondToJson(double threshold)
{
    return threshold;
}

nlohmann::json changeCondToJson(bool onChange)
{
    // Written as the strings "true" and "false", the only form readTransmissionChangeCond accepts
    // for a digital output.
    return onChange ? "true" : "false";
}

template <typename T>
nlohmann::json outputToJson(const OutputPdoSetting<T>& setting, const std::string& source)
{
    return nlohmann::json{
        {KEY_NUMB, setting.numb},
        {KEY_DESIGNATION, setting.designation},
        {KEY_BLOCKING_TIME, setting.blockingTime},
        {KEY_TRANSMISSION_CHANGE_COND, changeCondToJson(setting.transmissionChangeCond)},
        {KEY_INTERVAL, setting.interval / SECONDS_PER_MINUTE},
        {KEY_SOURCE, source},
    };
}

// The envelope of a service configuration file; a discarded value when it is none.
nlohmann::json parseEnvelope(std::string_view text, unsigned& versionMajor, unsigned& versionMinor)
{
    nlohmann::json document = parseText(text.data(), text.size());
    // A rejected envelope comes back as a discarded value, which callers test with is_discarded().
    // On this non-const document, operator[] inserts null when configuration is absent, and null
    // then fails is_object().
    if (!MarshallerFunctiondata::validateDaemonConfig(document) ||
        !readUnsigned(document, KEY_VERSION_MAJOR, versionMajor) ||
        !readUnsigned(document, KEY_VERSION_MINOR, versionMinor) || !document[KEY_CONFIGURATION].is_object()) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return document;
}

} // namespace

GalvoriConfig::GalvoriConfig() = default;

// Stores the device code in the interface settings; parse() keeps it over whatever a file
// supplies.
GalvoriConfig::GalvoriConfig(oxio::DeviceCode code) : interfaceSettings(code) {}

bool GalvoriConfig::parse(const std::string& text)
{
    unsigned versionMajor = 0;
    unsigned versionMinor = 0;
    const json document = parseEnvelope(text, versionMajor, versionMinor);
    if (document.is_discarded()) {
        return false;
    }
    // Members whose keys match no prefix are ignored; an entry that fails validation or reading is
    // skipped, and parse() still returns true.
    for (const auto& [key, value] : document[KEY_CONFIGURATION].items()) {
        if (startsWith(key, CONF_ID_INPUT_ANALOG_SETTINGS)) {
            InputPdoSetting<int> setting(0);
            if (parseCanInputSettings(value, setting, std::nullopt, &versionMajor, &versionMinor)) {
                // try_emplace keeps the first entry for a channel number; a later entry with the
                // same numb is dropped.
                inputsAnalog.try_emplace(setting.numb, std::move(setting));
            }
        } else if (startsWith(key, CONF_ID_INPUT_DIGITAL_SETTINGS)) {
            InputPdoSetting<bool> setting(0);
            if (parseCanInputSettings(value, setting, std::nullopt, &versionMajor, &versionMinor)) {
                inputsDigital.try_emplace(setting.numb, std::move(setting));
            }
        } else if (startsWith(key, CONF_ID_OUTPUT_ANALOG_SETTINGS)) {
            OutputPdoSetting<double> setting(0);
            std::string source;
            if (parseCanOutputSettings(value, setting, source, std::nullopt, &versionMajor, &versionMinor)) {
                const unsigned number = setting.numb;
                outputsAnalog.try_emplace(number, std::move(setting), std::move(source));
            }
        } else if (startsWith(key, CONF_ID_OUTPUT_DIGITAL_SETTINGS)) {
            OutputPdoSetting<bool> setting(0);
            std::string source;
            if (parseCanOutputSettings(value, setting, source, std::nullopt, &versionMajor, &versionMinor)) {
                const unsigned number = setting.numb;
                outputsDigital.try_emplace(number, std::move(setting), std::move(source));
            }
        } else if (key == CONF_ID_INTERFACE_SETTINGS) {
            // Parsed into a copy, so a failed read leaves interfaceSettings as it was; the device
            // code set at construction is reasserted over the parsed copy.
            CanSettings settings = interfaceSettings;
            if (parseInterfaceSettings(value, settings, &versionMajor, &versionMinor)) {
                settings.deviceCode = interfaceSettings.deviceCode;
                interfaceSettings = std::move(settings);
            }
        }
    }
    return true;
}

bool GalvoriConfig::validate(std::string_view text)
{
    unsigned versionMajor = 0;
    unsigned versionMinor = 0;
    const json document = parseEnvelope(text, versionMajor, versionMinor);
    // Unlike parse(), this refuses a file whose major version is newer than VERSION_MAJOR; the
    // minor version is not compared.
    if (document.is_discarded() || versionMajor > VERSION_MAJOR) {
        return false;
    }
    // Checking stops at the first invalid entry; keys that match no prefix are accepted.
    for (const auto& [key, value] : document[KEY_CONFIGURATION].items()) {
        bool valid = true;
        if (startsWith(key, CONF_ID_INPUT_ANALOG_SETTINGS)) {
            valid = validateInputAnalogSettings(value, std::nullopt, &versionMajor, &versionMinor);
        } else if (startsWith(key, CONF_ID_INPUT_DIGITAL_SETTINGS)) {
            valid = validateInputDigitalSettings(value, std::nullopt, &versionMajor, &versionMinor);
        } else if (startsWith(key, CONF_ID_OUTPUT_ANALOG_SETTINGS)) {
            valid = validateOutputAnalogSettings(value, std::nullopt, &versionMajor, &versionMinor);
        } else if (startsWith(key, CONF_ID_OUTPUT_DIGITAL_SETTINGS)) {
            valid = validateOutputDigitalSettings(value, std::nullopt, &versionMajor, &versionMinor);
        } else if (key == CONF_ID_INTERFACE_SETTINGS) {
            valid = validateInterfaceSettings(value, &versionMajor, &versionMinor);
        }
        if (!valid) {
            return false;
        }
    }
    return true;
}

bool GalvoriConfig::parseInterfaceSettings(const json& document, CanSettings& settings, unsigned* versionMajor,
    unsigned* versionMinor)
{
    // The schema check runs first, then the marshaller reads the document. Only designation, node
    // number and bus rate are copied, so every other field of settings, the device code included,
    // keeps its value.
    if (!validateInterfaceSettings(document, versionMajor, versionMinor)) {
        return false;
    }
    CanInterfaceSettings parsed;
    if (!MarshallerCan::parseInterfaceSettings(document, parsed)) {
        return false;
    }
    settings.designation = std::move(parsed.designation);
    settings.nodeNumber = parsed.nodeNumber;
    settings.busRate = parsed.busRate;
    return true;
}

bool GalvoriConfig::parseCanInputSettings(const json& document, InputPdoSetting<int>& setting,
    std::optional<unsigned> numb, unsigned* versionMajor, unsigned* versionMinor)
{
    // Validation runs before fillInput and, when numb is given, also applies the def.json channel
    // limits; the && stops at the first failure.
    return validateInputAnalogSettings(document, numb, versionMajor, versionMinor) &&
        fillInput(document, setting, numb);
}

bool GalvoriConfig::parseCanInputSettings(const json& document, InputPdoSetting<bool>& setting,
    std::optional<unsigned> numb, unsigned* versionMajor, unsigned* versionMinor)
{
    return validateInputDigitalSettings(document, numb, versionMajor, versionMinor) &&
        fillInput(document, setting, numb);
}

bool GalvoriConfig::parseCanOutputSettings(const json& document, OutputPdoSetting<double>& setting,
    std::string& source, std::optional<unsigned> numb, unsigned* versionMajor, unsigned* versionMinor)
{
    return validateOutputAnalogSettings(document, numb, versionMajor, versionMinor) &&
        fillOutput(document, setting, source, numb);
}

bool GalvoriConfig::parseCanOutputSettings(const json& document, OutputPdoSetting<bool>& setting,
    std::string& source, std::optional<unsigned> numb, unsigned* versionMajor, unsigned* versionMinor)
{
    return validateOutputDigitalSettings(document, numb, versionMajor, versionMinor) &&
        fillOutput(document, setting, source, numb);
}

// The version pointers are accepted but not used by any of the validators here.
bool GalvoriConfig::validateInterfaceSettings(const json& document, unsigned*, unsigned*)
{
    return MarshallerCan::validateInterfaceSettings(document);
}

bool GalvoriConfig::validateInputAnalogSettings(const json& document, std::optional<unsigned> numb, unsigned*,
    unsigned*)
{
    return validateEntry(document, numb, SCHEMAPATH_CAN_INPUTS_ANALOG, SCHEMAPATH_CAN_INPUTS_ANALOG_FULL, false);
}

bool GalvoriConfig::validateInputDigitalSettings(const json& document, std::optional<unsigned> numb, unsigned*,
    unsigned*)
{
    return validateEntry(document, numb, SCHEMAPATH_CAN_INPUTS_DIGITAL, SCHEMAPATH_CAN_INPUTS_DIGITAL_FULL, false);
}

bool GalvoriConfig::validateOutputAnalogSettings(const json& document, std::optional<unsigned> numb, unsigned*,
    unsigned*)
{
    return validateEntry(document, numb, SCHEMAPATH_CAN_OUTPUTS_ANALOG, SCHEMAPATH_CAN_OUTPUTS_ANALOG_FULL, true);
}

bool GalvoriConfig::validateOutputDigitalSettings(const json& document, std::optional<unsigned> numb, unsigned*,
    unsigned*)
{
    return validateEntry(document, numb, SCHEMAPATH_CAN_OUTPUTS_DIGITAL, SCHEMAPATH_CAN_OUTPUTS_DIGITAL_FULL, true);
}

bool GalvoriConfig::serializeInterfaceSettings(const CanSettings& settings, std::string& out)
{
    // Only designation, node number and bus rate are written, the same three fields
    // parseInterfaceSettings copies back.
    CanInterfaceSettings document{settings.designation, settings.nodeNumber, settings.busRate};
    return MarshallerCan::serializeInterfaceSettings(document, out);
}

bool GalvoriConfig::serializeCanInputSettings(const InputPdoSetting<int>& setting, std::string& out)
{
    // Both input overloads share inputToJson; dumpCompact's result is returned as it is.
    return dumpCompact(inputToJson(setting), out);
}

bool GalvoriConfig::serializeCanInputSettings(const InputPdoSetting<bool>& setting, std::string& out)
{
    return dumpCompact(inputToJson(setting), out);
}

bool GalvoriConfig::serializeCanOutputSettings(const OutputPdoSetting<double>& setting, const std::string& source,
    std::string& out)
{
    return dumpCompact(outputToJson(setting, source), out);
}

bool GalvoriConfig::serializeCanOutputSettings(const OutputPdoSetting<bool>& setting, const std::string& source,
    std::string& out)
{
    return dumpCompact(outputToJson(setting, source), out);
}
