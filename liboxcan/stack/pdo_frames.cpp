/*
 * Converts between `can_msg` values and the plain process-data structs declared in the header, and
 * holds no state. Every builder starts from `frame()`, which puts the node into the identifier and
 * fixes the length at 8, and then fills the payload bytes. Every parser first checks the length
 * and function code, through `isFrameOf` or, for short groups, `shortGroupOf`, and then reads
 * fields back with the same byte offsets the builder used. Compile-time checks tie these function
 * codes to the list the interface dispatches to the process-data service. The `describe` overloads
 * write the decimal log suffix for each parsed form.
 */
#include "liboxcan/stack/pdo_frames.h"

#include "liboxcan/stack/can_function_codes.h"

#include <ostream>

namespace pdo {

namespace {

// The group bases are not in identifier order: groups 0-3 are 0x200 to 0x380 and groups 4-7 are
// 0x240 to 0x3C0, so group 5 maps to 0x2C0.
constexpr uint32_t SHORT_GROUP_BASE[SHORT_GROUPS] = {0x200, 0x280, 0x300, 0x380, 0x240, 0x2C0, 0x340, 0x3C0};
constexpr uint8_t FRAME_LENGTH = 8;

// Every kind of frame read here must be one the interface hands to the process-data service.
constexpr bool dispatchedToUs(uint32_t functionCode)
{
    // Being constexpr, this loop runs at compile time over the interface's list for the
    // static_asserts below.
    for (uint32_t code : oxcan::FC_PDO) {
        if (code == functionCode) {
            return true;
        }
    }
    return false;
}
constexpr bool allGroupsDispatchedToUs()
{
    for (uint32_t base : SHORT_GROUP_BASE) {
        if (!dispatchedToUs(base)) {
            return false;
        }
    }
    return true;
}
// A function code used here that is missing from `oxcan::FC_PDO` fails the build instead of
// producing frames that never reach this service.
static_assert(dispatchedToUs(FC_DIGITAL) && dispatchedToUs(FC_UNIT_LONG) && dispatchedToUs(FC_MPDO));
static_assert(allGroupsDispatchedToUs());

can_msg frame(uint32_t functionCode, unsigned int node)
{
    // Only the low 6 bits of the node are kept: node 5 with `FC_DIGITAL` gives 0x185, while node
    // 70 (0x46) would become node 6.
    return can_msg(FRAME_LENGTH, functionCode | (node & NODE_MASK), 0, 0);
}

bool isFrameOf(const can_msg& msg, uint32_t functionCode)
{
    // `functionOf` masks with 0x7C0, so the node bits never affect the match; both the length and
    // the function code must agree.
    return msg.frame == FRAME_LENGTH && functionOf(msg) == functionCode;
}

uint16_t word16(const can_msg& msg, unsigned int first)
{
    // Little-endian: bytes 0x34 at `first` and 0x12 at `first + 1` give 0x1234.
    return static_cast<uint16_t>(msg.byte(first) | (msg.byte(first + 1) << 8));
}

void setWord16(can_msg& msg, unsigned int first, uint16_t value)
{
    msg.setByte(first, static_cast<uint8_t>(value));
    msg.setByte(first + 1, static_cast<uint8_t>(value >> 8));
}

} // namespace

uint32_t shortGroupBase(unsigned int group)
{
    // An out-of-range group yields 0, which `frame()` turns into an identifier carrying only the
    // node bits.
    return group < SHORT_GROUPS ? SHORT_GROUP_BASE[group] : 0;
}

std::optional<unsigned int> shortGroupOf(uint32_t functionCode)
{
    for (unsigned int group = 0; group < SHORT_GROUPS; ++group) {
        if (SHORT_GROUP_BASE[group] == functionCode) {
            return group;
        }
    }
    return std::nullopt;
}

unsigned int unitGroupFirstOutput(unsigned int group)
{
    // Analog groups 0-5 start at 6g + 1 (group 5 gives 31). Digital groups restart at output 1:
    // group 6 gives 6*6-35 = 1, and group 16 gives 61.
    return group < FIRST_DIGITAL_UNIT_GROUP ? 6 * group + 1 : 6 * group - 35;
}

unsigned int unitGroupLastOutput(unsigned int group)
{
    // The end is clamped: group 5 covers 31 to 32 instead of 36, and group 16 covers 61 to 64, so
    // the last unit slots of those groups go unused.
    unsigned int last = unitGroupFirstOutput(group) + 5;
    unsigned int limit = group < FIRST_DIGITAL_UNIT_GROUP ? MAX_SHORT_OUTPUT : MAX_OUTPUT;
    return last < limit ? last : limit;
}

can_msg buildShortGroup(unsigned int node, unsigned int group, const std::array<int16_t, 4>& values)
{
    can_msg msg = frame(shortGroupBase(group), node);
    for (unsigned int k = 0; k < 4; ++k) {
        // Each value is stored as its 16-bit two's-complement pattern in bytes 2k and 2k+1.
        // `parseShortGroup` casts it back to `int16_t`.
        setWord16(msg, 2 * k, static_cast<uint16_t>(values[k]));
    }
    return msg;
}

can_msg buildLong(unsigned int node, unsigned int output, int32_t value, uint8_t unit)
{
    can_msg msg = frame(FC_UNIT_LONG, node);
    msg.setByte(0, SELECT_LONG);
    // Outputs are 1-based in the struct but 0-based on the wire, and `parseLong` adds the 1 back.
    // Output 40 is sent as 39.
    msg.setByte(1, static_cast<uint8_t>(output - 1));
    msg.setByte(2, unit);
    // `parseLong` rejects the frame unless byte 3 is zero.
    msg.setByte(3, 0);
    // The 32-bit value goes into `data_b`, which `parseLong` reads back as `int32_t`.
    msg.setDataB(static_cast<uint32_t>(value));
    return msg;
}

can_msg buildUnits(unsigned int node, unsigned int group, const std::array<uint8_t, 6>& units)
{
    can_msg msg = frame(FC_UNIT_LONG, node);
    msg.setByte(0, SELECT_UNITS);
    msg.setByte(1, static_cast<uint8_t>(group));
    for (unsigned int k = 0; k < 6; ++k) {
        msg.setByte(2 + k, units[k]);
    }
    return msg;
}

can_msg buildDigital(unsigned int node, uint64_t bits)
{
    can_msg msg = frame(FC_DIGITAL, node);
    // The low 32 bits (outputs 1-32) go into `data_a` and the high bits into `data_b`;
    // `parseDigital` joins them the same way.
    msg.setDataA(static_cast<uint32_t>(bits));
    msg.setDataB(static_cast<uint32_t>(bits >> 32));
    return msg;
}

can_msg buildMpdoInfo(unsigned int node, unsigned int subindex, int16_t value, uint8_t unit)
{
    can_msg msg = frame(FC_MPDO, node);
    // Byte 0 carries the node with the request bit clear. That clear bit is what lets
    // `parseMpdoInfo` accept the frame and `parseMpdoRequest` reject it.
    msg.setByte(0, static_cast<uint8_t>(node & 0x7F));
    setWord16(msg, 1, MPDO_INDEX_INFO);
    msg.setByte(3, static_cast<uint8_t>(subindex));
    setWord16(msg, 4, static_cast<uint16_t>(value));
    msg.setByte(6, MPDO_INFO_MARK);
    msg.setByte(7, unit);
    return msg;
}

can_msg buildMpdoRequest(unsigned int node)
{
    can_msg msg = frame(FC_MPDO, node);
    // The request bit, subindex 1 and `data_b` equal to 1 are all required by `parseMpdoRequest`.
    msg.setByte(0, static_cast<uint8_t>(MPDO_REQUEST_BIT | (node & 0x7F)));
    setWord16(msg, 1, MPDO_INDEX_REQUEST);
    msg.setByte(3, 1);
    msg.setDataB(1);
    return msg;
}

std::optional<ShortGroup> parseShortGroup(const can_msg& msg)
{
    // Short groups cannot use `isFrameOf`, because their function code must be matched against all
    // eight bases.
    if (msg.frame != FRAME_LENGTH) {
        return std::nullopt;
    }
    std::optional<unsigned int> group = shortGroupOf(functionOf(msg));
    if (!group) {
        return std::nullopt;
    }
    ShortGroup parsed;
    parsed.node = nodeOf(msg);
    parsed.group = *group;
    for (unsigned int k = 0; k < 4; ++k) {
        parsed.values[k] = static_cast<int16_t>(word16(msg, 2 * k));
    }
    return parsed;
}

std::optional<LongValue> parseLong(const can_msg& msg)
{
    if (!isFrameOf(msg, FC_UNIT_LONG) || msg.byte(0) != SELECT_LONG || msg.byte(3) != 0) {
        return std::nullopt;
    }
    // `byte(1) + 1u` restores the 1-based output, so any byte from 0 to 255 becomes 1 to 256. The
    // range is left to the caller.
    return LongValue{nodeOf(msg), msg.byte(1) + 1u, static_cast<int32_t>(msg.data_b), msg.byte(2)};
}

std::optional<UnitFrame> parseUnits(const can_msg& msg)
{
    // The group byte is not range-checked here; `receiveUnits` ignores groups of 17 and above.
    if (!isFrameOf(msg, FC_UNIT_LONG) || msg.byte(0) != SELECT_UNITS) {
        return std::nullopt;
    }
    UnitFrame parsed;
    parsed.node = nodeOf(msg);
    parsed.group = msg.byte(1);
    for (unsigned int k = 0; k < 6; ++k) {
        parsed.units[k] = msg.byte(2 + k);
    }
    return parsed;
}

std::optional<DigitalFrame> parseDigital(const can_msg& msg)
{
    if (!isFrameOf(msg, FC_DIGITAL)) {
        return std::nullopt;
    }
    return DigitalFrame{nodeOf(msg), static_cast<uint64_t>(msg.data_a) | (static_cast<uint64_t>(msg.data_b) << 32)};
}

std::optional<MpdoInfo> parseMpdoInfo(const can_msg& msg)
{
    // The bit test and the index make info and request frames mutually exclusive, so the order of
    // the two parse attempts in `handleRecvCanMsg` does not matter.
    if (!isFrameOf(msg, FC_MPDO) || (msg.byte(0) & MPDO_REQUEST_BIT) != 0 || word16(msg, 1) != MPDO_INDEX_INFO) {
        return std::nullopt;
    }
    return MpdoInfo{nodeOf(msg), msg.byte(3), static_cast<int16_t>(word16(msg, 4)), msg.byte(7)};
}

std::optional<MpdoRequest> parseMpdoRequest(const can_msg& msg)
{
    if (!isFrameOf(msg, FC_MPDO) || (msg.byte(0) & MPDO_REQUEST_BIT) == 0 || word16(msg, 1) != MPDO_INDEX_REQUEST ||
        msg.byte(3) != 1 || msg.data_b != 1) {
        return std::nullopt;
    }
    return MpdoRequest{nodeOf(msg)};
}

void describe(std::ostream& out, const ShortGroup& frame)
{
    // Group 4 is printed as "17-20".
    out << " node:" << frame.node << " analog output:" << 4 * frame.group + 1 << "-" << 4 * frame.group + 4;
}

void describe(std::ostream& out, const LongValue& frame)
{
    // A long value names a single output as a range, for example "40-40".
    out << " node:" << frame.node << " analog output:" << frame.output << "-" << frame.output;
}

void describe(std::ostream& out, const UnitFrame& frame)
{
    out << " node:" << frame.node << " pdo units mapping num:" << frame.group;
}

void describe(std::ostream& out, const DigitalFrame& frame)
{
    out << " node:" << frame.node << " digital output:1-64";
}

void describe(std::ostream& out, const MpdoInfo& frame)
{
    out << " source node:" << frame.node;
    if (frame.subindex <= MPDO_MAX_ANALOG_SUB) {
        out << " analog output num:" << frame.subindex;
    } else {
        // Subindex 40 is printed as digital output 8.
        out << " digital output num:" << frame.subindex - MPDO_MAX_ANALOG_SUB;
    }
    out << " info";
}

void describe(std::ostream& out, const MpdoRequest& frame)
{
    out << " addressed node:" << frame.node << " outputs requested ";
}

} // namespace pdo
