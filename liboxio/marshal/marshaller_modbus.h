/*
 * Declares the two Modbus state records and a marshaller with only static functions. Each record
 * holds one unsigned state number and compares member-wise. The marshaller writes the records to
 * JSON, parses them under their schemas and builds their topic strings. The MAX constants give the
 * highest state each parser accepts, and they must agree with the ranges in the record comments.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace oxio {

// Connection state of one Modbus device, 0 to 3.
struct ModbusStateDevConnection {
    uint32_t state = 0;

    bool operator==(const ModbusStateDevConnection& other) const = default;
};

// State of the requests of one Modbus channel, 0 to 13.
struct ModbusStateClientRequest {
    uint32_t state = 0;

    bool operator==(const ModbusStateClientRequest& other) const = default;
};

// State messages of the device's Modbus client.
class MarshallerModbus {
public:
    using json = nlohmann::json;

    // parseState rejects any parsed state above these limits even when the schema accepts it, so
    // widening a range needs this constant changed as well.
    static constexpr uint32_t STATE_DEV_CONNECTION_MAX = 3;
    static constexpr uint32_t STATE_CLIENT_REQUEST_MAX = 13;

    // These paths are handed to validateJsonWithSchema by the validate functions.
    static constexpr const char* SCHEMAPATH_STATE_DEV_CONNECTION = "modbus/client/device/state-connection.json";
    static constexpr const char* SCHEMAPATH_STATE_CLIENT_REQUEST = "modbus/client/state-request.json";

    // With the constructor deleted, the class serves only as a scope for its static functions.
    MarshallerModbus() = delete;

    static bool serializeStateDevConnection(const ModbusStateDevConnection& state, std::string& out);
    static bool parseStateDevConnection(const char* data, unsigned len, ModbusStateDevConnection& state);
    static bool validateStateDevConnection(const json& document);

    static bool serializeStateClientRequest(const ModbusStateClientRequest& state, std::string& out);
    static bool parseStateClientRequest(const char* data, unsigned len, ModbusStateClientRequest& state);
    static bool validateStateClientRequest(const json& document);

    // "modbus/client/device/<n>/state/connection"
    static std::string createTopicstrStateDevConnection(unsigned n);
    // "inputs/modbus/client/<n>/state/request"
    static std::string createTopicstrStateClientInputReq(unsigned n);
    // "outputs/modbus/client/<n>/state/request"
    static std::string createTopicstrStateClientOutputReq(unsigned n);
};

} // namespace oxio
