/*
 * Converts the messages of the function-data configuration exchange between C++ values and JSON
 * text. Most messages have four entry points: a serialiser, a byte parser that only turns the
 * bytes into a document with parseText and hands it on, a document parser that runs the schema
 * check before reading any key, and the schema check itself. Enumerations travel as texts, looked
 * up in the tables below in both directions. Load and save file requests reuse the file-path form
 * of MarshallerMisc. parseDatFileHeader reads a few members out of a whole .dat file.
 */
#include "liboxio/marshal/marshaller_functiondata.h"

#include "liboxio/marshal/enum_text.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "liboxio/runtime/json_schema.h"

#include <array>
#include <limits>

using nlohmann::json;
using oxio::internal::dumpCompact;
using oxio::internal::enumToText;
using oxio::internal::parseText;
using oxio::internal::readBool;
using oxio::internal::readEnumText;
using oxio::internal::readInteger;

namespace {

// The serialiser and the parser of the daemon state share this table, so a text added or changed
// here changes both directions at once; a state value past its end has no text.
constexpr std::array<const char*, 3> DAEMON_STATE_TEXTS = {"inactive", "configuring", "running"};
// Serves both serializeDatLoadStatus and parseDatLoadStatus, so the same rule holds: editing a
// text here changes what is written and what is accepted.
constexpr std::array<const char*, 7> DAT_LOAD_STATUS_TEXTS = {"ok", "invalid_file", "invalid_data",
    "invalid_device", "invalid_version", "already_in_progress", "error"};
// A table separate from the load-status one, even though "ok", "invalid_data" and "error" are
// spelled alike, because it belongs to a different enumeration.
constexpr std::array<const char*, 3> CONFIG_SET_RESP_TEXTS = {"ok", "invalid_data", "error"};

constexpr const char* KEY_STATE = "state";
constexpr const char* KEY_RELOAD = "reload";
constexpr const char* KEY_CONFIG_LOADABLE = "config-loadable";
constexpr const char* KEY_STATUS = "status";
constexpr const char* KEY_VERSION_MAJOR = "version_major";
constexpr const char* KEY_VERSION_MINOR = "version_minor";
constexpr const char* KEY_DEVICE = "device";
constexpr const char* KEY_CAN_NODE = "can_node";

} // namespace

// ---- daemon state

std::string MarshallerFunctiondata::serializeDaemonState(const DaemonState& state)
{
    // A state outside DAEMON_STATE_TEXTS gives null here, and the result is then the empty string
    // rather than a document. This form returns no flag, so callers can tell the case only by the
    // empty result.
    const char* text = daemonStateText(state.get());
    std::string out;
    if (text != nullptr) {
        dumpCompact(json{{KEY_STATE, text}}, out);
    }
    return out;
}

bool MarshallerFunctiondata::parseDaemonState(const char* data, unsigned int length, DaemonState& state)
{
    // No separate test for unparsable text is made here; the document overload's schema check is
    // the only gate.
    return parseDaemonState(parseText(data, length), state);
}

bool MarshallerFunctiondata::parseDaemonState(const json& document, DaemonState& state)
{
    if (!validateDaemonState(document)) {
        return false;
    }
    // This local default is never stored: state.set runs only after the text has been read, so a
    // failed read leaves the caller's state as it was.
    DaemonStateEnum value = DaemonStateEnum::INACTIVE;
    if (!readEnumText(document, KEY_STATE, DAEMON_STATE_TEXTS, value)) {
        return false;
    }
    state.set(value);
    return true;
}

bool MarshallerFunctiondata::validateDaemonState(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DAEMON_STATE, document);
}

// ---- reload

bool MarshallerFunctiondata::serializeDaemonConfigReload(const bool& reload, std::string& out)
{
    return dumpCompact(json{{KEY_RELOAD, reload}}, out);
}

bool MarshallerFunctiondata::parseDaemonConfigReload(const char* data, unsigned int length, bool& reload)
{
    return parseDaemonConfigReload(parseText(data, length), reload);
}

bool MarshallerFunctiondata::parseDaemonConfigReload(const json& document, bool& reload)
{
    // The && stops at a failed schema check, so readBool is never reached and reload keeps its
    // previous value.
    return validateDaemonConfigReload(document) && readBool(document, KEY_RELOAD, reload);
}

bool MarshallerFunctiondata::validateDaemonConfigReload(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DAEMON_CONFIG_RELOAD, document);
}

// ---- validate response

bool MarshallerFunctiondata::serializeDaemonConfigValidateResp(const bool& loadable, std::string& out)
{
    return dumpCompact(json{{KEY_CONFIG_LOADABLE, loadable}}, out);
}

bool MarshallerFunctiondata::parseDaemonConfigValidateResp(const char* data, unsigned int length, bool& loadable)
{
    return parseDaemonConfigValidateResp(parseText(data, length), loadable);
}

bool MarshallerFunctiondata::parseDaemonConfigValidateResp(const json& document, bool& loadable)
{
    // Same pattern as the reload parser: loadable changes only when the schema check and the read
    // both succeed.
    return validateDaemonConfigValidateResp(document) && readBool(document, KEY_CONFIG_LOADABLE, loadable);
}

bool MarshallerFunctiondata::validateDaemonConfigValidateResp(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DAEMON_CONFIG_VALIDATE_RESP, document);
}

// ---- service configuration and .dat file

bool MarshallerFunctiondata::validateDaemonConfig(const json& document)
{
    // Only a check: this class has no parser for the service configuration.
    return validateJsonWithSchema(SCHEMAPATH_DAEMON_CONFIG, document);
}

bool MarshallerFunctiondata::validateDatFile(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DAT_FILE, document);
}

bool MarshallerFunctiondata::parseDatFileHeader(const json& document, DatFileHeader& header)
{
    // The whole file, hash included, must pass the .dat schema before any member of the content
    // object is read.
    if (!validateDatFile(document)) {
        return false;
    }
    // The content object is looked up and type-checked here rather than left to the schema,
    // because every read below dereferences it.
    const auto content = document.find(DAT_FILE_CONTENT_KEY);
    if (content == document.end() || !content->is_object()) {
        return false;
    }
    // Work on a copy: every field not read below keeps the caller's value, and header is
    // overwritten only at the end, so any early false leaves it whole.
    DatFileHeader result = header;
    // Read as int64_t so that a value beyond int still parses and can be mapped below, instead of
    // failing the whole header.
    int64_t device = 0;
    if (!readInteger(*content, KEY_DEVICE, device)) {
        return false;
    }
    // Codes beyond int are no device codes at all.
    const bool fitsInt = device >= std::numeric_limits<int>::min() && device <= std::numeric_limits<int>::max();
    // For example, 4294967296 fails fitsInt and becomes UNKNOWN without reaching
    // deviceCodeFromInteger, while the file itself still parses.
    result.deviceCode = fitsInt ? oxio::deviceCodeFromInteger(static_cast<int>(device)) : oxio::DeviceCode::UNKNOWN;
    // A file may lack its version (the version check rejects it for that); a present one
    // must be an int.
    if (content->contains(KEY_VERSION_MAJOR) && !readInteger(*content, KEY_VERSION_MAJOR, result.versionMajor)) {
        return false;
    }
    if (content->contains(KEY_VERSION_MINOR) && !readInteger(*content, KEY_VERSION_MINOR, result.versionMinor)) {
        return false;
    }
    // can_node is optional; when it is absent, canNode keeps the value copied from header.
    if (content->contains(KEY_CAN_NODE)) {
        // Read into a local so that canNode is assigned only after a successful read.
        int node = 0;
        if (!readInteger(*content, KEY_CAN_NODE, node)) {
            return false;
        }
        result.canNode = node;
    }
    header = result;
    return true;
}

// ---- .dat load and save requests

bool MarshallerFunctiondata::serializeDatLoadFile(const std::string& path, std::string& out)
{
    // Load and save requests share one body, {"file_path":...}, so nothing in the body tells them
    // apart: a load request also parses as a save request.
    return MarshallerMisc::serializeFilePath(path, out);
}

bool MarshallerFunctiondata::parseDatLoadFile(const char* data, unsigned int length, std::string& path)
{
    return MarshallerMisc::parseFilePath(data, length, path);
}

bool MarshallerFunctiondata::parseDatLoadFile(const json& document, std::string& path)
{
    return MarshallerMisc::parseFilePath(document, path);
}

bool MarshallerFunctiondata::validateDatLoadFile(const json& document)
{
    return MarshallerMisc::validateFilePath(document);
}

bool MarshallerFunctiondata::serializeDatSaveFile(const std::string& path, std::string& out)
{
    return MarshallerMisc::serializeFilePath(path, out);
}

bool MarshallerFunctiondata::parseDatSaveFile(const char* data, unsigned int length, std::string& path)
{
    return MarshallerMisc::parseFilePath(data, length, path);
}

bool MarshallerFunctiondata::parseDatSaveFile(const json& document, std::string& path)
{
    return MarshallerMisc::parseFilePath(document, path);
}

bool MarshallerFunctiondata::validateDatSaveFile(const json& document)
{
    return MarshallerMisc::validateFilePath(document);
}

// ---- load status

bool MarshallerFunctiondata::serializeDatLoadStatus(DatFileLoadStatus status, std::string& out)
{
    const char* text = datLoadStatusText(status);
    // The && skips dumpCompact for a status that has no text, so out keeps its previous contents
    // and false comes back.
    return text != nullptr && dumpCompact(json{{KEY_STATUS, text}}, out);
}

bool MarshallerFunctiondata::parseDatLoadStatus(const char* data, unsigned int length, DatFileLoadStatus& status)
{
    return parseDatLoadStatus(parseText(data, length), status);
}

bool MarshallerFunctiondata::parseDatLoadStatus(const json& document, DatFileLoadStatus& status)
{
    // status changes only when the schema check and the text lookup both succeed.
    return validateDatLoadStatus(document) && readEnumText(document, KEY_STATUS, DAT_LOAD_STATUS_TEXTS, status);
}

bool MarshallerFunctiondata::validateDatLoadStatus(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_DAT_LOAD_STATUS, document);
}

// ---- configuration set response

bool MarshallerFunctiondata::serializeConfigSetRespStatus(ConfigSetRespStatus status, std::string& out)
{
    const char* text = configSetRespStatusText(status);
    return text != nullptr && dumpCompact(json{{KEY_STATUS, text}}, out);
}

bool MarshallerFunctiondata::parseConfigSetRespStatus(const char* data, unsigned int length,
    ConfigSetRespStatus& status)
{
    return parseConfigSetRespStatus(parseText(data, length), status);
}

bool MarshallerFunctiondata::parseConfigSetRespStatus(const json& document, ConfigSetRespStatus& status)
{
    // Same gate as the load status: the schema check first, then the text lookup in
    // CONFIG_SET_RESP_TEXTS.
    return validateConfigSetRespStatus(document) &&
        readEnumText(document, KEY_STATUS, CONFIG_SET_RESP_TEXTS, status);
}

bool MarshallerFunctiondata::validateConfigSetRespStatus(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_CONFIG_SET_RESP_STATUS, document);
}

// ---- texts

const char* MarshallerFunctiondata::daemonStateText(DaemonStateEnum state)
{
    // Null for a value outside the table; serializeDaemonState relies on that null to return an
    // empty string.
    return enumToText(DAEMON_STATE_TEXTS, state);
}

const char* MarshallerFunctiondata::datLoadStatusText(DatFileLoadStatus status)
{
    // Null outside DAT_LOAD_STATUS_TEXTS, which makes serializeDatLoadStatus return false.
    return enumToText(DAT_LOAD_STATUS_TEXTS, status);
}

const char* MarshallerFunctiondata::configSetRespStatusText(ConfigSetRespStatus status)
{
    return enumToText(CONFIG_SET_RESP_TEXTS, status);
}
