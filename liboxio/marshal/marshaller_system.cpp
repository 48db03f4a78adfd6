/*
 * Converts the system-update documents between structs and compact JSON: the automatic and manual
 * update requests, the update status, the remote firmware description and the update availability.
 * The automatic request reuses the generic boolean document of MarshallerMisc. The others build
 * their own json objects and are checked against the schema files named in the header. Raw-buffer
 * parsers only turn the bytes into a json value with parseText and forward to the json overloads.
 * Those overloads validate first; for status, firmware file and availability they fill a copy that
 * reaches the caller only when every read succeeds.
 */
#include "liboxio/marshal/marshaller_system.h"

#include "liboxio/marshal/enum_text.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_misc.h"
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

// Index equals the numeric SystemUpdateOperation value, 0 "idle" and 1 "installing", so the order
// must follow the enum.
constexpr std::array<const char*, 2> OPERATION_TEXTS = {"idle", "installing"};

constexpr const char* KEY_URL = "url";
constexpr const char* KEY_OPERATION = "operation";
constexpr const char* KEY_LAST_INSTALL_SUCCESSFUL = "last-install-successful";
constexpr const char* KEY_LAST_INSTALL_TIME = "last-install-time";
// The two keys below sit inside the object stored under this key, not at the top level of the
// document.
constexpr const char* KEY_REMOTE_FIRMWARE = "oxvalde_remote_firmware";
constexpr const char* KEY_REMOTE_FIRMWARE_URL = "remote_firmware_url";
constexpr const char* KEY_DEVICE = "device";
constexpr const char* KEY_NEW_FIRMWARE_AVAILABLE = "new_firmware_available";
constexpr const char* KEY_CURRENT_FIRMWARE_VERSION = "current_firmware_version";
constexpr const char* KEY_NEW_FIRMWARE_VERSION = "new_firmware_version";

} // namespace

// ---- automatic update request

bool MarshallerSystem::serializeUpdateAutoReq(const bool& start, std::string& out)
{
    return MarshallerMisc::serializeBoolean(start, out);
}

bool MarshallerSystem::parseUpdateAutoReq(const char* data, unsigned int length, bool& start)
{
    return MarshallerMisc::parseBoolean(data, length, start);
}

bool MarshallerSystem::parseUpdateAutoReq(const json& document, bool& start)
{
    return MarshallerMisc::parseBoolean(document, start);
}

bool MarshallerSystem::validateUpdateAutoReq(const json& document)
{
    return MarshallerMisc::validateBoolean(document);
}

// ---- manual update request

bool MarshallerSystem::serializeUpdateManualReq(std::string url, std::string& out)
{
    // Validating before writing means a URL the manual-request schema rejects makes the call
    // return false without touching out.
    const json document = {{KEY_URL, std::move(url)}};
    if (!validateUpdateManualReq(document)) {
        return false;
    }
    return dumpCompact(document, out);
}

bool MarshallerSystem::parseUpdateManualReq(const char* data, unsigned int length, std::string& url)
{
    return parseUpdateManualReq(parseText(data, length), url);
}

bool MarshallerSystem::parseUpdateManualReq(const json& document, std::string& url)
{
    if (!validateUpdateManualReq(document)) {
        return false;
    }
    return readString(document, KEY_URL, url);
}

bool MarshallerSystem::validateUpdateManualReq(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_UPDATE_MANUAL_REQ, document);
}

// ---- update status

bool MarshallerSystem::serializeUpdateStatus(const SystemUpdateStatus& status, std::string& out)
{
    // Starting from an empty object keeps the result a JSON object even when none of the three
    // members gets set.
    json document = json::object();
    const char* operation = operationText(status.operation);
    if (operation != nullptr) {
        document[KEY_OPERATION] = operation;
    }
    if (status.lastInstallSuccessful) {
        document[KEY_LAST_INSTALL_SUCCESSFUL] = *status.lastInstallSuccessful;
    }
    if (status.lastInstallTime) {
        document[KEY_LAST_INSTALL_TIME] = *status.lastInstallTime;
    }
    // dumpCompact runs first, so out receives the document without "operation" even when the call
    // then returns false; e.g. an operation value of 5 gives out with only the set optionals and a
    // false result.
    return dumpCompact(document, out) && operation != nullptr;
}

bool MarshallerSystem::parseUpdateStatus(const char* data, unsigned int length, SystemUpdateStatus& status)
{
    return parseUpdateStatus(parseText(data, length), status);
}

bool MarshallerSystem::parseUpdateStatus(const json& document, SystemUpdateStatus& status)
{
    if (!validateUpadteStatus(document)) {
        return false;
    }
    // Only the texts this side knows: a newer peer's operation must not read as idle.
    SystemUpdateStatus result = status;
    if (!readEnumText(document, KEY_OPERATION, OPERATION_TEXTS, result.operation)) {
        return false;
    }
    // Each optional is read only when present, so a missing key is no error, but a present key
    // that readBool or readInteger cannot take fails the whole parse.
    if (document.contains(KEY_LAST_INSTALL_SUCCESSFUL)) {
        bool successful = false;
        if (!readBool(document, KEY_LAST_INSTALL_SUCCESSFUL, successful)) {
            return false;
        }
        result.lastInstallSuccessful = successful;
    }
    if (document.contains(KEY_LAST_INSTALL_TIME)) {
        int64_t time = 0;
        if (!readInteger(document, KEY_LAST_INSTALL_TIME, time)) {
            return false;
        }
        result.lastInstallTime = time;
    }
    status = result;
    return true;
}

bool MarshallerSystem::validateUpadteStatus(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_UPDATE_STATUS, document);
}

// ---- remote firmware description

bool MarshallerSystem::serializeRemoteFirmwareFile(const RemoteFirmwareFile& file, std::string& out)
{
    const json document = {
        {KEY_REMOTE_FIRMWARE, {{KEY_REMOTE_FIRMWARE_URL, file.remoteFirmwareUrl}, {KEY_DEVICE, file.device}}}};
    return dumpCompact(document, out);
}

bool MarshallerSystem::parseRemoteFirmwareFile(const char* data, unsigned int length, RemoteFirmwareFile& file)
{
    return parseRemoteFirmwareFile(parseText(data, length), file);
}

bool MarshallerSystem::parseRemoteFirmwareFile(const json& document, RemoteFirmwareFile& file)
{
    if (!validateRemoteFirmwareFile(document)) {
        return false;
    }
    const auto description = document.find(KEY_REMOTE_FIRMWARE);
    if (description == document.end()) {
        return false;
    }
    RemoteFirmwareFile result;
    if (!readString(*description, KEY_REMOTE_FIRMWARE_URL, result.remoteFirmwareUrl) ||
        !readInteger(*description, KEY_DEVICE, result.device)) {
        return false;
    }
    file = std::move(result);
    return true;
}

bool MarshallerSystem::validateRemoteFirmwareFile(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_REMOTE_FIRMWARE_FILE, document);
}

// ---- update availability

bool MarshallerSystem::serializeUpdateAvailable(const SystemUpdateAvailable& available, std::string& out)
{
    const json document = {{KEY_NEW_FIRMWARE_AVAILABLE, available.newFirmwareAvailable},
        {KEY_CURRENT_FIRMWARE_VERSION, available.currentFirmwareVersion},
        {KEY_NEW_FIRMWARE_VERSION, available.newFirmwareVersion}};
    return dumpCompact(document, out);
}

bool MarshallerSystem::parseUpdateAvailable(const char* data, unsigned int length, SystemUpdateAvailable& available)
{
    return parseUpdateAvailable(parseText(data, length), available);
}

bool MarshallerSystem::parseUpdateAvailable(const json& document, SystemUpdateAvailable& available)
{
    if (!validateUpdateAvailable(document)) {
        return false;
    }
    // Copying available first means a missing version key keeps its previous text; a document with
    // only new_firmware_available leaves both version strings as they were.
    SystemUpdateAvailable result = available;
    if (!readBool(document, KEY_NEW_FIRMWARE_AVAILABLE, result.newFirmwareAvailable)) {
        return false;
    }
    for (const auto& [key, field] : {std::pair{KEY_CURRENT_FIRMWARE_VERSION, &result.currentFirmwareVersion},
             std::pair{KEY_NEW_FIRMWARE_VERSION, &result.newFirmwareVersion}}) {
        // contains guards each optional key, so only a present key that readString cannot take
        // ends the parse.
        if (document.contains(key) && !readString(document, key, *field)) {
            return false;
        }
    }
    available = std::move(result);
    return true;
}

bool MarshallerSystem::validateUpdateAvailable(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_UPDATE_AVAILABLE, document);
}

const char* MarshallerSystem::operationText(SystemUpdateOperation operation)
{
    // Null for an operation outside the table, which serializeUpdateStatus uses to leave the key
    // out and return false.
    return enumToText(OPERATION_TEXTS, operation);
}
