/*
 * Converts the CAN service's structures to JSON texts and back: network time, node activity,
 * interface settings, log read requests, log headers and log data. Serializers build a json value
 * and finish through dumpCompact or dumpIndented, so a string that cannot be dumped turns into
 * false. Parsers turn text into a value with parseText, check every document except the interface
 * settings against its schema file, and then read members with the range-checked readers. Most of
 * them fill a local copy that is moved into the output only at the end; node activity and
 * interface settings write into the output as they go. Status enumerations travel as texts looked
 * up by position in the fixed tables below.
 */
#include "liboxio/marshal/marshaller_can.h"

#include "liboxio/marshal/enum_text.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_io_value.h"
#include "liboxio/runtime/json_schema.h"

#include <array>
#include <cmath>
#include <utility>
#include <variant>

using json = nlohmann::json;
using oxio::internal::dumpCompact;
using oxio::internal::enumToText;
using oxio::internal::parseText;
using oxio::internal::readBool;
using oxio::internal::readEnumText;
using oxio::internal::readInteger;
using oxio::internal::readString;
using oxio::internal::readUnsigned;
using oxio::internal::textToEnum;

namespace {

constexpr const char* KEY_TIMESTAMP = "timestamp";
constexpr const char* KEY_MICROSECONDS = "microseconds";
constexpr const char* KEY_DST = "dst";

constexpr const char* KEY_NODES = "nodes";
constexpr const char* KEY_NODE_NR = "node_nr";
constexpr const char* KEY_DEVICE_TYPE = "device_type";
constexpr const char* KEY_DEVICE_NAME = "device_name";
constexpr const char* KEY_DEVICE_DESIGNATION = "device_designation";
constexpr const char* KEY_STATUS = "status";

constexpr const char* KEY_CAN_TITLE = "can_title";
constexpr const char* KEY_CAN_NODE = "can_node";
constexpr const char* KEY_BUS_RATE = "bus_rate";

constexpr const char* KEY_CHECKSUM = "checksum";
constexpr const char* KEY_DEVICE_ID = "deviceID";
constexpr const char* KEY_ANALOG = "analog";
constexpr const char* KEY_DIGITAL = "digital";
constexpr const char* KEY_DESIGNATION = "designation";
constexpr const char* KEY_UNIT = "unit";
constexpr const char* KEY_INDEX = "index";

constexpr const char* KEY_DATA = "data";
constexpr const char* KEY_NODE = "node";
constexpr const char* KEY_HEADER_CHECKSUM = "header-checksum";

constexpr int INDENT_NODE_ACTIVITY = 4;


// Positions must match the numeric values of CanNodeActivityStatus, because enumToText and
// textToEnum index by value: ACTIVE (0) travels as the first text and PRE_OPERATIONAL (2) as the
// third.
constexpr std::array<const char*, 3> NODE_STATUS_TEXTS = {"active", "timeout", "pre-op"};
// Indexed by LogdataStatus value in the same way; LOGDATA_INVALID (2) is the last text and doubles
// as the fallback for unknown values.
constexpr std::array<const char*, 3> LOGDATA_STATUS_TEXTS = {"ok", "busy", "invalid"};
// Indexed by LogdataEntryStatus value; LOGDATA_ENTRY_INTERNAL_ERROR (4) is the fifth and last text
// and is the fallback in both directions.
constexpr std::array<const char*, 5> LOGDATA_ENTRY_STATUS_TEXTS = {
    "ok", "node-innactive", "can-error", "invalid-device", "internal-error"};

// Values of log data travel without their unit; the header carries it.
constexpr UnityIDs LOG_VALUE_DEFAULT_UNIT = static_cast<UnityIDs>(255);

// JSON has no NaN or infinity: the library would write null, which the log data schema
// refuses, so one such value would make the whole document unreadable.
bool hasLogForm(const IoValue& value)
{
    // Only plain numbers and RAS temperatures are checked for finiteness; any other alternative of
    // the value variant is passed as writable.
    if (const double* number = std::get_if<double>(&value.value)) {
        return std::isfinite(*number);
    }
    if (const RasValue* ras = std::get_if<RasValue>(&value.value)) {
        return std::isfinite(ras->temperature);
    }
    return true;
}

// Stops at the first value without a JSON form, with `out` holding only the values before it; the
// caller then drops the entry and the whole document.
bool logValuesToJson(const std::vector<IoValue>& values, json& out)
{
    out = json::array();
    for (const IoValue& value : values) {
        if (!hasLogForm(value)) {
            return false;
        }
        out.push_back(MarshallerIoValue::serailizeValueForLog(value));
    }
    return true;
}

// Always returns true; serializeLogheader does not look at the result.
bool headerValuesToJson(const std::vector<LogheaderValue>& values, json& out)
{
    out = json::array();
    for (const LogheaderValue& value : values) {
        out.push_back({{KEY_DESIGNATION, value.designation}, {KEY_UNIT, value.unit}, {KEY_INDEX, value.index}});
    }
    return true;
}

// Appends to `values` and returns false at the first element lacking a string designation or an
// unsigned 32-bit unit or index. Elements before it are already appended, but parseLogheader
// discards them along with its local copy.
bool headerValuesFromJson(const json& array, std::vector<LogheaderValue>& values)
{
    for (const json& element : array) {
        LogheaderValue value;
        if (!readString(element, KEY_DESIGNATION, value.designation) || !readUnsigned(element, KEY_UNIT, value.unit) ||
            !readUnsigned(element, KEY_INDEX, value.index)) {
            return false;
        }
        values.push_back(std::move(value));
    }
    return true;
}

// Unlike header values, an unreadable log value is skipped instead of failing the parse, so the
// vector can end shorter than the array it came from.
void logValuesFromJson(const json& array, std::vector<IoValue>& values)
{
    for (const json& element : array) {
        IoValue value;
        if (MarshallerIoValue::parseValueFromLog(element, value, LOG_VALUE_DEFAULT_UNIT)) {
            values.push_back(value);
        }
    }
}

} // namespace

CanTimestamp::CanTimestamp(const timeval& tv, bool dst)
    : timestamp(tv.tv_sec)
    , microseconds(tv.tv_usec)
    , dst(dst)
{
}

CanTimestamp::CanTimestamp(int64_t seconds, int64_t microseconds, bool dst)
    : timestamp(seconds)
    , microseconds(microseconds)
    , dst(dst)
{
}

// --- time ---

bool MarshallerCan::serializeTime(const CanTimestamp& time, std::string& out)
{
    // The text lists keys in the library's sorted object order, not in the order written here.
    json document = {{KEY_TIMESTAMP, time.timestamp}, {KEY_MICROSECONDS, time.microseconds}, {KEY_DST, time.dst}};
    return dumpCompact(document, out);
}

bool MarshallerCan::parseTime(const char* data, unsigned len, CanTimestamp& time)
{
    // An empty or null payload fails here, before any parse or schema lookup.
    if (data == nullptr || len == 0) {
        return false;
    }
    json document = parseText(data, len);
    if (!validateJsonWithSchema(SCHEMAPATH_CAN_TIME, document)) {
        return false;
    }
    return extractTimeFromValidatedJson(document, time);
}

bool MarshallerCan::parseTime(const std::string& text, CanTimestamp& time)
{
    return parseTime(text.data(), static_cast<unsigned>(text.size()), time);
}

bool MarshallerCan::extractTimeFromValidatedJson(json& document, CanTimestamp& time)
{
    // Read into a local copy so a member that fails its range or type check leaves `time`
    // unchanged, even after the schema has passed.
    CanTimestamp parsed;
    if (!readInteger(document, KEY_TIMESTAMP, parsed.timestamp) ||
        !readInteger(document, KEY_MICROSECONDS, parsed.microseconds) || !readBool(document, KEY_DST, parsed.dst)) {
        return false;
    }
    time = parsed;
    return true;
}

// --- node activity ---

bool MarshallerCan::serializeNodeActivity(const std::set<CanNodeActivity>& nodes, std::string& out)
{
    json array = json::array();
    for (const CanNodeActivity& node : nodes) {
        json element = {
            {KEY_NODE_NR, node.nodeNr},
            {KEY_DEVICE_TYPE, node.deviceType},
            {KEY_DEVICE_NAME, node.deviceName},
        };
        if (!node.deviceDesignation.empty()) {
            element[KEY_DEVICE_DESIGNATION] = node.deviceDesignation;
        }
        // A status outside the three table texts fails the whole serialization with `out`
        // unchanged, even if earlier nodes were fine.
        const char* status = enumToText(NODE_STATUS_TEXTS, node.status);
        if (status == nullptr) {
            return false;
        }
        element[KEY_STATUS] = status;
        array.push_back(std::move(element));
    }
    // The array is wrapped in an object under "nodes", the shape
    // extractNodeActivityFromValidatedJson reads back.
    return oxio::internal::dumpIndented(json{{KEY_NODES, std::move(array)}}, INDENT_NODE_ACTIVITY, out);
}

bool MarshallerCan::parseNodeActivity(const char* data, unsigned len, std::vector<CanNodeActivity>& nodes)
{
    if (data == nullptr || len == 0) {
        return false;
    }
    // Cleared only after the pointer and length checks, so a null or empty payload leaves the
    // vector as it was, while a document that then fails validation leaves it empty.
    nodes.clear();
    json document = parseText(data, len);
    if (!validateNodeActivity(document)) {
        return false;
    }
    return extractNodeActivityFromValidatedJson(document, nodes);
}

bool MarshallerCan::parseNodeActivity(const std::string& text, std::vector<CanNodeActivity>& nodes)
{
    return parseNodeActivity(text.data(), static_cast<unsigned>(text.size()), nodes);
}

bool MarshallerCan::validateNodeActivity(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_CAN_NODE_ACTIVITY, document);
}

bool MarshallerCan::extractNodeActivityFromValidatedJson(json& document, std::vector<CanNodeActivity>& nodes)
{
    // The member is checked with contains before indexing because operator[] on this non-const
    // document would insert a missing member instead of failing.
    if (!document.is_object() || !document.contains(KEY_NODES) || !document[KEY_NODES].is_array()) {
        return false;
    }
    for (const json& element : document[KEY_NODES]) {
        CanNodeActivity node;
        if (!readUnsigned(element, KEY_NODE_NR, node.nodeNr) || !readUnsigned(element, KEY_DEVICE_TYPE, node.deviceType) ||
            !readString(element, KEY_DEVICE_NAME, node.deviceName) ||
            !readEnumText(element, KEY_STATUS, NODE_STATUS_TEXTS, node.status)) {
            return false;
        }
        // The designation is optional, matching the serializer, which leaves it out when empty; a
        // member that is present but not a string fails the parse.
        if (element.contains(KEY_DEVICE_DESIGNATION) &&
            !readString(element, KEY_DEVICE_DESIGNATION, node.deviceDesignation)) {
            return false;
        }
        nodes.push_back(std::move(node));
    }
    return true;
}

// --- interface settings ---

bool MarshallerCan::serializeInterfaceSettings(const CanInterfaceSettings& settings, std::string& out)
{
    // A result of 0 is taken as a rate with no known bit/s value, and such settings are not
    // written.
    const uint32_t bitsPerSecond = canBusRateBitsPerSecond(settings.busRate);
    if (bitsPerSecond == 0) {
        return false;
    }
    // The rate travels in kbit/s: 125000 bit/s is written as 125, and the node number and
    // designation go out as they are.
    json document = {
        {KEY_CAN_TITLE, settings.designation},
        {KEY_CAN_NODE, settings.nodeNumber},
        {KEY_BUS_RATE, bitsPerSecond / 1000},
    };
    return dumpCompact(document, out);
}

bool MarshallerCan::parseInterfaceSettings(const char* data, unsigned len, CanInterfaceSettings& settings)
{
    // parseText turns a null or empty buffer into a discarded value, which the first reader
    // rejects because it is no object, so no separate pointer check is needed.
    return parseInterfaceSettings(parseText(data, len), settings);
}

bool MarshallerCan::parseInterfaceSettings(const json& document, CanInterfaceSettings& settings)
{
    uint32_t nodeNumber = 0;
    std::string designation;
    unsigned kbit = 0;
    if (!readUnsigned(document, KEY_CAN_NODE, nodeNumber) || !readString(document, KEY_CAN_TITLE, designation) ||
        !readUnsigned(document, KEY_BUS_RATE, kbit)) {
        return false;
    }
    settings.nodeNumber = nodeNumber;
    settings.designation = std::move(designation);
    // Tries each defined rate and matches the one whose bit/s equals kbit times 1000, computed in
    // 64 bits so a large kbit cannot wrap. For example, 250 matches the rate giving 250000, while
    // 300 matches none and the call returns false.
    for (uint32_t i = 0; i < CAN_BUS_RATE_COUNT; ++i) {
        if (canBusRateBitsPerSecond(static_cast<CanBusRate>(i)) == kbit * 1000ull) {
            settings.busRate = static_cast<CanBusRate>(i);
            return true;
        }
    }
    return false;
}

bool MarshallerCan::validateInterfaceSettings(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_CAN_INTERFACE, document);
}

// --- log read request ---

bool MarshallerCan::serializeDataRequest(const DataRequest& request, std::string& out)
{
    // Node numbers are written as a plain integer array in vector order, duplicates included.
    return dumpCompact(json{{KEY_NODES, request.nodes}}, out);
}

bool MarshallerCan::parseDataRequest(const char* data, unsigned len, DataRequest& request)
{
    return parseDataRequest(parseText(data, len), request);
}

bool MarshallerCan::parseDataRequest(const json& document, DataRequest& request)
{
    // The schema check runs first; the structural checks after it guard the indexing of "nodes"
    // below.
    if (!validateDataRequest(document) || !document.is_object() || !document.contains(KEY_NODES) ||
        !document[KEY_NODES].is_array()) {
        return false;
    }
    DataRequest parsed;
    for (const json& node : document[KEY_NODES]) {
        unsigned number = 0;
        // Each element goes through the range-checked reader, so a negative, fractional or
        // too-large node number fails the whole request and leaves `request` unchanged.
        if (!readInteger(node, number)) {
            return false;
        }
        parsed.nodes.push_back(number);
    }
    request = std::move(parsed);
    return true;
}

bool MarshallerCan::validateDataRequest(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_CAN_LOG_READ, document);
}

// --- log header ---

bool MarshallerCan::serializeLogheader(const Logheader& header, std::string& out)
{
    // Value arrays are written only when non-empty, and the parser reads a missing member as an
    // empty list, so both forms round-trip to the same header.
    json document = {{KEY_CHECKSUM, header.checksum}, {KEY_DEVICE_ID, header.deviceID}};
    if (!header.analog.empty()) {
        headerValuesToJson(header.analog, document[KEY_ANALOG]);
    }
    if (!header.digital.empty()) {
        headerValuesToJson(header.digital, document[KEY_DIGITAL]);
    }
    return dumpCompact(document, out);
}

bool MarshallerCan::parseLogheader(const char* data, unsigned len, Logheader& header)
{
    return parseLogheader(parseText(data, len), header);
}

bool MarshallerCan::parseLogheader(const json& document, Logheader& header)
{
    Logheader parsed;
    if (!validateLogheader(document) || !readUnsigned(document, KEY_CHECKSUM, parsed.checksum) ||
        !readUnsigned(document, KEY_DEVICE_ID, parsed.deviceID)) {
        return false;
    }
    // An "analog" or "digital" member that is present but is not an array is skipped here rather
    // than failing.
    if (document.contains(KEY_ANALOG) && document[KEY_ANALOG].is_array() &&
        !headerValuesFromJson(document[KEY_ANALOG], parsed.analog)) {
        return false;
    }
    if (document.contains(KEY_DIGITAL) && document[KEY_DIGITAL].is_array() &&
        !headerValuesFromJson(document[KEY_DIGITAL], parsed.digital)) {
        return false;
    }
    header = std::move(parsed);
    return true;
}

bool MarshallerCan::validateLogheader(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_CAN_LOG_HEADER, document);
}

// --- log data ---

bool MarshallerCan::serializeLogdata(const Logdata& logdata, std::string& out)
{
    json data = json::array();
    for (const LogdataEntry& entry : logdata.data) {
        json element;
        if (!serializeLogdataEntry(entry, element)) {
            return false;
        }
        data.push_back(std::move(element));
    }
    // An unknown status is written through the table's fallback text "invalid", so this step
    // cannot fail.
    json document = {{KEY_STATUS, logdataStatusToString(logdata.status)}, {KEY_DATA, std::move(data)}};
    return dumpCompact(document, out);
}

bool MarshallerCan::serializeLogdataEntry(const LogdataEntry& entry, json& out)
{
    json element = {
        {KEY_NODE, entry.node},
        {KEY_HEADER_CHECKSUM, entry.headerChecksum},
        {KEY_STATUS, logdataEntryStatusToString(entry.status)},
    };
    // One NaN or infinite value fails the entry, and serializeLogdata then fails the whole
    // document.
    if (!entry.analog.empty() && !logValuesToJson(entry.analog, element[KEY_ANALOG])) {
        return false;
    }
    if (!entry.digital.empty() && !logValuesToJson(entry.digital, element[KEY_DIGITAL])) {
        return false;
    }
    out = std::move(element);
    return true;
}

bool MarshallerCan::parseLogdata(const char* data, unsigned len, Logdata& logdata)
{
    return parseLogdata(parseText(data, len), logdata);
}

bool MarshallerCan::parseLogdata(const json& document, Logdata& logdata)
{
    if (!validateLogdata(document)) {
        return false;
    }
    Logdata parsed;
    std::string status;
    if (!readString(document, KEY_STATUS, status) || !document.contains(KEY_DATA) || !document[KEY_DATA].is_array()) {
        return false;
    }
    // An unknown status text reads as LOGDATA_INVALID instead of failing the parse.
    parsed.status = logdataStatusFromString(status);
    for (const json& element : document[KEY_DATA]) {
        LogdataEntry entry;
        std::string entryStatus;
        if (!readUnsigned(element, KEY_NODE, entry.node) ||
            !readUnsigned(element, KEY_HEADER_CHECKSUM, entry.headerChecksum) ||
            !readString(element, KEY_STATUS, entryStatus)) {
            return false;
        }
        // An unknown entry status text reads as LOGDATA_ENTRY_INTERNAL_ERROR instead of failing.
        entry.status = logdataEntryStatusFromString(entryStatus);
        if (element.contains(KEY_ANALOG) && element[KEY_ANALOG].is_array()) {
            logValuesFromJson(element[KEY_ANALOG], entry.analog);
        }
        if (element.contains(KEY_DIGITAL) && element[KEY_DIGITAL].is_array()) {
            logValuesFromJson(element[KEY_DIGITAL], entry.digital);
        }
        parsed.data.push_back(std::move(entry));
    }
    logdata = std::move(parsed);
    return true;
}

bool MarshallerCan::validateLogdata(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_CAN_LOG_DATA, document);
}

// --- status texts ---

std::string MarshallerCan::logdataStatusToString(LogdataStatus status)
{
    const char* text = enumToText(LOGDATA_STATUS_TEXTS, status);
    // The fallback indexes the same table by the enum value LOGDATA_INVALID (2), which gives
    // "invalid".
    return text != nullptr ? text : LOGDATA_STATUS_TEXTS[LOGDATA_INVALID];
}

LogdataStatus MarshallerCan::logdataStatusFromString(const std::string& text)
{
    // Preset to the fallback, because textToEnum leaves its output untouched when the text matches
    // no table entry.
    LogdataStatus status = LOGDATA_INVALID;
    textToEnum(LOGDATA_STATUS_TEXTS, text, status);
    return status;
}

std::string MarshallerCan::logdataEntryStatusToString(LogdataEntryStatus status)
{
    const char* text = enumToText(LOGDATA_ENTRY_STATUS_TEXTS, status);
    // The fallback is the table entry at LOGDATA_ENTRY_INTERNAL_ERROR (4), which gives
    // "internal-error".
    return text != nullptr ? text : LOGDATA_ENTRY_STATUS_TEXTS[LOGDATA_ENTRY_INTERNAL_ERROR];
}

LogdataEntryStatus MarshallerCan::logdataEntryStatusFromString(const std::string& text)
{
    // Same pattern as logdataStatusFromString: the preset value survives any text the table lacks,
    // including case variants such as "OK".
    LogdataEntryStatus status = LOGDATA_ENTRY_INTERNAL_ERROR;
    textToEnum(LOGDATA_ENTRY_STATUS_TEXTS, text, status);
    return status;
}
