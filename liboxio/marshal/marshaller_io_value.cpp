/*
 * Converts IoValue to and from JSON in two forms. In the topic form, the unit is a number and the
 * JSON type of the value follows the unit: a boolean for the three digital units, an object for
 * the room-sensor and shading units, and a plain number otherwise. parse runs the io-value schema
 * check and then parseValidated, which builds the value in a local and copies it out only on
 * success. Serialising refuses NaN and infinity, which JSON cannot carry. A buffer writer
 * reproduces the document text for plain numbers without building a document. The log form drops
 * the unit, which its reader receives as an argument.
 */
#include "liboxio/marshal/marshaller_io_value.h"

#include "liboxio/marshal/json_access.h"
#include "liboxio/runtime/json_schema.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* KEY_UNIT = "unit";
constexpr const char* KEY_VALUE = "value";
constexpr const char* KEY_TIMEOUT = "timeout";
constexpr const char* KEY_TEMPERATURE = "temperature";
constexpr const char* KEY_OPERATING_MODE = "operating_mode";
constexpr const char* KEY_SLAT_POSITION = "slat_position";
constexpr const char* KEY_JALOUSIE_POSITION = "jalousie_position";
constexpr const char* LOG_KEY_TEMP = "temp";
constexpr const char* LOG_KEY_MODE = "mode";
constexpr const char* LOG_KEY_SLAT = "slat_pos";
constexpr const char* LOG_KEY_JALOUSIE = "jalousie_pos";

// The three digital units keep 0.0 or 1.0 inside IoValue but travel as JSON booleans in the topic
// form.
bool isDigitalUnit(UnityIDs unit)
{
    return unit == UNIT_DIGITAL_43 || unit == UNIT_DIGITAL_44 || unit == UNIT_DIGITAL_78;
}

// Accepts any JSON number, integer or floating, and converts it to double; a missing key or any
// other type gives false and leaves out unchanged.
bool readNumber(const nlohmann::json& object, const char* key, double& out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return false;
    }
    out = it->get<double>();
    return true;
}

} // namespace

bool MarshallerIoValue::parse(const char* data, unsigned int length, IoValue& value)
{
    json document = oxio::internal::parseText(data, length);
    // Text that parseText marks as discarded is rejected here, before the schema check.
    if (document.is_discarded()) {
        return false;
    }
    return parse(document, value);
}

bool MarshallerIoValue::parse(const std::string& data, IoValue& value)
{
    return parse(data.data(), static_cast<unsigned int>(data.size()), value);
}

bool MarshallerIoValue::parse(const json& document, IoValue& value)
{
    if (!validate(document)) {
        return false;
    }
    return parseValidated(document, value);
}

bool MarshallerIoValue::validate(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_IO_VALUE, document);
}

bool MarshallerIoValue::parseValidated(const json& document, IoValue& value)
{
    // The schema has vouched for the shape; the checks below only keep a document that
    // skipped validation from throwing or leaving a half-filled value.
    if (!document.is_object()) {
        return false;
    }
    auto valueIt = document.find(KEY_VALUE);
    // The unit decides how the value member is read, so it is read first; a missing value key also
    // fails here.
    UnityIDs unit = UNIT_NONE;
    if (!oxio::internal::readEnum(document, KEY_UNIT, unit) || valueIt == document.end()) {
        return false;
    }
    // The result starts at 0.0 with the read unit and is copied into value only at the end, so any
    // false below leaves value untouched.
    IoValue result(0.0, unit);
    if (isDigitalUnit(unit)) {
        if (!valueIt->is_boolean()) {
            return false;
        }
        // true becomes 1.0 and false becomes 0.0; a number is refused for these units.
        result.value = valueIt->get<bool>() ? 1.0 : 0.0;
    } else if (unit == UNIT_ROOM_SENSOR) {
        RasValue ras;
        if (!valueIt->is_object() || !readNumber(*valueIt, KEY_TEMPERATURE, ras.temperature) ||
            !oxio::internal::readInteger(*valueIt, KEY_OPERATING_MODE, ras.operatingMode)) {
            return false;
        }
        result.value = ras;
    } else if (unit == UNIT_JALOUSIE) {
        JalousieValue jal;
        if (!valueIt->is_object() || !oxio::internal::readInteger(*valueIt, KEY_SLAT_POSITION, jal.slatPosition) ||
            !oxio::internal::readInteger(*valueIt, KEY_JALOUSIE_POSITION, jal.jalousiePosition)) {
            return false;
        }
        result.value = jal;
    } else {
        // Every other unit takes a plain number, integer or floating.
        if (!valueIt->is_number()) {
            return false;
        }
        result.value = valueIt->get<double>();
    }
    // timeout is optional; when it is absent, result.timeout stays as constructed.
    auto timeoutIt = document.find(KEY_TIMEOUT);
    if (timeoutIt != document.end()) {
        if (!timeoutIt->is_boolean()) {
            return false;
        }
        result.timeout = timeoutIt->get<bool>();
    }
    value = result;
    return true;
}

std::string MarshallerIoValue::serailize(const IoValue& value)
{
    json document;
    if (!serailize(value, document)) {
        return std::string();
    }
    return document.dump();
}

bool MarshallerIoValue::serailize(const IoValue& value, json& document)
{
    // JSON has no NaN or infinity: the library would write null, which no reader of the
    // topic form accepts, so such a value has no topic form at all.
    if (const double* number = std::get_if<double>(&value.value)) {
        if (!isDigitalUnit(value.unit) && !std::isfinite(*number)) {
            return false;
        }
    } else if (const RasValue* ras = std::get_if<RasValue>(&value.value)) {
        if (!std::isfinite(ras->temperature)) {
            return false;
        }
    }
    // The unit goes out as its numeric value.
    document[KEY_UNIT] = static_cast<uint32_t>(value.unit);
    if (const double* number = std::get_if<double>(&value.value)) {
        if (isDigitalUnit(value.unit)) {
            // Any non-zero number means on: 0.5 and -1 both write true.
            document[KEY_VALUE] = *number != 0;
        } else {
            document[KEY_VALUE] = *number;
        }
    } else if (const RasValue* ras = std::get_if<RasValue>(&value.value)) {
        document[KEY_VALUE] = json{{KEY_TEMPERATURE, ras->temperature}, {KEY_OPERATING_MODE, ras->operatingMode}};
    } else if (const JalousieValue* jal = std::get_if<JalousieValue>(&value.value)) {
        document[KEY_VALUE] =
            json{{KEY_SLAT_POSITION, jal->slatPosition}, {KEY_JALOUSIE_POSITION, jal->jalousiePosition}};
    }
    // timeout appears only when set; a false timeout is left out rather than written as false.
    if (value.timeout) {
        document[KEY_TIMEOUT] = true;
    }
    return true;
}

namespace {

// Appends `text` when it fits; false otherwise.
bool append(char*& out, const char* end, const char* text, size_t length)
{
    // The test is on the remaining size, so a full buffer (out == end) rejects any non-empty text;
    // nothing is written when the text does not fit.
    if (static_cast<size_t>(end - out) < length) {
        return false;
    }
    memcpy(out, text, length);
    out += length;
    return true;
}

bool append(char*& out, const char* end, const char* text)
{
    return append(out, end, text, strlen(text));
}

} // namespace

bool MarshallerIoValue::serailize(const IoValue& value, char* buffer, size_t size, size_t& length)
{
    // length is cleared first so that every false return leaves it at 0.
    length = 0;
    const double* number = std::get_if<double>(&value.value);
    if (number == nullptr) {
        // Room sensor and shading values are rare: the document path writes them.
        const std::string text = serailize(value);
        // The string form is empty when the value has no JSON form, so empty counts as failure
        // here, just as text longer than the buffer does.
        if (text.empty() || text.size() > size) {
            return false;
        }
        memcpy(buffer, text.data(), text.size());
        length = text.size();
        return true;
    }
    const bool digital = isDigitalUnit(value.unit);
    // The same refusal as in the document form, made before any byte is written.
    if (!digital && !std::isfinite(*number)) {
        return false;
    }
    // The keys in the document's (sorted) order, the number as the document writes it.
    char* out = buffer;
    const char* end = buffer + size;
    // The two openings differ only by the timeout member, which sorts before unit. For example,
    // unit 1 with value 21.5 and no timeout gives {"unit":1,"value":21.5}, 23 bytes.
    if (value.timeout && !append(out, end, "{\"timeout\":true,\"unit\":")) {
        return false;
    }
    if (!value.timeout && !append(out, end, "{\"unit\":")) {
        return false;
    }
    // 32 bytes hold the at most ten digits of the unit and the shortest round-trip form of a
    // double; the same array is reused for both.
    char digits[32];
    auto unit = std::to_chars(digits, digits + sizeof(digits), static_cast<uint32_t>(value.unit));
    if (!append(out, end, digits, static_cast<size_t>(unit.ptr - digits)) || !append(out, end, ",\"value\":")) {
        return false;
    }
    if (digital) {
        // The same rule as the document form: any non-zero number writes true.
        if (!append(out, end, *number != 0 ? "true" : "false")) {
            return false;
        }
    } else {
        // The same shortest round-trip form (with ".0" for integral values) the document uses.
        char* last = nlohmann::detail::to_chars(digits, digits + sizeof(digits), *number);
        if (!append(out, end, digits, static_cast<size_t>(last - digits))) {
            return false;
        }
    }
    if (!append(out, end, "}")) {
        return false;
    }
    // No terminating NUL is written; length is the only end marker.
    length = static_cast<size_t>(out - buffer);
    return true;
}

MarshallerIoValue::json MarshallerIoValue::serailizeValueForLog(const IoValue& value)
{
    if (const double* number = std::get_if<double>(&value.value)) {
        // Integral values as integers; the range check keeps the cast defined.
        if (std::isfinite(*number) && std::trunc(*number) == *number && *number >= -9223372036854775808.0 &&
            *number < 9223372036854775808.0) {
            return json(static_cast<int64_t>(*number));
        }
        return json(*number);
    }
    if (const RasValue* ras = std::get_if<RasValue>(&value.value)) {
        // The log keys are shorter than the topic keys: temp and mode instead of temperature and
        // operating_mode.
        return json{{LOG_KEY_TEMP, ras->temperature}, {LOG_KEY_MODE, ras->operatingMode}};
    }
    if (const JalousieValue* jal = std::get_if<JalousieValue>(&value.value)) {
        return json{{LOG_KEY_SLAT, jal->slatPosition}, {LOG_KEY_JALOUSIE, jal->jalousiePosition}};
    }
    // Any other alternative of the value variant gives null.
    return json();
}

bool MarshallerIoValue::parseValueFromLog(const json& document, IoValue& value, UnityIDs unit)
{
    // The unit is taken from the caller and set even when the document is then refused.
    value.unit = unit;
    // Any JSON number is read as a double whatever the unit, so a switch logged as 1 comes back as
    // 1.0; a JSON boolean is not a number and is refused.
    if (document.is_number()) {
        value.value = document.get<double>();
        return true;
    }
    if (!document.is_object()) {
        return false;
    }
    // The presence of both room-sensor keys decides the shape; an object holding all four keys
    // reads as a room-sensor value, because this test comes first.
    if (document.contains(LOG_KEY_TEMP) && document.contains(LOG_KEY_MODE)) {
        RasValue ras;
        if (!readNumber(document, LOG_KEY_TEMP, ras.temperature) || !oxio::internal::readInteger(document, LOG_KEY_MODE, ras.operatingMode)) {
            return false;
        }
        value.value = ras;
        return true;
    }
    if (document.contains(LOG_KEY_SLAT) && document.contains(LOG_KEY_JALOUSIE)) {
        JalousieValue jal;
        if (!oxio::internal::readInteger(document, LOG_KEY_SLAT, jal.slatPosition) ||
            !oxio::internal::readInteger(document, LOG_KEY_JALOUSIE, jal.jalousiePosition)) {
            return false;
        }
        value.value = jal;
        return true;
    }
    // An object that has neither key pair is refused.
    return false;
}
