/*
 * Builds and reads the controllers' process-data CAN frames with plain functions that keep no
 * state. The scaling helpers turn a physical value into a truncated, range-clamped integer using a
 * per-unit decimal-place table. The builders pack raws, unit identifiers and bits into 8-byte
 * frames at identifiers offset by the node. decode turns one received frame back into zero or more
 * Value records, and describe formats one record for a log. The short-group base table is shared
 * by shortGroupBase, shortGroupOf and decode, so a frame built for group g decodes back to outputs
 * 4g+1..4g+4.
 */
#include "tools/ctrlsim/sim_pdo_frames.h"

#include <cmath>
#include <limits>

namespace SimPdoFrame {

namespace {
// Decimal places of units 0-79.
constexpr int PRECISION[80] = {
    0, 1, 0, 0, 0, 0, 1, 1, 1, 0, // 0-9
    2, 1, 0, 2, 1, 0, 0, 0, 2, 0, // 10-19
    0, 2, 0, 2, 2, 0, 1, 1, 0, 5, // 20-29
    5, 5, 5, 5, 5, 0, 0, 0, 0, 0, // 30-39
    1, 1, 1, 0, 0, 0, 1, 0, 0, 0, // 40-49
    2, 2, 1, 5, 1, 0, 6, 1, 1, 0, // 50-59
    0, 0, 0, 1, 0, 1, 0, 0, 0, 0, // 60-69
    2, 1, 1, 1, 0, 1, 0, 3, 0, 0, // 70-79
};
// Unit 10 is treated specially only in the short conversions: toShortRaw divides by ten before
// scaling and fromShortRaw multiplies by ten again. The long conversions ignore it.
constexpr uint8_t KILOWATT = 10;

// The factor is 10^precision. Units of 80 and above scale by 1, because unitPrecision gives 0 for
// them.
double scale(uint8_t unit)
{
    return std::pow(10.0, unitPrecision(unit));
}

// Truncates toward zero, then saturates into T's range rather than casting an out-of-range double,
// which would be undefined behaviour. NaN gives 0 and infinities land on the limits. Example for
// int16_t: 40000.9 truncates to 40000, which is above 32767, so 32767 is returned; -3.7 gives -3.
template <typename T> T clampTo(double value)
{
    double truncated = std::trunc(value);
    if (std::isnan(truncated)) {
        return 0;
    }
    if (truncated < static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    if (truncated > static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(truncated);
}

// Little-endian: the low byte goes at `at` and the high byte at at+1.
void put16(can_msg& msg, unsigned int at, uint16_t value)
{
    msg.setByte(at, static_cast<uint8_t>(value));
    msg.setByte(at + 1, static_cast<uint8_t>(value >> 8));
}

// Joins two little-endian bytes and reinterprets them as signed, so bytes 0x18 0xFC give -1000.
int16_t get16(const can_msg& msg, unsigned int at)
{
    return static_cast<int16_t>(msg.byte(at) | (msg.byte(at + 1) << 8));
}

// Identifier bases of short groups 0-7, in group order. They are not ascending, so both directions
// of lookup go through this one table.
constexpr uint32_t BASES[8] = {0x200, 0x280, 0x300, 0x380, 0x240, 0x2C0, 0x340, 0x3C0};
} // namespace

// The bounds check keeps the table index below 80.
int unitPrecision(uint8_t unit)
{
    return unit < 80 ? PRECISION[unit] : 0;
}

// Worked case for a unit of precision 1: 21.57 scales to 215.7 and truncates to 215. With unit 10
// the value first loses a decimal, so 12.34 becomes 1.234 before scaling.
int16_t toShortRaw(double value, uint8_t unit)
{
    if (unit == KILOWATT) {
        value /= 10.0;
    }
    return clampTo<int16_t>(value * scale(unit));
}

int32_t toLongRaw(double value, uint8_t unit)
{
    return clampTo<int32_t>(value * scale(unit));
}

// Reverses toShortRaw except for the truncation, which cannot be recovered: raw 215 at precision 1
// gives 21.5. For unit 10 the result is multiplied by ten again.
double fromShortRaw(int16_t raw, uint8_t unit)
{
    double value = raw / scale(unit);
    return unit == KILOWATT ? value * 10.0 : value;
}

double fromLongRaw(int32_t raw, uint8_t unit)
{
    return raw / scale(unit);
}

// Groups beyond 7 give 0, and shortGroup would then use the bare node number as the identifier.
// SimPdoOutputs only asks for groups 0-7.
uint32_t shortGroupBase(unsigned int group)
{
    return group < 8 ? BASES[group] : 0;
}

// Expects the function code with the node bits already masked off, as decode passes msg_id &
// 0x7C0. Every base is a multiple of 0x40, so the masked code matches exactly.
std::optional<unsigned int> shortGroupOf(uint32_t functionCode)
{
    for (unsigned int g = 0; g < 8; ++g) {
        if (BASES[g] == functionCode) {
            return g;
        }
    }
    return std::nullopt;
}

// Output k is bit k-1 of the 64-bit word. decode rebuilds the word from data_a (low half) and
// data_b (high half) in the same order.
can_msg digital(uint8_t node, uint64_t bits)
{
    return can_msg(8, 0x180u + node, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
}

// Unit frames share identifier 0x1C0 + node with long value frames. Byte 0 tells them apart: 1
// here, 2 for longValue.
can_msg units(uint8_t node, uint8_t group, const std::array<uint8_t, 6>& unitIds)
{
    can_msg msg(8, 0x1C0u + node, 0, 0);
    msg.setByte(0, 1);
    msg.setByte(1, group);
    for (unsigned int i = 0; i < 6; ++i) {
        msg.setByte(2 + i, unitIds[i]);
    }
    return msg;
}

// The output travels zero-based, so output 1 is sent as byte 1 = 0. decode adds the 1 back and
// rejects bytes of 64 and above. Byte 3 stays 0, which decode requires, and the raw value fills
// the second data word.
can_msg longValue(uint8_t node, unsigned int output, uint8_t unit, int32_t raw)
{
    can_msg msg(8, 0x1C0u + node, 0, static_cast<uint32_t>(raw));
    msg.setByte(0, 2);
    msg.setByte(1, static_cast<uint8_t>(output - 1));
    msg.setByte(2, unit);
    return msg;
}

// Each signed value is cast to uint16_t so its two's-complement bits go out unchanged. Value i
// sits at bytes 2i and 2i+1.
can_msg shortGroup(uint8_t node, unsigned int group, const std::array<int16_t, 4>& raws)
{
    can_msg msg(8, shortGroupBase(group) + node, 0, 0);
    for (unsigned int i = 0; i < 4; ++i) {
        put16(msg, 2 * i, static_cast<uint16_t>(raws[i]));
    }
    return msg;
}

// Index 0x4E00 is written little-endian at bytes 1-2 (0x00 0x4E), which is the byte order decode
// checks. Byte 0 carries the sender's own node.
can_msg mpdoInfo(uint8_t node, uint8_t subindex, int16_t value, uint8_t unit)
{
    can_msg msg(8, 0x480u + node, 0, 0);
    msg.setByte(0, node);
    put16(msg, 1, 0x4E00);
    msg.setByte(3, subindex);
    put16(msg, 4, static_cast<uint16_t>(value));
    msg.setByte(6, 0x41);
    msg.setByte(7, unit);
    return msg;
}

// The request uses the same identifier range as mpdoInfo. Its byte 0 carries 0x80 + target instead
// of the plain node, and that is how receivers tell the two apart. The second data word of 1 sets
// bytes 4-7.
can_msg mpdoRequest(uint8_t targetNode)
{
    can_msg msg(8, 0x480u + targetNode, 0, 1);
    msg.setByte(0, static_cast<uint8_t>(0x80 + targetNode));
    put16(msg, 1, 0x4E01);
    msg.setByte(3, 1);
    return msg;
}

// Checks every field mpdoRequest sets. Bytes 1-2 must be 0x01 0x4E, the little-endian form of
// 0x4E01, and data_b must be exactly 1.
bool isMpdoRequestFor(const can_msg& frame, uint8_t node)
{
    return frame.frame == 8 && frame.msg_id == 0x480u + node && frame.byte(0) == 0x80 + node &&
        frame.byte(1) == 0x01 && frame.byte(2) == 0x4E && frame.byte(3) == 1 && frame.data_b == 1;
}

std::vector<Value> decode(const can_msg& frame)
{
    std::vector<Value> values;
    // Frames of other lengths and identifiers above 0x7FF yield an empty vector.
    if (frame.frame != 8 || frame.msg_id > 0x7FF) {
        return values;
    }
    // The function code keeps identifier bits 6-10 and the node keeps bits 0-5, so nodes 0-63 can
    // be decoded.
    uint32_t function = frame.msg_id & 0x7C0;
    uint8_t node = static_cast<uint8_t>(frame.msg_id & 0x3F);
    // One Value is reused for every push, so fields set earlier carry over. For example, unit
    // stays NO_UNIT for digital and short values.
    Value value;
    value.node = node;
    if (function == 0x180) {
        // Only set bits produce values, so an all-zero digital frame decodes to an empty vector.
        uint64_t bits = frame.data_a | static_cast<uint64_t>(frame.data_b) << 32;
        for (unsigned int k = 1; k <= 64; ++k) {
            if ((bits >> (k - 1)) & 1) {
                value.kind = Value::Kind::Digital;
                value.output = k;
                value.raw = 1;
                values.push_back(value);
            }
        }
    } else if (function == 0x1C0 && frame.byte(0) == 1) {
        // Worked mapping: group 2 gives analog outputs 13-18, and group 7 gives digital outputs
        // 7-12 (6*7-35 = 7). Groups above 16 yield nothing.
        unsigned int group = frame.byte(1);
        for (unsigned int i = 0; i < 6 && group <= 16; ++i) {
            value.kind = Value::Kind::Unit;
            value.analogUnit = group <= 5;
            value.output = group <= 5 ? 6 * group + 1 + i : 6 * group - 35 + i;
            value.unit = frame.byte(2 + i);
            // A unit of 0 marks an empty slot, as unitFrames leaves it. Outputs past the range are
            // dropped: analog group 5 covers 31-36 and keeps 31-32, and digital group 16 covers
            // 61-66 and keeps 61-64.
            if (value.unit != 0 && value.output <= (value.analogUnit ? 32u : 64u)) {
                values.push_back(value);
            }
        }
    } else if (function == 0x1C0 && frame.byte(0) == 2 && frame.byte(3) == 0 && frame.byte(1) < 64) {
        // Only taken when byte 3 is 0 and the output byte is below 64. The raw value is data_b
        // reinterpreted as signed.
        value.kind = Value::Kind::AnalogLong;
        value.output = frame.byte(1) + 1u;
        value.unit = frame.byte(2);
        value.raw = static_cast<int32_t>(frame.data_b);
        values.push_back(value);
    } else if (std::optional<unsigned int> group = shortGroupOf(function)) {
        for (unsigned int i = 0; i < 4; ++i) {
            value.kind = Value::Kind::AnalogShort;
            value.output = 4 * *group + 1 + i;
            value.raw = get16(frame, 2 * i);
            values.push_back(value);
        }
    } else if (function == 0x480 && frame.byte(0) == node && frame.byte(1) == 0x00 && frame.byte(2) == 0x4E) {
        // Byte 0 must equal the sending node, which excludes requests because theirs is 0x80 + t.
        // Subindex 1-32 is analog output s, and 33-96 is digital output s-32. The 16-bit value is
        // sign-extended, so a digital on arrives as 1.
        unsigned int s = frame.byte(3);
        if (s >= 1 && s <= 96) {
            value.kind = s <= 32 ? Value::Kind::MpdoAnalog : Value::Kind::MpdoDigital;
            value.output = s <= 32 ? s : s - 32;
            value.raw = get16(frame, 4);
            value.unit = frame.byte(7);
            values.push_back(value);
        }
    }
    return values;
}

// Prints raw values unscaled and units as numbers, for example "node 5 digital 3 = on".
std::string describe(const Value& value)
{
    std::string text = "node " + std::to_string(value.node);
    switch (value.kind) {
    case Value::Kind::AnalogShort:
        return text + " analog " + std::to_string(value.output) + " = " + std::to_string(value.raw) + " (short)";
    case Value::Kind::AnalogLong:
        return text + " analog " + std::to_string(value.output) + " = " + std::to_string(value.raw) + " unit " +
            std::to_string(value.unit) + " (long)";
    case Value::Kind::Digital:
        return text + " digital " + std::to_string(value.output) + " = on";
    case Value::Kind::Unit:
        return text + (value.analogUnit ? " analog " : " digital ") + std::to_string(value.output) + " unit " +
            std::to_string(value.unit);
    case Value::Kind::MpdoAnalog:
        return text + " analog " + std::to_string(value.output) + " = " + std::to_string(value.raw) + " unit " +
            std::to_string(value.unit) + " (info)";
    case Value::Kind::MpdoDigital:
        return text + " digital " + std::to_string(value.output) + " = " + std::to_string(value.raw) + " unit " +
            std::to_string(value.unit) + " (info)";
    }
    // Reached only for a kind value outside the enumerators.
    return text;
}

} // namespace SimPdoFrame
