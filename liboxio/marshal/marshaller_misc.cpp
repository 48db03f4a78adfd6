/*
 * Converts small shared messages between C++ values and JSON text: flags, numbers, statuses,
 * languages, file paths, URIs, file descriptions, log levels, designations, numbered designation
 * lists and the web portal state. Most follow one pattern: a serialiser through dumpCompact, a
 * byte parser that hands the document from parseText to the document parser, a document parser
 * that runs the schema check before reading, and the check itself. Enumerations map to texts
 * through the tables below. The file description and the list build their documents member by
 * member, and the list cuts long designations at character boundaries.
 */
#include "liboxio/marshal/marshaller_misc.h"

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

// One table per enumeration serves both the serialiser and the parser, so changing a text here
// changes both directions; a value past the end has no text.
constexpr std::array<const char*, 5> STATUS_TEXTS = {"ok", "invalid-data", "not-found", "exists", "unspecified-error"};
constexpr std::array<const char*, 2> LANGUAGE_TEXTS = {"de", "en"};
constexpr std::array<const char*, 3> WEBPORTAL_TEXTS = {"deactivated", "disconnected", "connected"};

constexpr const char* KEY_BOOLEAN = "boolean";
constexpr const char* KEY_NUMB = "numb";
constexpr const char* KEY_STATUS = "status";
constexpr const char* KEY_FILE_PATH = "file_path";
constexpr const char* KEY_URI = "uri";
constexpr const char* KEY_FILE_TYPE = "file-type";
constexpr const char* KEY_CAN_DEVICE_CODE = "can-device-code";
constexpr const char* KEY_VANTO_DEVICE_CODE = "vanto-device-code";
constexpr const char* KEY_NODE = "node";
constexpr const char* KEY_VERSION = "version";
constexpr const char* KEY_DEVICE_NAME = "device-name";
constexpr const char* KEY_LOG_LEVEL = "log-level";
constexpr const char* KEY_LANGUAGE = "language";
constexpr const char* KEY_DESIGNATION = "designation";
constexpr const char* KEY_STATE = "state";

// The first `maxChars` characters of UTF-8 text (a character never split).
std::string cutUtf8(const std::string& text, std::size_t maxChars)
{
    // A byte starts a character unless its top two bits are 10, the UTF-8 continuation pattern.
    // For example, with maxChars 2 and "aäb" (bytes 61 C3 A4 62), 61 and C3 count as two
    // characters and A4 is skipped. At 62 the count is already 2, so the result is the first three
    // bytes, "aä".
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            if (chars == maxChars) {
                return text.substr(0, i);
            }
            ++chars;
        }
    }
    // Text with at most maxChars characters comes back whole.
    return text;
}

} // namespace

// ---- boolean

bool MarshallerMisc::serializeBoolean(const bool& value, std::string& out)
{
    // Written as a JSON boolean, e.g. {"boolean":false}.
    return dumpCompact(json{{KEY_BOOLEAN, value}}, out);
}

bool MarshallerMisc::parseBoolean(const char* data, unsigned int length, bool& value)
{
    return parseBoolean(parseText(data, length), value);
}

bool MarshallerMisc::parseBoolean(const json& document, bool& value)
{
    // value changes only after the schema check passes and readBool succeeds.
    if (!validateBoolean(document)) {
        return false;
    }
    return readBool(document, KEY_BOOLEAN, value);
}

bool MarshallerMisc::validateBoolean(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_BOOLEAN, document);
}

// ---- number

bool MarshallerMisc::serializeNumb(const unsigned& value, std::string& out)
{
    return dumpCompact(json{{KEY_NUMB, value}}, out);
}

bool MarshallerMisc::parseNumb(const char* data, unsigned int length, unsigned& value)
{
    return parseNumb(parseText(data, length), value);
}

bool MarshallerMisc::parseNumb(const json& document, unsigned& value)
{
    if (!validateNumb(document)) {
        return false;
    }
    // Read into an unsigned after the schema check; value keeps its previous contents if either
    // step fails.
    return readInteger(document, KEY_NUMB, value);
}

bool MarshallerMisc::validateNumb(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_NUMB, document);
}

// ---- status

bool MarshallerMisc::serializeStatus(const MiscStatus& status, std::string& out)
{
    const char* text = statusText(status);
    if (text == nullptr) {
        // A status that has no text writes the literal null into out and returns false, so out
        // changes even on failure; callers must go by the return value.
        out = "null";
        return false;
    }
    return dumpCompact(json{{KEY_STATUS, text}}, out);
}

bool MarshallerMisc::parseStatus(const char* data, unsigned int length, MiscStatus& status)
{
    return parseStatus(parseText(data, length), status);
}

bool MarshallerMisc::parseStatus(const json& document, MiscStatus& status)
{
    if (!validateStatus(document)) {
        return false;
    }
    // Reverse lookup through STATUS_TEXTS, the table statusText uses.
    return readEnumText(document, KEY_STATUS, STATUS_TEXTS, status);
}

bool MarshallerMisc::validateStatus(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_STATUS, document);
}

// ---- file path

bool MarshallerMisc::serializeFilePath(const std::string& path, std::string& out)
{
    return dumpCompact(json{{KEY_FILE_PATH, path}}, out);
}

bool MarshallerMisc::parseFilePath(const char* data, unsigned int length, std::string& path)
{
    return parseFilePath(parseText(data, length), path);
}

bool MarshallerMisc::parseFilePath(const json& document, std::string& path)
{
    // The && stops at a failed schema check, so path keeps its previous contents.
    return validateFilePath(document) && readString(document, KEY_FILE_PATH, path);
}

bool MarshallerMisc::validateFilePath(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_FILE_PATH, document);
}

// ---- URI

bool MarshallerMisc::serializeUri(const std::string& uri, std::string& out)
{
    return dumpCompact(json{{KEY_URI, uri}}, out);
}

bool MarshallerMisc::parseUri(const char* data, unsigned int length, std::string& uri)
{
    return parseUri(parseText(data, length), uri);
}

bool MarshallerMisc::parseUri(const json& document, std::string& uri)
{
    // The same pattern as the file path: uri changes only when both steps succeed.
    return validateUri(document) && readString(document, KEY_URI, uri);
}

bool MarshallerMisc::validateUri(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_URI, document);
}

// ---- file description

bool MarshallerMisc::serializeFileInfo(const FileInfo& info, std::string& out)
{
    // A FileInfo without a file type has no form at all and leaves out untouched.
    if (!info.fileType) {
        return false;
    }
    json document = json::object();
    document[KEY_FILE_TYPE] = static_cast<uint32_t>(*info.fileType);
    if (info.deviceName) {
        document[KEY_DEVICE_NAME] = *info.deviceName;
    }
    // Members equal to their not-set markers are left out rather than written with the marker
    // value, so the parser below finds them absent.
    if (info.canDeviceCode != FileInfo::CODE_NOT_SET) {
        document[KEY_CAN_DEVICE_CODE] = info.canDeviceCode;
    }
    if (info.vantoDeviceCode != FileInfo::CODE_NOT_SET) {
        document[KEY_VANTO_DEVICE_CODE] = info.vantoDeviceCode;
    }
    if (info.node != FileInfo::NODE_NOT_SET) {
        document[KEY_NODE] = info.node;
    }
    // An empty version string is likewise left out.
    if (!info.version.empty()) {
        document[KEY_VERSION] = info.version;
    }
    return dumpCompact(document, out);
}

bool MarshallerMisc::parseFileInfo(const char* data, unsigned int length, FileInfo& info)
{
    return parseFileInfo(parseText(data, length), info);
}

bool MarshallerMisc::parseFileInfo(const json& document, FileInfo& info)
{
    if (!validateFileInfo(document)) {
        return false;
    }
    // Starting from the caller's info means that a member absent from the document keeps the value
    // info already had, not its not-set marker. info is replaced only when every read succeeds.
    FileInfo result = info;
    uint32_t fileType = 0;
    // The file type must lie between FileType::Unknown and FileType::TextfoFile inclusive. It is
    // checked as a number before the cast, so no value outside that range reaches static_cast.
    if (!readInteger(document, KEY_FILE_TYPE, fileType) || fileType < static_cast<uint32_t>(FileType::Unknown) ||
        fileType > static_cast<uint32_t>(FileType::TextfoFile)) {
        return false;
    }
    result.fileType = static_cast<FileType>(fileType);
    if (document.contains(KEY_DEVICE_NAME)) {
        std::string name;
        if (!readString(document, KEY_DEVICE_NAME, name)) {
            return false;
        }
        result.deviceName = std::move(name);
    }
    // Each optional member is read only when present. The && chain stops at the first failed read,
    // and result is then dropped.
    const bool membersRead = (!document.contains(KEY_CAN_DEVICE_CODE) ||
                                 readInteger(document, KEY_CAN_DEVICE_CODE, result.canDeviceCode)) &&
        (!document.contains(KEY_VANTO_DEVICE_CODE) || readInteger(document, KEY_VANTO_DEVICE_CODE, result.vantoDeviceCode)) &&
        (!document.contains(KEY_NODE) || readInteger(document, KEY_NODE, result.node)) &&
        (!document.contains(KEY_VERSION) || readString(document, KEY_VERSION, result.version));
    if (!membersRead) {
        return false;
    }
    info = std::move(result);
    return true;
}

bool MarshallerMisc::validateFileInfo(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_FILE_INFO, document);
}

// ---- log level

bool MarshallerMisc::serializeLogLevel(int level, std::string& out)
{
    // Only levels 0 to 7 are written; for example, 8 or -1 returns false and leaves out untouched.
    if (!validateLogLevel(level)) {
        return false;
    }
    return dumpCompact(json{{KEY_LOG_LEVEL, level}}, out);
}

bool MarshallerMisc::parseLogLevel(const char* data, unsigned int length, int& level)
{
    return parseLogLevel(parseText(data, length), level);
}

bool MarshallerMisc::parseLogLevel(const json& document, int& level)
{
    // This parser relies on the schema check alone; the integer range check of the other overload
    // is not applied here.
    if (!validateLogLevel(document)) {
        return false;
    }
    return readInteger(document, KEY_LOG_LEVEL, level);
}

bool MarshallerMisc::validateLogLevel(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_LOG_LEVEL, document);
}

bool MarshallerMisc::validateLogLevel(int level)
{
    return level >= 0 && level <= 7;
}

// ---- language

bool MarshallerMisc::serializeLanguage(oxio::Languages language, std::string& out)
{
    // A language outside LANGUAGE_TEXTS returns false with out untouched.
    const char* text = languageText(language);
    if (text == nullptr) {
        return false;
    }
    return dumpCompact(json{{KEY_LANGUAGE, text}}, out);
}

bool MarshallerMisc::parseLanguage(const char* data, unsigned int length, oxio::Languages& language)
{
    return parseLanguage(parseText(data, length), language);
}

bool MarshallerMisc::parseLanguage(const json& document, oxio::Languages& language)
{
    if (!validateLanguage(document)) {
        return false;
    }
    // The reverse lookup goes through the same LANGUAGE_TEXTS table that languageText uses.
    return readEnumText(document, KEY_LANGUAGE, LANGUAGE_TEXTS, language);
}

bool MarshallerMisc::validateLanguage(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_LANGUAGE, document);
}

// ---- designation

bool MarshallerMisc::serializeDesignation(const std::string& designation, std::string& out)
{
    return dumpCompact(json{{KEY_DESIGNATION, designation}}, out);
}

bool MarshallerMisc::parseDesignation(const char* data, unsigned int length, std::string& designation)
{
    return parseDesignation(parseText(data, length), designation);
}

bool MarshallerMisc::parseDesignation(const json& document, std::string& designation)
{
    // designation changes only when the schema check and readString both succeed.
    return validateDesignation(document) && readString(document, KEY_DESIGNATION, designation);
}

bool MarshallerMisc::validateDesignation(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DESIGNATION, document);
}

// ---- numbered designation list

bool MarshallerMisc::serializeConfigList(const std::map<unsigned, std::string>& list, std::string& out)
{
    // An empty list is an empty array: its own parser and every peer can read that back.
    json document = json::array();
    // std::map iterates in ascending key order, so the array comes out sorted by numb. Each
    // designation is cut to CONFIG_LIST_DESIGNATION_MAX characters, never mid-character.
    for (const auto& [numb, designation] : list) {
        document.push_back(json{{KEY_NUMB, numb}, {KEY_DESIGNATION, cutUtf8(designation, CONFIG_LIST_DESIGNATION_MAX)}});
    }
    return dumpCompact(document, out);
}

bool MarshallerMisc::parseConfigList(const char* data, unsigned int length, std::map<unsigned, std::string>& list)
{
    return parseConfigList(parseText(data, length), list);
}

bool MarshallerMisc::parseConfigList(const json& document, std::map<unsigned, std::string>& list)
{
    // The array test is repeated after the schema check because the loop below treats the document
    // as an array.
    if (!validateConfigList(document) || !document.is_array()) {
        return false;
    }
    std::map<unsigned, std::string> result;
    for (const json& element : document) {
        unsigned numb = 0;
        std::string designation;
        // Every element needs both numb and designation; one bad element fails the whole list.
        if (!readInteger(element, KEY_NUMB, numb) || !readString(element, KEY_DESIGNATION, designation)) {
            return false;
        }
        // emplace keeps the first entry for a repeated numb and ignores later ones.
        result.emplace(numb, std::move(designation));
    }
    // The caller's list is replaced only after every element has been read.
    list = std::move(result);
    return true;
}

bool MarshallerMisc::validateConfigList(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_CONFIG_LIST, document);
}

// ---- web portal state

bool MarshallerMisc::serializeWebportalStatus(WebportalStatus status, std::string& out)
{
    const char* text = webportalStateText(status.state);
    if (text == nullptr) {
        // A state with no text goes out as deactivated rather than failing, so this serialiser
        // fails only if dumpCompact does.
        text = webportalStateText(WebportalConnectionState::DEACTIVATED);
    }
    return dumpCompact(json{{KEY_STATE, text}}, out);
}

bool MarshallerMisc::parseWebportalStatus(const char* data, unsigned int length, WebportalStatus& status)
{
    return parseWebportalStatus(parseText(data, length), status);
}

bool MarshallerMisc::parseWebportalStatus(const json& document, WebportalStatus& status)
{
    if (!validateWebportalStatus(document)) {
        return false;
    }
    std::string text;
    // Reading the text first turns a missing or non-string state into false.
    if (!readString(document, KEY_STATE, text)) {
        return false;
    }
    // The schema admits only the three texts; should it ever admit more, they read as
    // deactivated.
    WebportalConnectionState state = WebportalConnectionState::DEACTIVATED;
    readEnumText(document, KEY_STATE, WEBPORTAL_TEXTS, state);
    // status is set only after the schema check and the string read have passed.
    status.state = state;
    return true;
}

bool MarshallerMisc::validateWebportalStatus(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_WEBPORTAL_STATE, document);
}

// ---- texts

const char* MarshallerMisc::statusText(MiscStatus status)
{
    // Null for a value outside STATUS_TEXTS; serializeStatus then writes the literal null.
    return enumToText(STATUS_TEXTS, status);
}

const char* MarshallerMisc::languageText(oxio::Languages language)
{
    return enumToText(LANGUAGE_TEXTS, language);
}

const char* MarshallerMisc::webportalStateText(WebportalConnectionState state)
{
    // Null outside WEBPORTAL_TEXTS; serializeWebportalStatus then falls back to the deactivated
    // text.
    return enumToText(WEBPORTAL_TEXTS, state);
}
