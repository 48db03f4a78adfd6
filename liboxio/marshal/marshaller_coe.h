#pragma once

#include "liboxio/values/io_value.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>

namespace oxio {

// A channel of a CAN-over-Ethernet node.
struct CoeIoId {
    uint16_t canNode = 0;
    uint16_t ioNumb = 0;
    bool analog = true;

    bool operator==(const CoeIoId& other) const = default;
    // By node; within a node the digital channels first, then by number.
    bool operator<(const CoeIoId& other) const;
};

// A value of such a channel. Sets of values are ordered by the channel alone.
struct CoeIoValue : CoeIoId {
    IoValue value;
    int64_t timestamp = 0;

    CoeIoValue() = default;
    CoeIoValue(uint16_t canNode, uint16_t ioNumb, bool analog, const IoValue& value, int64_t timestamp);

    bool operator==(const CoeIoValue& other) const;
};

// Process values of the CAN-over-Ethernet side: single values on per-channel topics, value
// lists and the list of channels in use.
class MarshallerCoe {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_COE_INPUT_BASE = "coe/input/";
    static constexpr const char* TOPICSTR_COE_INPUT_REV = "coe/input/recv";
    static constexpr const char* TOPICSTR_COE_INPUT_LIST = "coe/input/list";

    static constexpr const char* SCHEMAPATH_COE_IO_VALUE = "coe/coe-io-value.json";
    static constexpr const char* SCHEMAPATH_COE_INPUTS_RECV = "coe/inputs/recv.json";
    static constexpr const char* SCHEMAPATH_COE_INPUTS_LIST = "coe/inputs/list.json";

    MarshallerCoe() = delete;

    static bool serializeCoeIoValue(const CoeIoValue& value, json& out, bool withTimestamp);
    // No schema check of its own; the value part is read defensively.
    static bool parseCoeIoValue(const json& document, CoeIoValue& value);
    static bool validateCoeIoValue(const json& document);

    // Validates the list, clears the container and inserts the values in order. The first
    // element that fails ends the parse with false; the values before it stay.
    template <typename Container>
    static bool parseCoeInputRecv(const char* data, unsigned len, Container& values);
    template <typename Container>
    static bool parseCoeInputRecv(const json& document, Container& values);
    static bool validateCoeInputRecv(const json& document);

    static bool serializeCoeInputList(const std::set<CoeIoId>& ids, std::string& out);
    // Adds the listed channels to `ids`.
    static bool parseCoeInputList(const char* data, unsigned len, std::set<CoeIoId>& ids);
    static bool parseCoeInputList(const json& document, std::set<CoeIoId>& ids);
    static bool validateCoeInputList(const json& document);

    // "coe/input/<node>/analog|digital/<number>", in a buffer of the calling thread that the
    // next call overwrites.
    static const std::string& createTopicstrCoeInput(unsigned node, bool analog, unsigned number);
    // The reverse: node and number decimal without leading zeros and at least 1.
    static bool extractTopicstrCoeInput(const std::string& topic, unsigned& node, bool& analog, unsigned& number);

private:
    template <typename Container>
    static bool _parseCoeIoValues(const json& document, Container& values);
    static bool _validateCoeIoValues(const json& document);
};

extern template bool MarshallerCoe::parseCoeInputRecv(const char*, unsigned, std::set<CoeIoValue>&);
extern template bool MarshallerCoe::parseCoeInputRecv(const json&, std::set<CoeIoValue>&);

} // namespace oxio
