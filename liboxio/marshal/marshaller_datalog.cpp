/*
 * Converts the data logger's settings, configuration replies, user designations and log header
 * descriptions between JSON and C++ structures. Each parser with a text overload turns the bytes
 * into a document and hands it to its json overload. That overload runs the schema check first and
 * then reads the fields with the internal read helpers. Results are built in a local object and
 * assigned to the caller's output only after every element has been read. The log header path also
 * empties its outputs at the start, so a failure there leaves them empty.
 */
#include "liboxio/marshal/marshaller_datalog.h"

#include "liboxio/marshal/json_access.h"
#include "liboxio/runtime/json_schema.h"

#include <utility>

using json = nlohmann::json;
using oxio::internal::dumpCompact;
using oxio::internal::parseText;
using oxio::internal::readEnum;
using oxio::internal::readInteger;
using oxio::internal::readString;
using oxio::internal::readUnsigned;

namespace {

constexpr const char* KEY_INTERVAL = "interval";
constexpr const char* KEY_CAN_SOURCES = "can_sources";
constexpr const char* KEY_NODE = "node";
constexpr const char* KEY_INDEX = "index";
constexpr const char* KEY_SUCCESS = "success";
constexpr const char* KEY_VALUES = "values";
constexpr const char* KEY_SOURCE = "source";
constexpr const char* KEY_SOURCE_INFO = "source-info";
constexpr const char* KEY_TYPE = "type";
constexpr const char* KEY_NUMB = "numb";
// This dashed form is used by user designations, while the log header object uses the camel-case
// KEY_DEVICE_INDEX.
constexpr const char* KEY_DEVICE_INDEX_DASHED = "device-index";
constexpr const char* KEY_LOG_INDEX = "log-index";
constexpr const char* KEY_DESIGNATION = "designation";
constexpr const char* KEY_DEVICE = "device";
constexpr const char* KEY_DEV_CODE = "ox-dev-code";
constexpr const char* KEY_HEADER = "header";
constexpr const char* KEY_ID = "id";
constexpr const char* KEY_DEVICE_INDEX = "deviceIndex";
constexpr const char* KEY_CRC = "crc";
constexpr const char* KEY_HEADER_ENTRIES = "header-entries";
constexpr const char* KEY_POS_DATA_ARRAY = "pos-data-array";
constexpr const char* KEY_UNIT = "unit";
constexpr const char* KEY_SOURCE_INDEX = "source-index";

// Member `key` when it is an array, else null.
const json* arrayMember(const json& object, const char* key)
{
    // Returns a pointer into object that is valid as long as object is. Null covers a non-object
    // parent, a missing key and a wrong type alike, so callers need only one check.
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? &*it : nullptr;
}

// Same as arrayMember, but for members that are objects.
const json* objectMember(const json& object, const char* key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

bool readLogheaderInfo(const json& element, LogheaderInfo& info)
{
    // All three parts must be present with the right JSON type before any field is read.
    const json* device = objectMember(element, KEY_DEVICE);
    const json* header = objectMember(element, KEY_HEADER);
    const json* entries = arrayMember(element, KEY_HEADER_ENTRIES);
    if (device == nullptr || header == nullptr || entries == nullptr) {
        return false;
    }
    if (!readUnsigned(*device, KEY_INDEX, info.device.index) ||
        !readString(*device, KEY_DESIGNATION, info.device.designation) ||
        !readUnsigned(*device, KEY_NODE, info.device.node) || !readUnsigned(*device, KEY_DEV_CODE, info.device.devCode)) {
        return false;
    }
    // The header carries no time, so info.header.time keeps what info already held, which is 0 for
    // a fresh LogheaderInfo.
    if (!readUnsigned(*header, KEY_ID, info.header.id) || !readUnsigned(*header, KEY_DEVICE_INDEX, info.header.deviceIndex) ||
        !readUnsigned(*header, KEY_CRC, info.header.crc)) {
        return false;
    }
    for (const json& item : *entries) {
        DbLogheaderEnty entry;
        if (!readUnsigned(item, KEY_LOG_INDEX, entry.logIndex) ||
            !readUnsigned(item, KEY_POS_DATA_ARRAY, entry.posDataArray) ||
            !readString(item, KEY_DESIGNATION, entry.designation) || !readUnsigned(item, KEY_UNIT, entry.unit) ||
            !readEnum(item, KEY_SOURCE, entry.source) || !readUnsigned(item, KEY_SOURCE_INDEX, entry.sourceIndex)) {
            return false;
        }
        // Keyed by log index; emplace keeps the first of two entries with the same index.
        info.entries.emplace(entry.logIndex, std::move(entry));
    }
    return true;
}

} // namespace

// Designation is taken by value and moved in, so a caller passing an rvalue avoids a copy.
DbDevice::DbDevice(uint32_t index, std::string designation, uint32_t node, uint32_t devCode)
    : index(index)
    , designation(std::move(designation))
    , node(node)
    , devCode(devCode)
{
}

// time is set only through this constructor or by assignment; readLogheaderInfo never fills it.
DbLogheader::DbLogheader(uint64_t id, uint32_t deviceIndex, uint32_t crc, int64_t time)
    : id(id)
    , deviceIndex(deviceIndex)
    , crc(crc)
    , time(time)
{
}

DbLogheaderEnty::DbLogheaderEnty(uint32_t logIndex, uint32_t posDataArray, std::string designation, uint32_t unit,
    SourceType source, uint32_t sourceIndex)
    : logIndex(logIndex)
    , posDataArray(posDataArray)
    , designation(std::move(designation))
    , unit(unit)
    , source(source)
    , sourceIndex(sourceIndex)
{
}

// --- log settings ---

bool MarshallerDatalog::serializeLogSettings(const LogSettings& settings, std::string& out)
{
    // Writes a single-member object {"interval": n}, and the dump result decides the return value.
    return dumpCompact(json{{KEY_INTERVAL, settings.interval}}, out);
}

bool MarshallerDatalog::parseLogSettings(const char* data, unsigned len, LogSettings& settings)
{
    return parseLogSettings(parseText(data, len), settings);
}

bool MarshallerDatalog::parseLogSettings(const json& document, LogSettings& settings)
{
    LogSettings parsed;
    // Validation runs before the read, and settings is assigned only when both pass.
    if (!validateLogSettings(document) || !readUnsigned(document, KEY_INTERVAL, parsed.interval)) {
        return false;
    }
    settings = parsed;
    return true;
}

bool MarshallerDatalog::validateLogSettings(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DATALOG_CONFIG_LOG, document);
}

// --- CAN sources ---

bool MarshallerDatalog::serializeCanSourceSettings(const CanSourceSettings& settings, std::string& out)
{
    // Sources are written in vector order, and an empty vector gives an empty can_sources array.
    json sources = json::array();
    for (const CanSource& source : settings.canSources) {
        sources.push_back({{KEY_NODE, source.node}, {KEY_INDEX, source.index}});
    }
    return dumpCompact(json{{KEY_CAN_SOURCES, std::move(sources)}}, out);
}

bool MarshallerDatalog::parseCanSourceSettings(const char* data, unsigned len, CanSourceSettings& settings)
{
    return parseCanSourceSettings(parseText(data, len), settings);
}

bool MarshallerDatalog::parseCanSourceSettings(const json& document, CanSourceSettings& settings)
{
    // arrayMember is consulted only after validation. A failed schema check and a missing
    // can_sources array both end in null and false.
    const json* sources = validateCanSourceSettings(document) ? arrayMember(document, KEY_CAN_SOURCES) : nullptr;
    if (sources == nullptr) {
        return false;
    }
    CanSourceSettings parsed;
    for (const json& item : *sources) {
        CanSource source;
        // One element that fails to read aborts the whole parse before settings is touched.
        if (!readUnsigned(item, KEY_NODE, source.node) || !readUnsigned(item, KEY_INDEX, source.index)) {
            return false;
        }
        parsed.canSources.push_back(source);
    }
    // The whole list is replaced, not appended to.
    settings = std::move(parsed);
    return true;
}

bool MarshallerDatalog::validateCanSourceSettings(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DATALOG_CONFIG_CAN_LOG, document);
}

// --- configuration response ---

bool MarshallerDatalog::serializeConfigResponse(const LogSettingsResponse& response, std::string& out)
{
    return dumpCompact(json{{KEY_SUCCESS, response.success}}, out);
}

// The reply has no text overload, so callers pass an already parsed document.
bool MarshallerDatalog::parseConfigResponse(const json& document, LogSettingsResponse& response)
{
    bool success = false;
    if (!validateConfigResponse(document) || !oxio::internal::readBool(document, KEY_SUCCESS, success)) {
        return false;
    }
    // Only success is assigned, and only after both checks pass.
    response.success = success;
    return true;
}

bool MarshallerDatalog::validateConfigResponse(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DATALOG_CONFIG_LOG_RESP, document);
}

// --- value log ---

bool MarshallerDatalog::serializeValueLogSettings(const ValueLogSettings& settings, std::string& out)
{
    json values = json::array();
    for (const ValueLogEntry& entry : settings.values) {
        // source-info is nested as its own object, which is the shape parseValueLogSettings reads
        // back.
        values.push_back({
            {KEY_INDEX, entry.index},
            {KEY_SOURCE, entry.source},
            {KEY_SOURCE_INFO, {{KEY_TYPE, entry.sourceInfo.type}, {KEY_NUMB, entry.sourceInfo.numb}}},
        });
    }
    return dumpCompact(json{{KEY_VALUES, std::move(values)}}, out);
}

bool MarshallerDatalog::parseValueLogSettings(const char* data, unsigned len, ValueLogSettings& settings)
{
    return parseValueLogSettings(parseText(data, len), settings);
}

bool MarshallerDatalog::parseValueLogSettings(const json& document, ValueLogSettings& settings)
{
    const json* values = validateValueLogSettings(document) ? arrayMember(document, KEY_VALUES) : nullptr;
    if (values == nullptr) {
        return false;
    }
    ValueLogSettings parsed;
    for (const json& item : *values) {
        ValueLogEntry entry;
        // info is tested for null first in the condition, so the dereferences that follow run only
        // when source-info is an object.
        const json* info = objectMember(item, KEY_SOURCE_INFO);
        if (info == nullptr || !readUnsigned(item, KEY_INDEX, entry.index) || !readString(item, KEY_SOURCE, entry.source) ||
            !readInteger(*info, KEY_TYPE, entry.sourceInfo.type) || !readInteger(*info, KEY_NUMB, entry.sourceInfo.numb)) {
            return false;
        }
        parsed.values.push_back(std::move(entry));
    }
    settings = std::move(parsed);
    return true;
}

bool MarshallerDatalog::validateValueLogSettings(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DATALOG_CONFIG_VALUE_LOG, document);
}

// --- user designations ---

bool MarshallerDatalog::serializeUserDesignationSettings(
    const std::map<LogValId, std::string>& designations, std::string& out)
{
    // The array follows map order, that is, by deviceIndex and then logIndex through the defaulted
    // <=>.
    json document = json::array();
    for (const auto& [id, designation] : designations) {
        document.push_back({
            {KEY_DEVICE_INDEX_DASHED, id.deviceIndex},
            {KEY_LOG_INDEX, id.logIndex},
            {KEY_DESIGNATION, designation},
        });
    }
    return dumpCompact(document, out);
}

bool MarshallerDatalog::parseUserDesignationSettings(
    const char* data, unsigned len, std::map<LogValId, std::string>& designations)
{
    return parseUserDesignationSettings(parseText(data, len), designations);
}

bool MarshallerDatalog::parseUserDesignationSettings(
    const json& document, std::map<LogValId, std::string>& designations)
{
    if (!validateUserDesignationSettings(document) || !document.is_array()) {
        return false;
    }
    std::map<LogValId, std::string> parsed;
    for (const json& item : document) {
        LogValId id;
        std::string designation;
        // Reads the dashed "device-index" key, matching the serializer above.
        if (!readUnsigned(item, KEY_DEVICE_INDEX_DASHED, id.deviceIndex) || !readUnsigned(item, KEY_LOG_INDEX, id.logIndex) ||
            !readString(item, KEY_DESIGNATION, designation)) {
            return false;
        }
        parsed.emplace(id, std::move(designation));
    }
    designations = std::move(parsed);
    return true;
}

bool MarshallerDatalog::validateUserDesignationSettings(const json& document)
{
    // The handler lives on the stack for the duration of the check. This is the only validator
    // here that passes an error handler.
    JsonSchemaLogErrorHandler handler;
    return validateJsonWithSchema(SCHEMAPATH_DATALOG_CONFIG_USER_DESIGNATION, document, &handler);
}

// --- log header information ---

bool MarshallerDatalog::parseLogheaderInfo(const char* data, unsigned len, std::map<unsigned, LogheaderInfo>& infos)
{
    // Emptied up front, so any failure, including one inside the vector parse, leaves the map
    // empty.
    infos.clear();
    std::vector<LogheaderInfo> list;
    if (!parseLogheaderInfo(data, len, list)) {
        return false;
    }
    for (LogheaderInfo& info : list) {
        // The key is read before info is handed over as an rvalue.
        const unsigned index = info.device.index;
        infos.emplace(index, std::move(info));
    }
    return true;
}

bool MarshallerDatalog::parseLogheaderInfo(const char* data, unsigned len, std::vector<LogheaderInfo>& infos)
{
    // Cleared before parsing, so a failure at any stage leaves the vector empty.
    infos.clear();
    return parseLogheaderInfo(parseText(data, len), infos);
}

bool MarshallerDatalog::parseLogheaderInfo(const json& document, std::vector<LogheaderInfo>& infos)
{
    infos.clear();
    if (!validateLogheaderInfo(document) || !document.is_array()) {
        return false;
    }
    // Elements go to a local vector first, and infos receives them only when every element parses,
    // so it is never left half-filled.
    std::vector<LogheaderInfo> parsed;
    for (const json& element : document) {
        LogheaderInfo info;
        if (!readLogheaderInfo(element, info)) {
            return false;
        }
        parsed.push_back(std::move(info));
    }
    infos = std::move(parsed);
    return true;
}

bool MarshallerDatalog::validateLogheaderInfo(const json& document)
{
    // Only the schema check; readLogheaderInfo still checks member presence and types itself.
    return validateJsonWithSchema(SCHEMAPATH_DATALOG_LOG_HEADER_INFO, document);
}
