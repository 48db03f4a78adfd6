#pragma once

#include "liboxcan/stack/can_msg.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>

// The process-data frames of the bus, built and read without any state. n is the sender's
// node number; every frame has 8 bytes; multi-byte fields are little-endian.
//
//   0x180 + n   digital outputs: bit k - 1 of bytes 0-7 is output k
//   0x1C0 + n   byte 0 = 1: unit frame (group, six units); byte 0 = 2: one long analog value
//   base(g) + n short analog group g: outputs 4g + 1 to 4g + 4 as signed 16-bit values
//   0x480 + n   MPDO: output information (index 0x4E00) or information request (0x4E01)
namespace pdo {

inline constexpr uint32_t FC_DIGITAL = 0x180;
inline constexpr uint32_t FC_UNIT_LONG = 0x1C0;
inline constexpr uint32_t FC_MPDO = 0x480;
inline constexpr uint32_t FUNCTION_MASK = 0x7C0;
inline constexpr uint32_t NODE_MASK = 0x3F;

inline constexpr uint8_t SELECT_UNITS = 1;
inline constexpr uint8_t SELECT_LONG = 2;
inline constexpr uint16_t MPDO_INDEX_INFO = 0x4E00;
inline constexpr uint16_t MPDO_INDEX_REQUEST = 0x4E01;
inline constexpr uint8_t MPDO_INFO_MARK = 0x41;
inline constexpr uint8_t MPDO_REQUEST_BIT = 0x80;

inline constexpr unsigned int SHORT_GROUPS = 8;        // outputs 1 to 32
inline constexpr unsigned int UNIT_GROUPS = 17;        // 0-5 analog, 6-16 digital
inline constexpr unsigned int FIRST_DIGITAL_UNIT_GROUP = 6;
inline constexpr unsigned int MAX_SHORT_OUTPUT = 32;
inline constexpr unsigned int MAX_OUTPUT = 64;
inline constexpr unsigned int MPDO_MAX_ANALOG_SUB = 32;
inline constexpr unsigned int MPDO_MAX_DIGITAL_SUB = 96;

// Identifier base of short group g (0 to 7).
uint32_t shortGroupBase(unsigned int group);
// The short group of a function code, or nothing when it is not one.
std::optional<unsigned int> shortGroupOf(uint32_t functionCode);
// First and last output number a unit group describes (analog groups stop at 32, digital at 64).
unsigned int unitGroupFirstOutput(unsigned int group);
unsigned int unitGroupLastOutput(unsigned int group);

inline unsigned int nodeOf(const can_msg& msg) { return msg.msg_id & NODE_MASK; }
inline uint32_t functionOf(const can_msg& msg) { return msg.msg_id & FUNCTION_MASK; }

struct ShortGroup {
    unsigned int node = 0;
    unsigned int group = 0; // outputs 4 * group + 1 to 4 * group + 4
    std::array<int16_t, 4> values{};
};

struct LongValue {
    unsigned int node = 0;
    unsigned int output = 0; // 1 to 64
    int32_t value = 0;
    uint8_t unit = 0;
};

struct UnitFrame {
    unsigned int node = 0;
    unsigned int group = 0;
    std::array<uint8_t, 6> units{};
};

struct DigitalFrame {
    unsigned int node = 0;
    uint64_t bits = 0; // bit k - 1 = output k

    bool output(unsigned int number) const { return number >= 1 && number <= 64 && ((bits >> (number - 1)) & 1u) != 0; }
};

struct MpdoInfo {
    unsigned int node = 0;     // sender
    unsigned int subindex = 0; // 1-32 analog output s, 33-96 digital output s - 32
    int16_t value = 0;
    uint8_t unit = 0;
};

struct MpdoRequest {
    unsigned int node = 0; // the node asked for its outputs
};

can_msg buildShortGroup(unsigned int node, unsigned int group, const std::array<int16_t, 4>& values);
can_msg buildLong(unsigned int node, unsigned int output, int32_t value, uint8_t unit);
can_msg buildUnits(unsigned int node, unsigned int group, const std::array<uint8_t, 6>& units);
can_msg buildDigital(unsigned int node, uint64_t bits);
can_msg buildMpdoInfo(unsigned int node, unsigned int subindex, int16_t value, uint8_t unit);
can_msg buildMpdoRequest(unsigned int node);

// Each reads only frames of its own kind with 8 bytes; anything else gives nothing.
std::optional<ShortGroup> parseShortGroup(const can_msg& msg);
std::optional<LongValue> parseLong(const can_msg& msg);
std::optional<UnitFrame> parseUnits(const can_msg& msg);
std::optional<DigitalFrame> parseDigital(const can_msg& msg);
std::optional<MpdoInfo> parseMpdoInfo(const can_msg& msg);
std::optional<MpdoRequest> parseMpdoRequest(const can_msg& msg);

// The builders again, from the parsed form.
inline can_msg build(const ShortGroup& f) { return buildShortGroup(f.node, f.group, f.values); }
inline can_msg build(const LongValue& f) { return buildLong(f.node, f.output, f.value, f.unit); }
inline can_msg build(const UnitFrame& f) { return buildUnits(f.node, f.group, f.units); }
inline can_msg build(const DigitalFrame& f) { return buildDigital(f.node, f.bits); }
inline can_msg build(const MpdoInfo& f) { return buildMpdoInfo(f.node, f.subindex, f.value, f.unit); }
inline can_msg build(const MpdoRequest& f) { return buildMpdoRequest(f.node); }

// What the log lines say of a frame after its text form, numbers in decimal:
//   " node:5 analog output:17-20" (short group), " node:5 analog output:40-40" (long value),
//   " node:5 digital output:1-64", " node:5 pdo units mapping num:2",
//   " source node:5 analog output num:3 info" (or " digital output num:" s - 32),
//   " addressed node:9 outputs requested ".
void describe(std::ostream& out, const ShortGroup& frame);
void describe(std::ostream& out, const LongValue& frame);
void describe(std::ostream& out, const UnitFrame& frame);
void describe(std::ostream& out, const DigitalFrame& frame);
void describe(std::ostream& out, const MpdoInfo& frame);
void describe(std::ostream& out, const MpdoRequest& frame);

} // namespace pdo
