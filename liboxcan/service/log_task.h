#pragma once

#include "liboxio/values/io_value.h"

#include <cstdint>
#include <string>
#include <vector>

// Outcome of the log read-out for one node.
enum CanLogStatus : uint32_t {
    CAN_LOG_DONE = 0,
    CAN_LOG_REQUESTED = 1,       // freeze command sent; stays when a later read fails
    CAN_LOG_UNSUPPORTED = 2,     // device type without logging
    CAN_LOG_NODE_RANGE = 3,      // node number outside 1 to 62
    CAN_LOG_NOT_PRESENT = 4,     // node known but not present
    CAN_LOG_UNKNOWN_NODE = 5,    // node not known on the bus
    CAN_LOG_FREEZE_FAILED = 6,   // sending the freeze command failed
};

// One logged value: index below 256 an analog channel, from 256 a digital one (index - 256).
struct K5LogValue {
    uint32_t index = 0;
    IoValue value;
    std::u16string description;

    std::string descriptionToString() const;
};

// One requested node and what was read from it.
struct NodeLogData {
    uint16_t node = 0;
    uint32_t headerChecksum = 0;
    CanLogStatus status = CAN_LOG_DONE;
    std::vector<K5LogValue> values;

    NodeLogData() = default;
    explicit NodeLogData(uint16_t number) : node(number) {}
};

// What the gateway keeps of one node between read-outs: the header it holds (read again
// only when the node's checksum changes) and the values of the last read.
//
// Header (little-endian): number of analog values (2 bytes), number of digital values
// (2 bytes), then one 80-byte entry per value, analog first. Entry: index at 4 (16 bit),
// unit at 8, value size in bytes at 10, description at 18 (UTF-16LE up to a zero or the
// end of the entry). Data: 6 bytes of prefix, then the values in header order.
struct LogTask {
    static constexpr unsigned int HEADER_SIZE = 10244;
    static constexpr unsigned int DATA_SIZE = 332;
    static constexpr unsigned int ENTRY_SIZE = 80;
    static constexpr unsigned int ENTRIES_OFFSET = 4;
    static constexpr unsigned int DATA_PREFIX = 6;

    uint16_t node = 0;
    uint32_t headerChecksum = 0;
    uint32_t headerLen = 0;
    uint32_t dataLen = 0;
    unsigned char header[HEADER_SIZE] = {};
    unsigned char data[DATA_SIZE] = {};
    CanLogStatus result = CAN_LOG_DONE;

    unsigned int analogCount() const;
    unsigned int digitalCount() const;
    // The values the held header and data describe, in header order. Entries that lie
    // beyond the bytes received, and values beyond the data received, are left out.
    std::vector<K5LogValue> values() const;
};

// One entry of a header, read from its 80 bytes.
struct LoggingHeaderEntry {
    uint16_t index = 0;
    uint8_t unit = 0;
    uint8_t size = 0;
    std::u16string description;

    static LoggingHeaderEntry read(const unsigned char* entry);
};
