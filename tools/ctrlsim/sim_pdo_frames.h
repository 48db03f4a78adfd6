#pragma once

#include "liboxcan/stack/can_msg.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Process-data frames of the controllers, built and read without any state (n = sending
// node; all frames have length 8; values little-endian):
//   0x180 + n  digital outputs: bit k-1 of bytes 0-7 = output k
//   0x1C0 + n  byte 0 = 1: unit frame, byte 1 = group g, bytes 2-7 = units of six outputs
//              (g 0-5: analog 6g+1..6g+6; g 6-16: digital 6g-35..6g-30)
//              byte 0 = 2: long analog value, byte 1 = output-1, byte 2 = unit, byte 3 = 0,
//              bytes 4-7 = signed 32-bit value
//   short group g (0-7): base(g) + n, four signed 16-bit values of outputs 4g+1..4g+4,
//              base = 0x200 0x280 0x300 0x380 0x240 0x2C0 0x340 0x3C0
//   0x480 + n  MPDO output information: byte 0 = n, index 0x4E00, subindex s (1-32 analog
//              s, 33-96 digital s-32), bytes 4-5 = 16-bit value, byte 6 = 0x41, byte 7 = unit
//   0x480 + t  MPDO information request to node t: byte 0 = 0x80 + t, index 0x4E01,
//              subindex 1, bytes 4-7 = 1
// A value travels scaled by 10^precision of its unit and truncated toward zero; a short
// value in unit 10 (kW) travels with one decimal less.
namespace SimPdoFrame {

constexpr uint8_t NO_UNIT = 0xFF;

// Decimal places of a unit (0 for identifiers of 80 and above).
int unitPrecision(uint8_t unit);
int16_t toShortRaw(double value, uint8_t unit);
int32_t toLongRaw(double value, uint8_t unit);
double fromShortRaw(int16_t raw, uint8_t unit);
double fromLongRaw(int32_t raw, uint8_t unit);

// Group 0-7 → identifier base; the group of a short identifier's function code, if it is one.
uint32_t shortGroupBase(unsigned int group);
std::optional<unsigned int> shortGroupOf(uint32_t functionCode);

can_msg digital(uint8_t node, uint64_t bits);
can_msg units(uint8_t node, uint8_t group, const std::array<uint8_t, 6>& unitIds);
can_msg longValue(uint8_t node, unsigned int output, uint8_t unit, int32_t raw);
can_msg shortGroup(uint8_t node, unsigned int group, const std::array<int16_t, 4>& raws);
can_msg mpdoInfo(uint8_t node, uint8_t subindex, int16_t value, uint8_t unit);
can_msg mpdoRequest(uint8_t targetNode);
bool isMpdoRequestFor(const can_msg& frame, uint8_t node);

// One value read from a process-data frame.
struct Value {
    enum class Kind { AnalogShort, AnalogLong, Digital, Unit, MpdoAnalog, MpdoDigital };
    Kind kind = Kind::AnalogShort;
    uint8_t node = 0;
    unsigned int output = 0; // 1-64
    int32_t raw = 0;         // digital: 0 or 1; Unit: unused
    uint8_t unit = NO_UNIT;  // unit when the frame carries one
    bool analogUnit = true;  // Unit: analog (groups 0-5) or digital output
};
// Every value a process-data frame carries (a digital frame: the outputs that are on);
// empty for other frames.
std::vector<Value> decode(const can_msg& frame);
// One line for a log: "node 5 analog 1 = 215 (short)", ...
std::string describe(const Value& value);

} // namespace SimPdoFrame
