#pragma once

#include "liboxio/values/can_bus_rate.h"
#include "liboxio/values/io_value.h"

#include <nlohmann/json.hpp>

#include <sys/time.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Network time as published on the CAN time topic.
struct CanTimestamp {
    int64_t timestamp = 0; // seconds since the epoch
    int64_t microseconds = 0;
    bool dst = false; // daylight-saving time in force

    CanTimestamp() = default;
    CanTimestamp(const timeval& tv, bool dst);
    CanTimestamp(int64_t seconds, int64_t microseconds, bool dst);

    bool operator==(const CanTimestamp& other) const = default;
};

enum CanNodeActivityStatus : uint32_t {
    CAN_NODE_ACTIVITY_ACTIVE = 0,
    CAN_NODE_ACTIVITY_TIMEOUT = 1,
    CAN_NODE_ACTIVITY_PRE_OPERATIONAL = 2,
};

struct CanNodeActivity {
    uint16_t nodeNr = 0;
    uint16_t deviceType = 0; // device code
    std::string deviceName;
    std::string deviceDesignation;
    CanNodeActivityStatus status = CAN_NODE_ACTIVITY_ACTIVE;

    bool operator==(const CanNodeActivity& other) const = default;
    // By node number only, so a set holds one entry per node.
    bool operator<(const CanNodeActivity& other) const { return nodeNr < other.nodeNr; }
};

struct CanInterfaceSettings {
    std::string designation;
    uint32_t nodeNumber = 0;
    CanBusRate busRate = CAN_BUS_RATE_5K;

    bool operator==(const CanInterfaceSettings& other) const = default;
};

// Log read request: the nodes whose logging data is wanted, in request order.
struct DataRequest {
    std::vector<unsigned> nodes;

    bool operator==(const DataRequest& other) const = default;
};

struct LogheaderValue {
    std::string designation;
    uint32_t unit = 0; // UnityIDs
    uint32_t index = 0;

    bool operator==(const LogheaderValue& other) const = default;
};

struct Logheader {
    uint32_t checksum = 0;
    uint32_t deviceID = 0;
    std::vector<LogheaderValue> analog;
    std::vector<LogheaderValue> digital;

    bool operator==(const Logheader& other) const = default;
};

enum LogdataEntryStatus : uint32_t {
    LOGDATA_ENTRY_OK = 0,
    LOGDATA_ENTRY_NODE_INACTIVE = 1,
    LOGDATA_ENTRY_CAN_ERROR = 2,
    LOGDATA_ENTRY_INVALID_DEVICE = 3,
    LOGDATA_ENTRY_INTERNAL_ERROR = 4,
};

enum LogdataStatus : uint32_t {
    LOGDATA_OK = 0,
    LOGDATA_BUSY = 1,
    LOGDATA_INVALID = 2,
};

struct LogdataEntry {
    uint16_t node = 0;
    uint32_t headerChecksum = 0;
    std::vector<IoValue> analog;
    std::vector<IoValue> digital;
    LogdataEntryStatus status = LOGDATA_ENTRY_OK;
};

struct Logdata {
    std::vector<LogdataEntry> data;
    LogdataStatus status = LOGDATA_OK;
};

// JSON documents the CAN service exchanges with the other daemons: network time, node list,
// interface settings and the log read-out.
class MarshallerCan {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_TIME = "can/time";
    static constexpr const char* TOPICSTR_NODE_ACTIVITY = "can/interface/nodes";
    static constexpr const char* TOPICSTR_NODE_LOAD_DESIGNATION = "can/interface/nodes/load/designation";
    static constexpr const char* TOPICSTR_CAN_INTERFACE_COFNIG_GET = "can/config/get/interface";
    static constexpr const char* TOPICSTR_CAN_INTERFACE_COFNIG_SET = "can/config/set/interface";
    static constexpr const char* TOPICSTR_LOG_READ = "can/log/read";
    static constexpr const char* TOPICSTR_LOG_HEADER = "can/log/header/"; // + node number

    static constexpr const char* SCHEMAPATH_CAN_INTERFACE = "can/interface/config-set.json";
    static constexpr const char* SCHEMAPATH_CAN_TIME = "can/time.json";
    static constexpr const char* SCHEMAPATH_CAN_NODE_ACTIVITY = "can/interface/nodes.json";
    static constexpr const char* SCHEMAPATH_CAN_LOG_READ = "can/log/read.json";
    static constexpr const char* SCHEMAPATH_CAN_LOG_HEADER = "can/log/logheader.json";
    static constexpr const char* SCHEMAPATH_CAN_LOG_DATA = "can/log/logdata.json";

    MarshallerCan() = delete;

    // Parsers validate against their schema (except the interface settings, whose callers
    // validate) and leave the output untouched when they fail, unless noted.

    static bool serializeTime(const CanTimestamp& time, std::string& out);
    // False for a null pointer or a length of 0.
    static bool parseTime(const char* data, unsigned len, CanTimestamp& time);
    static bool parseTime(const std::string& text, CanTimestamp& time);
    // For a document that has passed the time schema.
    static bool extractTimeFromValidatedJson(json& document, CanTimestamp& time);

    // One element per node in node order, written with 4 blanks of indentation per level.
    static bool serializeNodeActivity(const std::set<CanNodeActivity>& nodes, std::string& out);
    // Clears the vector first. An element with an unknown status ends the parse with
    // false; the elements before it stay.
    static bool parseNodeActivity(const char* data, unsigned len, std::vector<CanNodeActivity>& nodes);
    static bool parseNodeActivity(const std::string& text, std::vector<CanNodeActivity>& nodes);
    static bool validateNodeActivity(const json& document);
    static bool extractNodeActivityFromValidatedJson(json& document, std::vector<CanNodeActivity>& nodes);

    static bool serializeInterfaceSettings(const CanInterfaceSettings& settings, std::string& out);
    // No schema check here. A bit rate other than 5, 10, 20, 50, 125, 250 or 500 kbit/s
    // fails, with node number and designation already stored.
    static bool parseInterfaceSettings(const char* data, unsigned len, CanInterfaceSettings& settings);
    static bool parseInterfaceSettings(const json& document, CanInterfaceSettings& settings);
    static bool validateInterfaceSettings(const json& document);

    static bool serializeDataRequest(const DataRequest& request, std::string& out);
    static bool parseDataRequest(const char* data, unsigned len, DataRequest& request);
    static bool parseDataRequest(const json& document, DataRequest& request);
    static bool validateDataRequest(const json& document);

    static bool serializeLogheader(const Logheader& header, std::string& out);
    static bool parseLogheader(const char* data, unsigned len, Logheader& header);
    static bool parseLogheader(const json& document, Logheader& header);
    static bool validateLogheader(const json& document);

    static bool serializeLogdata(const Logdata& logdata, std::string& out);
    // False when a value is a NaN or infinite number (JSON has no form for it).
    static bool serializeLogdataEntry(const LogdataEntry& entry, json& out);
    // Values that cannot be read are skipped.
    static bool parseLogdata(const char* data, unsigned len, Logdata& logdata);
    static bool parseLogdata(const json& document, Logdata& logdata);
    static bool validateLogdata(const json& document);

    // Unknown values are written "invalid" and "internal-error", unknown texts read as
    // those. "node-innactive" is the spelling peers expect.
    static std::string logdataStatusToString(LogdataStatus status);
    static LogdataStatus logdataStatusFromString(const std::string& text);
    static std::string logdataEntryStatusToString(LogdataEntryStatus status);
    static LogdataEntryStatus logdataEntryStatusFromString(const std::string& text);
};
