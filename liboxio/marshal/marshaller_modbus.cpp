/*
 * Serialises the two Modbus state records to {"state":n}, parses them back and builds the topic
 * strings the states are published under. Both parsers go through parseState, which validates the
 * document against the record's schema, reads "state" and rejects values above the record's
 * maximum. The caller's record is written only when all three checks pass.
 */
#include "liboxio/marshal/marshaller_modbus.h"

#include "liboxio/marshal/json_access.h"
#include "liboxio/runtime/json_schema.h"

namespace oxio {

namespace {

constexpr const char* KEY_STATE = "state";

// Reads "state" of a valid document when it is at most `max`.
bool parseState(const char* data, unsigned len, bool (*validate)(const nlohmann::json&), uint32_t max, uint32_t& state)
{
    const nlohmann::json document = internal::parseText(data, len);
    uint32_t parsed = 0;
    // The schema is checked first and the maximum on top of it, so a connection state of 4 returns
    // false against STATE_DEV_CONNECTION_MAX 3 whatever the schema allows.
    if (!validate(document) || !internal::readUnsigned(document, KEY_STATE, parsed) || parsed > max) {
        return false;
    }
    // Only a fully accepted value reaches the caller's field; on any failure it keeps its previous
    // value.
    state = parsed;
    return true;
}

} // namespace

bool MarshallerModbus::serializeStateDevConnection(const ModbusStateDevConnection& state, std::string& out)
{
    return internal::dumpCompact(json{{KEY_STATE, state.state}}, out);
}

bool MarshallerModbus::parseStateDevConnection(const char* data, unsigned len, ModbusStateDevConnection& state)
{
    return parseState(data, len, &validateStateDevConnection, STATE_DEV_CONNECTION_MAX, state.state);
}

bool MarshallerModbus::validateStateDevConnection(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_STATE_DEV_CONNECTION, document);
}

bool MarshallerModbus::serializeStateClientRequest(const ModbusStateClientRequest& state, std::string& out)
{
    return internal::dumpCompact(json{{KEY_STATE, state.state}}, out);
}

bool MarshallerModbus::parseStateClientRequest(const char* data, unsigned len, ModbusStateClientRequest& state)
{
    return parseState(data, len, &validateStateClientRequest, STATE_CLIENT_REQUEST_MAX, state.state);
}

bool MarshallerModbus::validateStateClientRequest(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_STATE_CLIENT_REQUEST, document);
}

std::string MarshallerModbus::createTopicstrStateDevConnection(unsigned n)
{
    // For n 2 this gives "modbus/client/device/2/state/connection"; the number is written in
    // decimal with no padding.
    return "modbus/client/device/" + std::to_string(n) + "/state/connection";
}

std::string MarshallerModbus::createTopicstrStateClientInputReq(unsigned n)
{
    return "inputs/modbus/client/" + std::to_string(n) + "/state/request";
}

std::string MarshallerModbus::createTopicstrStateClientOutputReq(unsigned n)
{
    return "outputs/modbus/client/" + std::to_string(n) + "/state/request";
}

} // namespace oxio
