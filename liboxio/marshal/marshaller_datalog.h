#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Kind of source a logged value comes from; the numbers are the data logger's.
enum SourceType : uint32_t {};

struct LogSettings {
    uint32_t interval = 0;

    bool operator==(const LogSettings& other) const = default;
};

// One CAN node output whose logging data the data logger collects.
struct CanSource {
    uint8_t node = 0;
    uint8_t index = 0;

    bool operator==(const CanSource& other) const = default;
};

struct CanSourceSettings {
    std::vector<CanSource> canSources;

    bool operator==(const CanSourceSettings& other) const = default;
};

struct LogSettingsResponse {
    bool success = true;

    LogSettingsResponse() = default;
    explicit LogSettingsResponse(bool success)
        : success(success)
    {
    }

    bool operator==(const LogSettingsResponse& other) const = default;
};

struct ValueLogSourceInfo {
    int32_t type = 0;
    int32_t numb = 0;

    bool operator==(const ValueLogSourceInfo& other) const = default;
};

struct ValueLogEntry {
    uint32_t index = 0;
    std::string source;
    ValueLogSourceInfo sourceInfo;

    bool operator==(const ValueLogEntry& other) const = default;
};

struct ValueLogSettings {
    std::vector<ValueLogEntry> values;

    bool operator==(const ValueLogSettings& other) const = default;
};

// Key of a user designation: which logged value of which device.
struct LogValId {
    uint32_t deviceIndex = 0;
    uint32_t logIndex = 0;

    bool operator==(const LogValId& other) const = default;
    auto operator<=>(const LogValId& other) const = default;
};

struct DbDevice {
    uint32_t index = 0;
    std::string designation;
    uint32_t node = 0;
    uint32_t devCode = 0; // device code

    DbDevice() = default;
    DbDevice(uint32_t index, std::string designation, uint32_t node, uint32_t devCode);

    bool operator==(const DbDevice& other) const = default;
};

struct DbLogheader {
    uint64_t id = 0;
    uint32_t deviceIndex = 0;
    uint32_t crc = 0;
    int64_t time = 0; // kept by the data logger, not carried in JSON

    DbLogheader() = default;
    DbLogheader(uint64_t id, uint32_t deviceIndex, uint32_t crc, int64_t time);

    bool operator==(const DbLogheader& other) const = default;
};

struct DbLogheaderEnty {
    uint32_t logIndex = 0;
    uint32_t posDataArray = 0;
    std::string designation;
    uint32_t unit = 0; // UnityIDs
    SourceType source = static_cast<SourceType>(1);
    uint32_t sourceIndex = 0;

    DbLogheaderEnty() = default;
    DbLogheaderEnty(uint32_t logIndex, uint32_t posDataArray, std::string designation, uint32_t unit, SourceType source,
        uint32_t sourceIndex);

    bool operator==(const DbLogheaderEnty& other) const = default;
};

// Description of the logged channels of one device.
struct LogheaderInfo {
    DbDevice device;
    DbLogheader header;
    std::map<uint32_t, DbLogheaderEnty> entries; // by log index

    bool operator==(const LogheaderInfo& other) const = default;
};

// Topics and JSON documents of the data logger.
class MarshallerDatalog {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_DATALOG_CONFIG_LOG_GET = "datalog/config/get/log";
    static constexpr const char* TOPICSTR_DATALOG_CONFIG_LOG_SET = "datalog/config/set/log";
    static constexpr const char* TOPICSTR_DATALOG_CONFIG_CAN_LOG_GET = "datalog/config/get/can-log";
    static constexpr const char* TOPICSTR_DATALOG_CONFIG_CAN_LOG_SET = "datalog/config/set/can-log";
    static constexpr const char* TOPICSTR_DATALOG_CONFIG_VALUE_LOG_GET = "datalog/config/get/value-log";
    static constexpr const char* TOPICSTR_DATALOG_CONFIG_VALUE_LOG_SET = "datalog/config/set/value-log";
    static constexpr const char* TOPICSTR_DATALOG_CONFIG_USER_DESIGNATION_GET = "datalog/config/get/user-designation";
    static constexpr const char* TOPICSTR_DATALOG_CONFIG_USER_DESIGNATION_SET = "datalog/config/set/user-designation";
    static constexpr const char* TOPICSTR_DATALOG_LOG_HEADER = "datalog/log/header";

    static constexpr const char* SCHEMAPATH_DATALOG_CONFIG_LOG = "datalog/config/log.json";
    static constexpr const char* SCHEMAPATH_DATALOG_CONFIG_CAN_LOG = "datalog/config/can-log.json";
    static constexpr const char* SCHEMAPATH_DATALOG_CONFIG_LOG_RESP = "datalog/config/log-resp.json";
    static constexpr const char* SCHEMAPATH_DATALOG_CONFIG_VALUE_LOG = "datalog/config/value-log.json";
    static constexpr const char* SCHEMAPATH_DATALOG_CONFIG_USER_DESIGNATION = "datalog/config/user-designation.json";
    static constexpr const char* SCHEMAPATH_DATALOG_LOG_HEADER_INFO = "datalog/log/header-info.json";

    MarshallerDatalog() = delete;

    // Parsers validate first and leave the output untouched on failure, except the log
    // header information, whose outputs are emptied before validation.

    static bool serializeLogSettings(const LogSettings& settings, std::string& out);
    static bool parseLogSettings(const char* data, unsigned len, LogSettings& settings);
    static bool parseLogSettings(const json& document, LogSettings& settings);
    static bool validateLogSettings(const json& document);

    static bool serializeCanSourceSettings(const CanSourceSettings& settings, std::string& out);
    static bool parseCanSourceSettings(const char* data, unsigned len, CanSourceSettings& settings);
    static bool parseCanSourceSettings(const json& document, CanSourceSettings& settings);
    static bool validateCanSourceSettings(const json& document);

    static bool serializeConfigResponse(const LogSettingsResponse& response, std::string& out);
    static bool parseConfigResponse(const json& document, LogSettingsResponse& response);
    static bool validateConfigResponse(const json& document);

    static bool serializeValueLogSettings(const ValueLogSettings& settings, std::string& out);
    static bool parseValueLogSettings(const char* data, unsigned len, ValueLogSettings& settings);
    static bool parseValueLogSettings(const json& document, ValueLogSettings& settings);
    static bool validateValueLogSettings(const json& document);

    // The map is replaced by the array's content; of two entries with the same key the
    // first is kept. Schema violations are logged.
    static bool serializeUserDesignationSettings(const std::map<LogValId, std::string>& designations, std::string& out);
    static bool parseUserDesignationSettings(
        const char* data, unsigned len, std::map<LogValId, std::string>& designations);
    static bool parseUserDesignationSettings(const json& document, std::map<LogValId, std::string>& designations);
    static bool validateUserDesignationSettings(const json& document);

    // By device index; of two elements for the same device the first is kept.
    static bool parseLogheaderInfo(const char* data, unsigned len, std::map<unsigned, LogheaderInfo>& infos);
    // In array order.
    static bool parseLogheaderInfo(const char* data, unsigned len, std::vector<LogheaderInfo>& infos);
    static bool parseLogheaderInfo(const json& document, std::vector<LogheaderInfo>& infos);
    static bool validateLogheaderInfo(const json& document);
};
