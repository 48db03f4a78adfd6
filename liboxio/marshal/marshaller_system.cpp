#include "liboxio/marshal/marshaller_system.h"

#include "liboxio/marshal/json_member.h"
#include "liboxio/marshal/json_text.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "liboxio/runtime/json_schema.h"

#include <array>

using nlohmann::json;
using oxio::internal::dumpCompact;
using oxio::internal::enumFromJson;
using oxio::internal::enumToText;
using oxio::internal::jsonBool;
using oxio::internal::jsonInt64;
using oxio::internal::jsonMember;
using oxio::internal::jsonString;
using oxio::internal::jsonUint32;
using oxio::internal::parseJsonText;

namespace {

constexpr std::array<const char*, 2> OPERATION_TEXTS = {"idle", "installing"};

constexpr const char* KEY_URL = "url";
constexpr const char* KEY_OPERATION = "operation";
constexpr const char* KEY_LAST_INSTALL_SUCCESSFUL = "last-install-successful";
constexpr const char* KEY_LAST_INSTALL_TIME = "last-install-time";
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
    const json document = {{KEY_URL, std::move(url)}};
    if (!validateUpdateManualReq(document)) {
        return false;
    }
    return dumpCompact(document, out);
}

bool MarshallerSystem::parseUpdateManualReq(const char* data, unsigned int length, std::string& url)
{
    return parseUpdateManualReq(parseJsonText(data, length), url);
}

bool MarshallerSystem::parseUpdateManualReq(const json& document, std::string& url)
{
    if (!validateUpdateManualReq(document)) {
        return false;
    }
    const std::string* text = jsonString(jsonMember(document, KEY_URL));
    if (text == nullptr) {
        return false;
    }
    url = *text;
    return true;
}

bool MarshallerSystem::validateUpdateManualReq(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_UPDATE_MANUAL_REQ, document);
}

// ---- update status

bool MarshallerSystem::serializeUpdateStatus(const SystemUpdateStatus& status, std::string& out)
{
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
    return dumpCompact(document, out) && operation != nullptr;
}

bool MarshallerSystem::parseUpdateStatus(const char* data, unsigned int length, SystemUpdateStatus& status)
{
    return parseUpdateStatus(parseJsonText(data, length), status);
}

bool MarshallerSystem::parseUpdateStatus(const json& document, SystemUpdateStatus& status)
{
    if (!validateUpadteStatus(document)) {
        return false;
    }
    // Only the texts this side knows: a newer peer's operation must not read as idle.
    const json* operationMember = jsonMember(document, KEY_OPERATION);
    if (operationMember == nullptr) {
        return false;
    }
    const auto operation = enumFromJson<SystemUpdateOperation>(OPERATION_TEXTS, *operationMember);
    if (!operation) {
        return false;
    }
    SystemUpdateStatus result = status;
    result.operation = *operation;
    if (const json* member = jsonMember(document, KEY_LAST_INSTALL_SUCCESSFUL)) {
        const auto successful = jsonBool(member);
        if (!successful) {
            return false;
        }
        result.lastInstallSuccessful = *successful;
    }
    if (const json* member = jsonMember(document, KEY_LAST_INSTALL_TIME)) {
        const auto time = jsonInt64(member);
        if (!time) {
            return false;
        }
        result.lastInstallTime = *time;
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
    return parseRemoteFirmwareFile(parseJsonText(data, length), file);
}

bool MarshallerSystem::parseRemoteFirmwareFile(const json& document, RemoteFirmwareFile& file)
{
    if (!validateRemoteFirmwareFile(document)) {
        return false;
    }
    const json* description = jsonMember(document, KEY_REMOTE_FIRMWARE);
    if (description == nullptr) {
        return false;
    }
    const std::string* url = jsonString(jsonMember(*description, KEY_REMOTE_FIRMWARE_URL));
    const auto device = jsonUint32(jsonMember(*description, KEY_DEVICE));
    if (url == nullptr || !device) {
        return false;
    }
    file.remoteFirmwareUrl = *url;
    file.device = *device;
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
    return parseUpdateAvailable(parseJsonText(data, length), available);
}

bool MarshallerSystem::parseUpdateAvailable(const json& document, SystemUpdateAvailable& available)
{
    if (!validateUpdateAvailable(document)) {
        return false;
    }
    const auto newAvailable = jsonBool(jsonMember(document, KEY_NEW_FIRMWARE_AVAILABLE));
    if (!newAvailable) {
        return false;
    }
    SystemUpdateAvailable result = available;
    result.newFirmwareAvailable = *newAvailable;
    for (const auto& [key, field] : {std::pair{KEY_CURRENT_FIRMWARE_VERSION, &result.currentFirmwareVersion},
             std::pair{KEY_NEW_FIRMWARE_VERSION, &result.newFirmwareVersion}}) {
        if (const json* member = jsonMember(document, key)) {
            const std::string* version = jsonString(member);
            if (version == nullptr) {
                return false;
            }
            *field = *version;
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
    return enumToText(OPERATION_TEXTS, operation);
}
