/*
 * Converts CAN-over-Ethernet channel values and channel lists between C++ structures and JSON, and
 * builds and splits per-channel topic strings. A received value list is first schema-checked as a
 * whole; each element then goes through parseCoeIoValue into the caller's container. The channel
 * list groups a std::set<CoeIoId> by node and relies on the set's ordering to keep each node's
 * channels adjacent. The parsers build their result in a local object first, except the value-list
 * parser, which clears its container once the schema check passes.
 */
#include "liboxio/marshal/marshaller_coe.h"

#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_io_value.h"
#include "liboxio/runtime/json_schema.h"

#include <climits>
#include <regex>
#include <stdexcept>

namespace oxio {

namespace {

using json = nlohmann::json;

constexpr const char* KEY_CAN_NODE = "can-node";
constexpr const char* KEY_IO_NUMB = "io-numb";
constexpr const char* KEY_IO_VALUE = "io-value";
constexpr const char* KEY_TIMESTAMP = "timestamp";
constexpr const char* KEY_TYPE = "type";
constexpr const char* KEY_NODE = "node";
constexpr const char* KEY_ANALOG = "analog";
constexpr const char* KEY_DIGITAL = "digital";

constexpr const char* TYPE_ANALOG = "analog";
constexpr const char* TYPE_DIGITAL = "digital";

constexpr std::size_t TOPIC_COE_INPUT_MAX_LENGTH = 64;

// Channel numbers of one kind from a channel-list entry.
bool readChannels(const json& entry, const char* key, uint16_t node, bool analog, std::set<CoeIoId>& ids)
{
    // A missing key or a non-array value fails the entry, so both kind arrays must be present even
    // when they are empty.
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_array()) {
        return false;
    }
    for (const json& number : *it) {
        CoeIoId id;
        id.canNode = node;
        id.analog = analog;
        if (!internal::readInteger(number, id.ioNumb)) {
            return false;
        }
        // A number already in the set collapses silently, and after a failure the ids inserted so
        // far remain; the caller therefore passes a local set.
        ids.insert(id);
    }
    return true;
}

// A decimal number from the topic pattern (digits only, no leading zero).
bool topicNumber(const std::string& digits, unsigned& out)
{
    try {
        // std::stoul throws std::invalid_argument or std::out_of_range, and both derive from
        // std::logic_error. Where unsigned long is wider than unsigned, "4294967296" parses but is
        // refused by the next check.
        const unsigned long number = std::stoul(digits);
        if (number > UINT_MAX) {
            return false;
        }
        out = static_cast<unsigned>(number);
        return true;
    } catch (const std::logic_error&) {
        return false;
    }
}

} // namespace

bool CoeIoId::operator<(const CoeIoId& other) const
{
    // A different node decides first. Within one node, {digital 5} sorts before {analog 2},
    // because !analog is true only on the digital side.
    if (canNode != other.canNode) {
        return canNode < other.canNode;
    }
    if (analog != other.analog) {
        return !analog;
    }
    return ioNumb < other.ioNumb;
}

CoeIoValue::CoeIoValue(uint16_t canNode, uint16_t ioNumb, bool analog, const IoValue& value, int64_t timestamp)
    : CoeIoId{canNode, ioNumb, analog}
    , value(value)
    , timestamp(timestamp)
{
}

bool CoeIoValue::operator==(const CoeIoValue& other) const
{
    // Equality also compares value and timestamp, while set ordering uses the channel alone.
    return CoeIoId::operator==(other) && value == other.value && timestamp == other.timestamp;
}

// --- single value ---

bool MarshallerCoe::serializeCoeIoValue(const CoeIoValue& value, json& out, bool withTimestamp)
{
    // The value part is converted first; if that fails, out is left untouched.
    json ioValue;
    if (!MarshallerIoValue::serailize(value.value, ioValue)) {
        return false;
    }
    json document = {
        {KEY_CAN_NODE, value.canNode},
        {KEY_IO_NUMB, value.ioNumb},
        {KEY_IO_VALUE, std::move(ioValue)},
        {KEY_TYPE, value.analog ? TYPE_ANALOG : TYPE_DIGITAL},
    };
    // Without the flag the key is absent rather than zero, and parseCoeIoValue then keeps the
    // default 0.
    if (withTimestamp) {
        document[KEY_TIMESTAMP] = value.timestamp;
    }
    out = std::move(document);
    return true;
}

bool MarshallerCoe::parseCoeIoValue(const json& document, CoeIoValue& value)
{
    if (!document.is_object()) {
        return false;
    }
    CoeIoValue parsed;
    const auto ioValue = document.find(KEY_IO_VALUE);
    if (!internal::readUnsigned(document, KEY_CAN_NODE, parsed.canNode) ||
        !internal::readUnsigned(document, KEY_IO_NUMB, parsed.ioNumb) || ioValue == document.end() ||
        !MarshallerIoValue::parseValidated(*ioValue, parsed.value)) {
        return false;
    }
    if (document.contains(KEY_TIMESTAMP) && !internal::readInteger(document, KEY_TIMESTAMP, parsed.timestamp)) {
        return false;
    }
    std::string type;
    if (!internal::readString(document, KEY_TYPE, type)) {
        return false;
    }
    // Type is required and matched exactly, so "Analog" fails the parse.
    if (type == TYPE_ANALOG) {
        parsed.analog = true;
    } else if (type == TYPE_DIGITAL) {
        parsed.analog = false;
    } else {
        return false;
    }
    value = parsed;
    return true;
}

bool MarshallerCoe::validateCoeIoValue(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_COE_IO_VALUE, document);
}

// --- value lists ---

template <typename Container>
bool MarshallerCoe::parseCoeInputRecv(const char* data, unsigned len, Container& values)
{
    return _parseCoeIoValues(internal::parseText(data, len), values);
}

template <typename Container>
bool MarshallerCoe::parseCoeInputRecv(const json& document, Container& values)
{
    return _parseCoeIoValues(document, values);
}

template <typename Container>
bool MarshallerCoe::_parseCoeIoValues(const json& document, Container& values)
{
    // Validation runs before clear, so a document that fails the schema leaves values unchanged.
    if (!_validateCoeIoValues(document) || !document.is_array()) {
        return false;
    }
    values.clear();
    for (const json& element : document) {
        CoeIoValue value;
        if (!parseCoeIoValue(element, value)) {
            return false;
        }
        // With a std::set the end hint only helps sorted input. A second value for a channel
        // already present is dropped, so the first one wins.
        values.insert(values.end(), std::move(value));
    }
    return true;
}

// The template bodies live in this file, so other container types would need their own
// instantiation here.
template bool MarshallerCoe::parseCoeInputRecv(const char*, unsigned, std::set<CoeIoValue>&);
template bool MarshallerCoe::parseCoeInputRecv(const json&, std::set<CoeIoValue>&);

bool MarshallerCoe::validateCoeInputRecv(const json& document)
{
    return _validateCoeIoValues(document);
}

bool MarshallerCoe::_validateCoeIoValues(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_COE_INPUTS_RECV, document);
}

// --- channel list ---

bool MarshallerCoe::serializeCoeInputList(const std::set<CoeIoId>& ids, std::string& out)
{
    json document = json::array();
    // Points at the last pushed entry and is reset right after each push_back, so reallocation
    // never leaves it dangling.
    json* entry = nullptr;
    for (const CoeIoId& id : ids) {
        // Because the set orders by node first, a new entry opens only when the node changes. For
        // example, {(1,digital,3),(1,analog,2),(2,analog,7)} gives [{node 1, analog [2], digital
        // [3]}, {node 2, analog [7], digital []}].
        if (entry == nullptr || (*entry)[KEY_NODE].get<uint16_t>() != id.canNode) {
            document.push_back({{KEY_NODE, id.canNode}, {KEY_ANALOG, json::array()}, {KEY_DIGITAL, json::array()}});
            entry = &document.back();
        }
        (*entry)[id.analog ? KEY_ANALOG : KEY_DIGITAL].push_back(id.ioNumb);
    }
    return internal::dumpCompact(document, out);
}

bool MarshallerCoe::parseCoeInputList(const char* data, unsigned len, std::set<CoeIoId>& ids)
{
    return parseCoeInputList(internal::parseText(data, len), ids);
}

bool MarshallerCoe::parseCoeInputList(const json& document, std::set<CoeIoId>& ids)
{
    // Entries are collected in parsed and merged only after every entry has succeeded, so a
    // failure leaves ids as it was.
    if (!validateCoeInputList(document) || !document.is_array()) {
        return false;
    }
    std::set<CoeIoId> parsed;
    for (const json& entry : document) {
        uint16_t node = 0;
        if (!internal::readUnsigned(entry, KEY_NODE, node) || !readChannels(entry, KEY_ANALOG, node, true, parsed) ||
            !readChannels(entry, KEY_DIGITAL, node, false, parsed)) {
            return false;
        }
    }
    // std::set::merge moves over only channels not yet in ids; existing ones stay as they were.
    ids.merge(parsed);
    return true;
}

bool MarshallerCoe::validateCoeInputList(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_COE_INPUTS_LIST, document);
}

// --- single-value topics ---

const std::string& MarshallerCoe::createTopicstrCoeInput(unsigned node, bool analog, unsigned number)
{
    // Each thread has its own buffer. For example, node 3, analog and 12 give
    // "coe/input/3/analog/12".
    thread_local std::string topic;
    topic = TOPICSTR_COE_INPUT_BASE;
    topic += std::to_string(node);
    topic += analog ? "/analog/" : "/digital/";
    topic += std::to_string(number);
    return topic;
}

bool MarshallerCoe::extractTopicstrCoeInput(const std::string& topic, unsigned& node, bool& analog, unsigned& number)
{
    // The longest topic that can match (two 10-digit numbers, a 15-character kind) is far
    // below this; longer ones are refused before the matcher, whose recursion grows with
    // the length of the text.
    if (topic.size() > TOPIC_COE_INPUT_MAX_LENGTH) {
        return false;
    }
    // Compiled once per thread. The captures are node, kind and number, and [1-9]\d* refuses 0 and
    // leading zeros, so "coe/input/03/analog/1" does not match.
    thread_local const std::regex pattern(
        std::string("^(?:") + TOPICSTR_COE_INPUT_BASE + ")([1-9]\\d*)/([^/]{1,15})/([1-9]\\d*)$");
    std::smatch match;
    if (!std::regex_match(topic, match, pattern)) {
        return false;
    }
    bool isAnalog = false;
    // The kind group allows up to 15 characters, but only "analog" or "digital" pass this test.
    if (match[2] == TYPE_ANALOG) {
        isAnalog = true;
    } else if (match[2] != TYPE_DIGITAL) {
        return false;
    }
    unsigned parsedNode = 0;
    unsigned parsedNumber = 0;
    if (!topicNumber(match[1], parsedNode) || !topicNumber(match[3], parsedNumber)) {
        return false;
    }
    node = parsedNode;
    analog = isAnalog;
    number = parsedNumber;
    return true;
}

} // namespace oxio
