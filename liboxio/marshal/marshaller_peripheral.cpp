/*
 * Turns the SD card state, the four status LED colours and the SD format request and response into
 * compact JSON text and back. Each document has a serialiser that builds a json object from its
 * struct and passes it to dumpCompact, and a validator that checks it against the schema file
 * named in the header. It also has two parsers: the raw-buffer overload only turns the bytes into
 * a json value with parseText and forwards to the json overload, which validates before reading.
 * Enum values travel as texts looked up in the two tables below, so each table's order ties a text
 * to a numeric value.
 */
#include "liboxio/marshal/marshaller_peripheral.h"

#include "liboxio/marshal/enum_text.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/runtime/json_schema.h"

#include <array>

using nlohmann::json;
using oxio::internal::dumpCompact;
using oxio::internal::enumToText;
using oxio::internal::parseText;
using oxio::internal::readBool;
using oxio::internal::readEnumText;
using oxio::internal::readInteger;
using oxio::internal::readString;

namespace {

// The position of each text matches the numeric value of its StatusLedsColour (index 3 "orange"
// for ORANGE = 3), so the order must follow the enum; the same table serves writing and reading.
constexpr std::array<const char*, 7> COLOUR_TEXTS = {"off", "green", "green-blinking", "orange",
    "orange-blinking", "red", "red-blinking"};
// Same rule for SdFormatResp: index 0 "ok" for OK, index 1 "error" for ERROR.
constexpr std::array<const char*, 2> FORMAT_RESP_TEXTS = {"ok", "error"};

constexpr const char* KEY_MOUNTED = "mounted";
constexpr const char* KEY_MOUNTPOINT = "mountpoint";
constexpr const char* KEY_AVAILABLE_STORAGE = "available_storage";
constexpr const char* KEY_USED_STORAGE = "used_storage";
constexpr const char* KEY_ERROR = "error";
constexpr const char* KEY_POWER = "power";
constexpr const char* KEY_SD_CARD = "sd-card";
constexpr const char* KEY_CAN = "can";
constexpr const char* KEY_LAN = "lan";
constexpr const char* KEY_FORMAT = "format";
constexpr const char* KEY_STATUS = "status";

// Used by the LED serialiser so that a colour outside the table, for which enumToText gives null,
// is still written as "off", the table's first entry, and serialising never fails on a bad colour.
const char* colourOrOff(StatusLedsColour colour)
{
    const char* text = enumToText(COLOUR_TEXTS, colour);
    return text != nullptr ? text : COLOUR_TEXTS[0];
}

} // namespace

// ---- SD card status

bool MarshallerPeripheral::serializeSdStatus(const SdCardStatusInfo& info, std::string& out)
{
    const json document = {{KEY_MOUNTED, info.mounted}, {KEY_MOUNTPOINT, info.mountpoint},
        {KEY_AVAILABLE_STORAGE, info.availableStorage}, {KEY_USED_STORAGE, info.usedStorage},
        {KEY_ERROR, info.error}};
    return dumpCompact(document, out);
}

bool MarshallerPeripheral::parseSdStatus(const char* data, unsigned int length, SdCardStatusInfo& info)
{
    return parseSdStatus(parseText(data, length), info);
}

bool MarshallerPeripheral::parseSdStatus(const json& document, SdCardStatusInfo& info)
{
    if (!validateSdStatus(document)) {
        return false;
    }
    // Fields go into a fresh object that is moved into info only after all five reads succeed, so
    // a failing read leaves info as it was.
    SdCardStatusInfo result;
    if (!readBool(document, KEY_MOUNTED, result.mounted) || !readString(document, KEY_MOUNTPOINT, result.mountpoint) ||
        !readInteger(document, KEY_AVAILABLE_STORAGE, result.availableStorage) ||
        !readInteger(document, KEY_USED_STORAGE, result.usedStorage) || !readBool(document, KEY_ERROR, result.error)) {
        return false;
    }
    info = std::move(result);
    return true;
}

bool MarshallerPeripheral::validateSdStatus(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_SD_STATUS, document);
}

// ---- LED status

bool MarshallerPeripheral::serializeLedStatus(const StatusLeds& leds, std::string& out)
{
    const json document = {{KEY_POWER, colourOrOff(leds.power)}, {KEY_SD_CARD, colourOrOff(leds.sdCard)},
        {KEY_CAN, colourOrOff(leds.can)}, {KEY_LAN, colourOrOff(leds.lan)}};
    return dumpCompact(document, out);
}

bool MarshallerPeripheral::parseLedStatus(const char* data, unsigned int length, StatusLeds& leds)
{
    return parseLedStatus(parseText(data, length), leds);
}

bool MarshallerPeripheral::parseLedStatus(const json& document, StatusLeds& leds)
{
    if (!validateLedStatus(document)) {
        return false;
    }
    // All four or none: a half-updated LED state would show colours nobody published.
    StatusLeds result;
    // Each pair ties a key to the address of the matching field in result, so one loop reads all
    // four LEDs through readEnumText.
    for (const auto& [key, field] : {std::pair{KEY_POWER, &result.power}, std::pair{KEY_SD_CARD, &result.sdCard},
             std::pair{KEY_CAN, &result.can}, std::pair{KEY_LAN, &result.lan}}) {
        if (!readEnumText(document, key, COLOUR_TEXTS, *field)) {
            return false;
        }
    }
    leds = result;
    return true;
}

bool MarshallerPeripheral::validateLedStatus(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_LED_STATUS, document);
}

// ---- SD format request

bool MarshallerPeripheral::serializeSdFormat(bool format, std::string& out)
{
    return dumpCompact(json{{KEY_FORMAT, format}}, out);
}

bool MarshallerPeripheral::parseSdFormat(const char* data, unsigned int length, bool& format)
{
    return parseSdFormat(parseText(data, length), format);
}

bool MarshallerPeripheral::parseSdFormat(const json& document, bool& format)
{
    if (!validateSdFormat(document)) {
        return false;
    }
    // Unlike the SD status and LED parsers, this reads straight into format, with no temporary
    // copy.
    return readBool(document, KEY_FORMAT, format);
}

bool MarshallerPeripheral::validateSdFormat(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_SD_FORMAT, document);
}

// ---- SD format response

bool MarshallerPeripheral::serializeSdFormatResp(SdFormatResp status, std::string& out)
{
    const char* text = enumToText(FORMAT_RESP_TEXTS, status);
    // The && stops before dumpCompact when the status has no text, so out is not written and the
    // call returns false.
    return text != nullptr && dumpCompact(json{{KEY_STATUS, text}}, out);
}

bool MarshallerPeripheral::parseSdFormatResp(const char* data, unsigned int length, SdFormatResp& status)
{
    return parseSdFormatResp(parseText(data, length), status);
}

bool MarshallerPeripheral::parseSdFormatResp(const json& document, SdFormatResp& status)
{
    if (!validateSdFormatResp(document)) {
        return false;
    }
    return readEnumText(document, KEY_STATUS, FORMAT_RESP_TEXTS, status);
}

bool MarshallerPeripheral::validateSdFormatResp(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_SD_FORMAT_RESP, document);
}

const char* MarshallerPeripheral::colourText(StatusLedsColour colour)
{
    // Unlike colourOrOff this gives null for a colour outside the table, leaving the fallback to
    // the caller.
    return enumToText(COLOUR_TEXTS, colour);
}
