#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

enum class SystemUpdateOperation : uint32_t {
    IDLE = 0,
    INSTALLING = 1,
};

// Progress of the system update: what it does now and how the last installation ended.
struct SystemUpdateStatus {
    SystemUpdateOperation operation = SystemUpdateOperation::IDLE;
    std::optional<bool> lastInstallSuccessful;
    std::optional<int64_t> lastInstallTime; // seconds since the epoch

    SystemUpdateStatus() = default;
    SystemUpdateStatus(SystemUpdateOperation op, bool successful, int64_t time)
        : operation(op), lastInstallSuccessful(successful), lastInstallTime(time)
    {
    }

    bool operator==(const SystemUpdateStatus& other) const = default;
};

// A file that points to an update bundle on a server.
struct RemoteFirmwareFile {
    std::string remoteFirmwareUrl;
    uint32_t device = 0;

    bool operator==(const RemoteFirmwareFile& other) const = default;
};

struct SystemUpdateAvailable {
    bool newFirmwareAvailable = false;
    std::string currentFirmwareVersion;
    std::string newFirmwareVersion;

    bool operator==(const SystemUpdateAvailable& other) const = default;
};

// Documents of the system-update topics. Serialisers write compact JSON with the keys in
// ascending order; parsers check the document against its schema first and leave the output
// untouched when it does not validate or carries a value they cannot take.
class MarshallerSystem {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_UPDATE_AUTO_REQ = "system/update/auto";
    static constexpr const char* TOPICSTR_UPDATE_MANUAL_REQ = "system/update/manual";
    static constexpr const char* TOPICSTR_UPDATE_STATUS = "system/update/status";
    static constexpr const char* TOPICSTR_UPDATE_AVAILABLE = "system/update/update-available";
    static constexpr const char* TOPICSTR_UPDATE_AVAILABLE_SCAN = "system/update/scan";

    static constexpr const char* SCHEMAPATH_UPDATE_AUTO_REQ = "misc/boolean.json";
    static constexpr const char* SCHEMAPATH_UPDATE_MANUAL_REQ = "system/update/manual.json";
    static constexpr const char* SCHEMAPATH_UPDATE_STATUS = "system/update/status.json";
    static constexpr const char* SCHEMAPATH_REMOTE_FIRMWARE_FILE = "system/update/remote-firmware-file.json";
    static constexpr const char* SCHEMAPATH_UPDATE_AVAILABLE = "system/update/update-available.json";
    static constexpr const char* SCHEMAPATH_UPDATE_AVAILABLE_SCAN = "misc/boolean.json";

    MarshallerSystem() = delete;

    // The boolean document: {"boolean":true} starts an automatic update.
    static bool serializeUpdateAutoReq(const bool& start, std::string& out);
    static bool parseUpdateAutoReq(const char* data, unsigned int length, bool& start);
    static bool parseUpdateAutoReq(const json& document, bool& start);
    static bool validateUpdateAutoReq(const json& document);

    // {"url":"https://..."|"file://..."}; serialising fails for an address the schema rejects.
    static bool serializeUpdateManualReq(std::string url, std::string& out);
    static bool parseUpdateManualReq(const char* data, unsigned int length, std::string& url);
    static bool parseUpdateManualReq(const json& document, std::string& url);
    static bool validateUpdateManualReq(const json& document);

    // {"last-install-successful":b,"last-install-time":t,"operation":"idle"|"installing"},
    // the two optionals only when set. An operation outside the table is left out and the
    // call returns false.
    static bool serializeUpdateStatus(const SystemUpdateStatus& status, std::string& out);
    static bool parseUpdateStatus(const char* data, unsigned int length, SystemUpdateStatus& status);
    static bool parseUpdateStatus(const json& document, SystemUpdateStatus& status);
    static bool validateUpadteStatus(const json& document);
    static bool validateUpdateStatus(const json& document) { return validateUpadteStatus(document); }

    // {"oxvalde_remote_firmware":{"device":n,"remote_firmware_url":"..."}}
    static bool serializeRemoteFirmwareFile(const RemoteFirmwareFile& file, std::string& out);
    static bool parseRemoteFirmwareFile(const char* data, unsigned int length, RemoteFirmwareFile& file);
    static bool parseRemoteFirmwareFile(const json& document, RemoteFirmwareFile& file);
    static bool validateRemoteFirmwareFile(const json& document);

    // All three members are written; the two versions are optional when read.
    static bool serializeUpdateAvailable(const SystemUpdateAvailable& available, std::string& out);
    static bool parseUpdateAvailable(const char* data, unsigned int length, SystemUpdateAvailable& available);
    static bool parseUpdateAvailable(const json& document, SystemUpdateAvailable& available);
    static bool validateUpdateAvailable(const json& document);

    static const char* operationText(SystemUpdateOperation operation);
};
