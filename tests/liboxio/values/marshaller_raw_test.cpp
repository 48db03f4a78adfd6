/*
 * Tests for MarshallerRaw, which writes an IoValue into a raw field of a given data type and byte
 * arrangement and reads it back. checkType runs every round-trip case against every arrangement
 * for one C++ type. It writes between canary bytes, undoes the arrangement with its own position
 * table (expectedPositions), checks the host-order bytes against the expected integer or floating
 * field, then reads back through both convertFromRaw overloads. Further tests cover type sizes,
 * refused buffers and byte orders, the arrangement routine on its own, truncating unit scaling,
 * saturation, the bool, room-sensor and shading encodings, the short CAN form and the default
 * group size.
 */
#include "liboxio/values/marshaller_raw.h"
#include "support/io_value_print.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Maps a C++ type to its DataType code; any type not listed falls through to DATATYPE_UINT64.
template <typename T>
constexpr DataType typeCode()
{
    if constexpr (std::is_same_v<T, bool>) return DATATYPE_BOOL;
    else if constexpr (std::is_same_v<T, int8_t>) return DATATYPE_INT8;
    else if constexpr (std::is_same_v<T, int16_t>) return DATATYPE_INT16;
    else if constexpr (std::is_same_v<T, int32_t>) return DATATYPE_INT32;
    else if constexpr (std::is_same_v<T, uint8_t>) return DATATYPE_UINT8;
    else if constexpr (std::is_same_v<T, uint16_t>) return DATATYPE_UINT16;
    else if constexpr (std::is_same_v<T, uint32_t>) return DATATYPE_UINT32;
    else if constexpr (std::is_same_v<T, float>) return DATATYPE_FLOAT;
    else if constexpr (std::is_same_v<T, double>) return DATATYPE_DOUBLE;
    else if constexpr (std::is_same_v<T, int64_t>) return DATATYPE_INT64;
    else return DATATYPE_UINT64;
}

// A byte order together with the group size passed as the marshaller's last argument.
struct Arrangement {
    DataByteOrder order;
    unsigned int group;
};

// Six arrangements: plain little-endian, big-endian and pair swapping at group 2, plus group
// swapping at group sizes 1, 2 and 4.
const Arrangement kArrangements[] = {
    {BYTEORDER_LITTLE_ENDIAN, 2}, {BYTEORDER_BIG_ENDIAN, 2}, {BYTEORDER_SWAP_PAIRS, 2},
    {BYTEORDER_SWAP_GROUPS, 2},   {BYTEORDER_SWAP_GROUPS, 1}, {BYTEORDER_SWAP_GROUPS, 4},
};

// Where byte i of the little-endian field ends up, written out per arrangement and size.
std::vector<size_t> expectedPositions(const Arrangement& a, size_t size)
{
    // The result starts as identity, which is also what every arrangement not changed below keeps
    // (little-endian, and group swaps with no matching size).
    std::vector<size_t> from(size);
    for (size_t i = 0; i < size; ++i) {
        from[i] = i;
    }
    switch (a.order) {
    case BYTEORDER_BIG_ENDIAN:
        // Big-endian reverses the field: for 4 bytes, written byte 0 is host byte 3.
        for (size_t i = 0; i < size; ++i) from[i] = size - 1 - i;
        break;
    case BYTEORDER_SWAP_PAIRS:
    // Pair swapping exchanges neighbouring bytes; an odd last byte has no partner and stays in
    // place.
    swap_pairs:
        for (size_t i = 0; i + 1 < size; i += 2) std::swap(from[i], from[i + 1]);
        break;
    case BYTEORDER_SWAP_GROUPS:
        // A group size of 1 is expected to behave exactly like pair swapping.
        if (a.group == 1) goto swap_pairs;
        // Groups of 2 swap the two 16-bit halves of each 4-byte word; groups of 4 swap the two
        // 4-byte halves of an 8-byte field. A field only one group long (size 2 at group 2, size 4
        // at group 4) stays unchanged.
        if (a.group == 2 && size == 4) from = {2, 3, 0, 1};
        if (a.group == 2 && size == 8) from = {2, 3, 0, 1, 6, 7, 4, 5};
        if (a.group == 4 && size == 8) from = {4, 5, 6, 7, 0, 1, 2, 3};
        break;
    default:
        break;
    }
    return from;
}

// A number, room-sensor or shading value and the field it must give, per field kind.
struct Case {
    std::string name;
    IoValue value;
    std::optional<int64_t> wideField;  // 16-bit and wider integer fields (nullopt: no round trip)
    std::optional<int64_t> narrowField; // 8-bit integer fields
    IoValue readBack;                    // what reading an integer field gives
};

// Each case lists the integer each field width must hold and what reading it back gives.
std::vector<Case> roundTripCases()
{
    auto num = [](double v, unsigned int unit) { return IoValue(v, static_cast<UnityIDs>(unit)); };
    // Scaling depends on the unit: unit 1 stores tenths (21.5 → 215), units 10 and 13 hundredths,
    // unit 56 millionths, and units 85 and 300 are unscaled. 0.29 × 100 is not exactly 29 in
    // binary floating point, yet 29 is expected. A room-sensor word is tenths | mode << 9 with bit
    // 15 as the sign, so 21.5 mode 2 gives 215 + 1024 = 1239 and mode 7 is cut to 3. A shading
    // word is slat + 256 × jalousie, so 10 + 90 × 256 = 23050. An 8-bit field is nullopt when the
    // number does not fit in an int8.
    return {
        {"celsius", num(21.5, 1), 215, std::nullopt, num(21.5, 1)},
        {"negative celsius", num(-3.0, 1), -30, -30, num(-3.0, 1)},
        {"kW two decimals", num(12.34, 10), 1234, std::nullopt, num(12.34, 10)},
        {"volt needs snapping", num(0.29, 13), 29, 29, num(0.29, 13)},
        {"negative volt", num(-1.15, 13), -115, -115, num(-1.15, 13)},
        {"six decimals", num(0.012345, 56), 12345, std::nullopt, num(0.012345, 56)},
        {"zero", num(0.0, 8), 0, 0, num(0.0, 8)},
        {"unit 85 unscaled", num(7.0, 85), 7, 7, num(7.0, 85)},
        {"unit 300 unscaled", num(-100.0, 300), -100, -100, num(-100.0, 300)},
        {"room sensor", IoValue(RasValue(21.5, 2)), 1239, std::nullopt, IoValue(RasValue(21.5, 2))},
        {"room sensor negative", IoValue(RasValue(-5.5, 1)), int16_t(0x8000 | 55 | (1 << 9)), int8_t(0x80 | 55),
         IoValue(RasValue(-5.5, 1))},
        {"room sensor mode masked", IoValue(RasValue(12.5, 7)), 125 | (3 << 9), 125, IoValue(RasValue(12.5, 3))},
        {"shading", IoValue(JalousieValue(10, 90)), 23050, 10, IoValue(JalousieValue(10, 90))},
        {"shading high byte", IoValue(JalousieValue(200, 255)), 200 + 255 * 256, 200, IoValue(JalousieValue(200, 255))},
    };
}

template <typename T>
void checkType()
{
    // The field is exactly sizeof(T) bytes, and getSize must agree with that before any conversion
    // is tried.
    constexpr DataType code = typeCode<T>();
    constexpr size_t size = sizeof(T);
    ASSERT_EQ(MarshallerRaw::getSize(code), static_cast<int>(size));
    // Every case is paired with every arrangement, so one failure names the case, type code, order
    // and group.
    for (const Case& c : roundTripCases()) {
        for (const Arrangement& a : kArrangements) {
            SCOPED_TRACE(c.name + ", type " + std::to_string(code) + ", order " + std::to_string(a.order) +
                         ", group " + std::to_string(a.group));
            // Canary bytes around the field: nothing beyond its size may be touched.
            std::array<unsigned char, 24> buffer;
            // Eight 0xA5 bytes lie on each side of the field, and sixteen bytes of room after its
            // start cover the widest 8-byte type.
            buffer.fill(0xA5);
            char* field = reinterpret_cast<char*>(buffer.data()) + 8;
            // The buffer size passed is exactly the field size, so the write must succeed with no
            // spare room.
            ASSERT_TRUE(MarshallerRaw::convertToRaw(c.value, field, size, code, a.order, a.group));
            for (size_t i = 0; i < buffer.size(); ++i) {
                if (i < 8 || i >= 8 + size) {
                    ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;
                }
            }

            // Undo the arrangement independently, then look at the field in host order.
            const std::vector<size_t> from = expectedPositions(a, size);
            char host[sizeof(T)];
            for (size_t i = 0; i < size; ++i) {
                // Written byte i goes back to host position from[i], which undoes the arrangement
                // without calling the marshaller's own byte-order code.
                host[from[i]] = field[i];
            }
            IoValue expected = c.readBack;
            // A bool field holds byte 1 or 0 from the value's truthiness. On reading, a number
            // becomes 1.0 or 0.0, a room sensor loses its mode, and a shading value keeps only the
            // slat.
            if constexpr (std::is_same_v<T, bool>) {
                EXPECT_EQ(static_cast<unsigned char>(host[0]), static_cast<bool>(c.value) ? 1 : 0);
                if (expected.value.index() == 0) expected.value = static_cast<bool>(c.value) ? 1.0 : 0.0;
                if (expected.value.index() == 1) expected.value = RasValue(static_cast<bool>(c.value) ? 1.0 : 0.0, 0);
                if (expected.value.index() == 2) expected.value = JalousieValue(static_cast<bool>(c.value) ? 1 : 0, 0);
            } else if constexpr (std::is_floating_point_v<T>) {
                // Floating fields hold the main data unscaled. A RasValue stores its temperature
                // and reads back with mode 0; a shading value stores slat + 256 × jalousie and
                // reads back whole; a number reads back as the value rounded through T, which
                // loses precision for float.
                T stored;
                std::memcpy(&stored, host, size);
                if (const auto* ras = std::get_if<RasValue>(&c.value.value)) {
                    EXPECT_EQ(stored, static_cast<T>(ras->temperature));
                    expected.value = RasValue(static_cast<T>(ras->temperature), 0);
                } else if (const auto* jal = std::get_if<JalousieValue>(&c.value.value)) {
                    EXPECT_EQ(stored, static_cast<T>(jal->slatPosition + 256 * jal->jalousiePosition));
                } else {
                    EXPECT_EQ(stored, static_cast<T>(std::get<double>(c.value.value)));
                    expected.value = static_cast<double>(static_cast<T>(std::get<double>(c.value.value)));
                }
            } else {
                // 8-bit integer types use the narrow expectation and all wider ones the wide one.
                const std::optional<int64_t>& raw = size == 1 ? c.narrowField : c.wideField;
                // A field value fits if it survives a cast to T unchanged; for unsigned T it must
                // also be non-negative and no larger than T's maximum.
                const bool fits = raw && (std::is_signed_v<T> ? static_cast<int64_t>(static_cast<T>(*raw)) == *raw
                                                              : *raw >= 0 && static_cast<uint64_t>(*raw) <=
                                                                                 std::numeric_limits<T>::max());
                if (!fits) {
                    // Value out of the field's range; only the canaries count here, unless the
                    // composite values are written by their bit pattern.
                    const bool pattern = c.value.value.index() != 0 && raw;
                    // Numbers that do not fit are not checked beyond the canaries. Composites are
                    // still checked, because their encoding is a bit pattern: 65480 in an int16
                    // field must equal static_cast<int16_t>(65480).
                    if (!pattern) continue;
                }
                T stored;
                std::memcpy(&stored, host, size);
                EXPECT_EQ(stored, static_cast<T>(*raw));
                if (size == 1) {
                    // An 8-bit field holds only the slat or the tenths, so reading it gives
                    // jalousie position 0 or operating mode 0.
                    if (auto* jal = std::get_if<JalousieValue>(&expected.value)) jal->jalousiePosition = 0;
                    if (auto* ras = std::get_if<RasValue>(&expected.value)) ras->operatingMode = 0;
                }
            }

            // The target starts with a dummy number, the case's unit and a set timeout: reading
            // must pick the alternative from the unit and leave unit and timeout as they are.
            IoValue out(123.0, c.value.unit);
            out.timeout = true;
            ASSERT_TRUE(MarshallerRaw::convertFromRaw(out, field, code, a.order, a.group));
            // The overload with an explicit size reads the same field again and overwrites the
            // first result, so the checks below apply to the sized form.
            ASSERT_TRUE(MarshallerRaw::convertFromRaw(out, field, static_cast<unsigned int>(size), code, a.order, a.group));
            EXPECT_EQ(out.unit, c.value.unit);
            EXPECT_TRUE(out.timeout);
            // A mismatched variant index is fatal because the branches below use std::get on the
            // expected alternative.
            ASSERT_EQ(out.value.index(), expected.value.index());
            if (const double* n = std::get_if<double>(&out.value)) {
                EXPECT_DOUBLE_EQ(*n, std::get<double>(expected.value));
            } else if (const RasValue* r = std::get_if<RasValue>(&out.value)) {
                EXPECT_DOUBLE_EQ(r->temperature, std::get<RasValue>(expected.value).temperature);
                EXPECT_EQ(r->operatingMode, std::get<RasValue>(expected.value).operatingMode);
            } else {
                EXPECT_EQ(std::get<JalousieValue>(out.value), std::get<JalousieValue>(expected.value));
            }
        }
    }
}

// Every DataType the marshaller knows is covered, each with all cases and arrangements.
TEST(MarshallerRaw, RoundTripsEveryTypeAndByteOrder)
{
    checkType<bool>();
    checkType<int8_t>();
    checkType<int16_t>();
    checkType<int32_t>();
    checkType<uint8_t>();
    checkType<uint16_t>();
    checkType<uint32_t>();
    checkType<float>();
    checkType<double>();
    checkType<int64_t>();
    checkType<uint64_t>();
}

TEST(MarshallerRaw, SizesAndUnknownTypes)
{
    // Type codes 0 to 10, in the same order as typeCode, have these byte sizes.
    const int sizes[] = {1, 1, 2, 4, 1, 2, 4, 4, 8, 8, 8};
    for (unsigned int t = 0; t < std::size(sizes); ++t) {
        EXPECT_EQ(MarshallerRaw::getSize(static_cast<DataType>(t)), sizes[t]) << "type " << t;
    }
    char buffer[16] = {};
    IoValue value(1.0, UNIT_NONE);
    // Codes 11, 12 and the largest 32-bit value are unknown: getSize reports 0 and every
    // conversion returns false.
    for (unsigned int t : {11u, 12u, 0xFFFFFFFFu}) {
        const auto type = static_cast<DataType>(t);
        EXPECT_EQ(MarshallerRaw::getSize(type), 0);
        EXPECT_FALSE(MarshallerRaw::convertToRaw(value, buffer, sizeof buffer, type, BYTEORDER_LITTLE_ENDIAN, 2));
        EXPECT_FALSE(MarshallerRaw::convertFromRaw(value, buffer, type, BYTEORDER_LITTLE_ENDIAN, 2));
        EXPECT_FALSE(MarshallerRaw::convertFromRaw(value, buffer, sizeof buffer, type, BYTEORDER_LITTLE_ENDIAN, 2));
    }
}

TEST(MarshallerRaw, RefusesNullShortBuffersAndUnknownByteOrder)
{
    IoValue value(21.5, UNIT_CELSIUS);
    std::array<char, 8> buffer;
    buffer.fill('x');
    // Writing fails for a null buffer, a buffer shorter than the field (3 bytes for int32, 7 for
    // double, 0 for bool) and an unknown byte order.
    EXPECT_FALSE(MarshallerRaw::convertToRaw(value, nullptr, 8, DATATYPE_INT16, BYTEORDER_LITTLE_ENDIAN, 2));
    EXPECT_FALSE(MarshallerRaw::convertToRaw(value, buffer.data(), 3, DATATYPE_INT32, BYTEORDER_LITTLE_ENDIAN, 2));
    EXPECT_FALSE(MarshallerRaw::convertToRaw(value, buffer.data(), 7, DATATYPE_DOUBLE, BYTEORDER_LITTLE_ENDIAN, 2));
    EXPECT_FALSE(MarshallerRaw::convertToRaw(value, buffer.data(), 0, DATATYPE_BOOL, BYTEORDER_LITTLE_ENDIAN, 2));
    // Every refused write must leave the buffer untouched, which the loop below checks byte by
    // byte.
    EXPECT_FALSE(MarshallerRaw::convertToRaw(value, buffer.data(), 8, DATATYPE_INT16, static_cast<DataByteOrder>(4), 2));
    for (char c : buffer) {
        EXPECT_EQ(c, 'x');
    }
    // A buffer exactly as long as the int16 field is accepted.
    EXPECT_TRUE(MarshallerRaw::convertToRaw(value, buffer.data(), 2, DATATYPE_INT16, BYTEORDER_LITTLE_ENDIAN, 2));

    IoValue out(0.0, UNIT_CELSIUS);
    // Reading fails for a null source, a stated size of 1 for a 2-byte field and an unknown byte
    // order.
    EXPECT_FALSE(MarshallerRaw::convertFromRaw(out, nullptr, DATATYPE_INT16, BYTEORDER_LITTLE_ENDIAN, 2));
    EXPECT_FALSE(MarshallerRaw::convertFromRaw(out, buffer.data(), 1, DATATYPE_INT16, BYTEORDER_LITTLE_ENDIAN, 2));
    EXPECT_FALSE(MarshallerRaw::convertFromRaw(out, buffer.data(), DATATYPE_INT16, static_cast<DataByteOrder>(4), 2));
    // Failed reads leave the target's value as it was.
    EXPECT_EQ(std::get<double>(out.value), 0.0);

    // Reading takes exactly the field's bytes: a heap block of that size is enough.
    auto exact = std::make_unique<char[]>(8);
    std::memset(exact.get(), 0, 8);
    // An all-zero source of exactly the field's length must read successfully, here with
    // big-endian and group-swap arrangements.
    EXPECT_TRUE(MarshallerRaw::convertFromRaw(out, exact.get(), DATATYPE_DOUBLE, BYTEORDER_BIG_ENDIAN, 2));
    auto two = std::make_unique<char[]>(2);
    std::memset(two.get(), 0, 2);
    EXPECT_TRUE(MarshallerRaw::convertFromRaw(out, two.get(), DATATYPE_UINT16, BYTEORDER_SWAP_GROUPS, 4));

    int16_t* nullShort = nullptr;
    // The typed template overloads also refuse null pointers, as does the short CAN reader.
    EXPECT_FALSE(MarshallerRaw::convertToRaw<int16_t>(value, nullShort));
    EXPECT_FALSE(MarshallerRaw::convertFromRaw<int32_t>(out, static_cast<const int32_t*>(nullptr)));
    EXPECT_FALSE(MarshallerRaw::convertFromShortRawCan(out, nullptr, true));
}

TEST(MarshallerRaw, ApplyByteOrder)
{
    struct Case {
        std::string in;
        DataByteOrder order;
        unsigned char group;
        std::string out;
    };
    // applyByteOrder copies from in to out with the arrangement applied. An odd tail byte stays in
    // place; with group 3 on 7 bytes, the two full groups swap and G stays; group 0, or a field
    // only one group long, copies unchanged; an unknown order writes nothing, so the dots remain.
    const Case cases[] = {
        {"ABCD", BYTEORDER_LITTLE_ENDIAN, 2, "ABCD"},
        {"ABCD", BYTEORDER_BIG_ENDIAN, 2, "DCBA"},
        {"ABCD", BYTEORDER_SWAP_PAIRS, 2, "BADC"},
        {"ABCDE", BYTEORDER_SWAP_PAIRS, 2, "BADCE"},
        {"ABCD", BYTEORDER_SWAP_GROUPS, 2, "CDAB"},
        {"AB", BYTEORDER_SWAP_GROUPS, 2, "AB"},
        {"ABCDEFGH", BYTEORDER_SWAP_GROUPS, 2, "CDABGHEF"},
        {"ABCDEFGH", BYTEORDER_SWAP_GROUPS, 4, "EFGHABCD"},
        {"ABCDEFG", BYTEORDER_SWAP_GROUPS, 3, "DEFABCG"},
        {"ABCD", BYTEORDER_SWAP_GROUPS, 0, "ABCD"},
        {"ABCD", static_cast<DataByteOrder>(9), 2, "...."},
    };
    for (const Case& c : cases) {
        // The output starts as dots so that any byte left unwritten shows in the comparison.
        std::string out(c.in.size(), '.');
        MarshallerRaw::applyByteOrder(c.in.data(), out.data(), static_cast<unsigned int>(c.in.size()), c.order, c.group);
        EXPECT_EQ(out, c.out) << c.in << " order " << c.order << " group " << int(c.group);
    }
}

// Writes a number in the given unit into an int16 through the typed overload; the EXPECT inside
// reports a refused write.
int16_t writeShort(double v, unsigned int unit)
{
    int16_t raw = 0;
    EXPECT_TRUE(MarshallerRaw::convertToRaw<int16_t>(IoValue(v, static_cast<UnityIDs>(unit)), &raw));
    return raw;
}

// Reads an int16 back as a number in the given unit; the value starts as a double, so
// std::get<double> holds whenever the unit gives a plain number.
double readShort(int16_t raw, unsigned int unit)
{
    IoValue value(0.0, static_cast<UnityIDs>(unit));
    EXPECT_TRUE(MarshallerRaw::convertFromRaw<int16_t>(value, &raw));
    return std::get<double>(value.value);
}

TEST(MarshallerRaw, ScalingTruncatesTowardZero)
{
    // Scaling truncates toward zero: 21.56 → 215.6 → 215, and -3.07 → -30.7 → -30, not -31.
    EXPECT_EQ(writeShort(21.56, 1), 215);
    EXPECT_EQ(readShort(215, 1), 21.5);
    EXPECT_EQ(writeShort(-3.07, 1), -30);
    // Unit 85 is unscaled, so ±1.5 truncates to ±1.
    EXPECT_EQ(writeShort(1.5, 85), 1);
    EXPECT_EQ(writeShort(-1.5, 85), -1);
    EXPECT_EQ(readShort(7, 85), 7.0);
    // 1.999 in hundredths is 199.9 and truncates to 199; unit 77 scales by 1000, so 0.07 → 70.
    EXPECT_EQ(writeShort(1.999, 13), 199);
    EXPECT_EQ(writeShort(0.07, 77), 70);

    // Floating fields take the number unscaled and unrounded, even in a scaled unit.
    float f = 0;
    ASSERT_TRUE(MarshallerRaw::convertToRaw<float>(IoValue(21.56, UNIT_CELSIUS), &f));
    EXPECT_EQ(f, 21.56f);
    double d = 0;
    ASSERT_TRUE(MarshallerRaw::convertToRaw<double>(IoValue(21.56, UNIT_CELSIUS), &d));
    EXPECT_EQ(d, 21.56);

    // The bar unit stores hundredths in an int32: -123456.78 truncates to -123456.
    int32_t longForm = 0;
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int32_t>(IoValue(-1234.5678, UNIT_BAR), &longForm));
    EXPECT_EQ(longForm, -123456);
}

// Every value a field can carry must survive a trip through its decimal reading:
// reading raw k and writing it back gives k again, for every precision of the table.
TEST(MarshallerRaw, EveryShortFieldSurvivesReadAndWrite)
{
    // For each listed unit, every int16 value is read as a decimal and written back, and must give
    // the same raw value.
    for (unsigned int unit : {1u, 10u, 13u, 29u, 56u, 77u}) {
        int failures = 0;
        for (int k = std::numeric_limits<int16_t>::min(); k <= std::numeric_limits<int16_t>::max(); ++k) {
            const auto raw = static_cast<int16_t>(k);
            // Only the first four failures per unit are reported, to keep the output short; the
            // total is checked afterwards.
            if (writeShort(readShort(raw, unit), unit) != raw && ++failures < 5) {
                ADD_FAILURE() << "unit " << unit << " raw " << k;
            }
        }
        EXPECT_EQ(failures, 0) << "unit " << unit;
    }
}

TEST(MarshallerRaw, OutOfRangeSaturatesThenNarrows)
{
    int32_t i32 = 0;
    // Values beyond an int32 clamp to its limits, and NaN becomes 0.
    MarshallerRaw::convertToRaw<int32_t>(IoValue(1e10, UNIT_NONE), &i32);
    EXPECT_EQ(i32, std::numeric_limits<int32_t>::max());
    MarshallerRaw::convertToRaw<int32_t>(IoValue(-1e10, UNIT_NONE), &i32);
    EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
    MarshallerRaw::convertToRaw<int32_t>(IoValue(std::nan(""), UNIT_NONE), &i32);
    EXPECT_EQ(i32, 0);
    int16_t i16 = 0;
    // 16-bit fields do not clamp at their own range: the value is clamped to 32 bits and then cut
    // to 16, so 40000 keeps its bit pattern and 1e10 becomes INT32_MAX, whose low half is all
    // ones.
    MarshallerRaw::convertToRaw<int16_t>(IoValue(40000.0, UNIT_NONE), &i16);
    EXPECT_EQ(i16, static_cast<int16_t>(40000));
    MarshallerRaw::convertToRaw<int16_t>(IoValue(1e10, UNIT_NONE), &i16);
    EXPECT_EQ(i16, -1); // low half of INT32_MAX
    uint16_t u16 = 7;
    // Unsigned fields clamp negatives to 0, and 64-bit fields clamp at their own limits.
    MarshallerRaw::convertToRaw<uint16_t>(IoValue(-3.0, UNIT_CELSIUS), &u16);
    EXPECT_EQ(u16, 0);
    uint64_t u64 = 0;
    MarshallerRaw::convertToRaw<uint64_t>(IoValue(1e30, UNIT_NONE), &u64);
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
    int64_t i64 = 0;
    MarshallerRaw::convertToRaw<int64_t>(IoValue(-1e30, UNIT_NONE), &i64);
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
}

TEST(MarshallerRaw, BoolFieldReadsAnyNonZeroByteAsOne)
{
    // Reading a bool field turns any non-zero byte into 1.0.
    const char bytes[] = {0, 1, 2, static_cast<char>(0xFF)};
    const double expected[] = {0.0, 1.0, 1.0, 1.0};
    for (size_t i = 0; i < std::size(bytes); ++i) {
        IoValue value(5.0, UNIT_DIGITAL_43);
        ASSERT_TRUE(MarshallerRaw::convertFromRaw(value, &bytes[i], DATATYPE_BOOL, BYTEORDER_LITTLE_ENDIAN, 2));
        EXPECT_EQ(std::get<double>(value.value), expected[i]);
    }
    bool out = false;
    // Writing a bool follows truthiness, so -0.5 gives true.
    MarshallerRaw::convertToRaw<bool>(IoValue(-0.5, UNIT_NONE), &out);
    EXPECT_TRUE(out);
}

TEST(MarshallerRaw, CompositeEncodings)
{
    int16_t raw = 0;
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int16_t>(IoValue(RasValue(21.5, 2)), &raw));
    // 21.5 degrees in mode 2 is 215 | (2 << 9) = 1239.
    EXPECT_EQ(raw, 1239);
    // The room-sensor form ignores the value's unit.
    IoValue rasInOtherUnit(RasValue(21.5, 2));
    rasInOtherUnit.unit = UNIT_VOLT;
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int16_t>(rasInOtherUnit, &raw));
    EXPECT_EQ(raw, 1239);

    // A number target in the room-sensor unit reads the same word back as RasValue(21.5, 2).
    IoValue ras(0.0, UNIT_ROOM_SENSOR);
    raw = 1239;
    ASSERT_TRUE(MarshallerRaw::convertFromRaw<int16_t>(ras, &raw));
    EXPECT_EQ(std::get<RasValue>(ras.value), RasValue(21.5, 2));

    ASSERT_TRUE(MarshallerRaw::convertToRaw<int16_t>(IoValue(JalousieValue(10, 90)), &raw));
    EXPECT_EQ(raw, 23050);
    // A shading word of 65480 in an int32 field is not sign-extended, while a negative room-sensor
    // word is.
    int32_t wide = 0;
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int32_t>(IoValue(JalousieValue(200, 255)), &wide));
    EXPECT_EQ(wide, 65480); // widened with zero
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int32_t>(IoValue(RasValue(-5.5, 1)), &wide));
    EXPECT_EQ(wide, static_cast<int16_t>(0x8000 | 55 | (1 << 9))); // widened with sign

    // Positive tenths are ORed with the mode as they are, also beyond the nine bits of the
    // magnitude; 8-bit fields take the tenths alone, narrowed.
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int16_t>(IoValue(RasValue(60.0, 0)), &raw));
    EXPECT_EQ(raw, 600);
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int16_t>(IoValue(RasValue(60.0, 2)), &raw));
    EXPECT_EQ(raw, 600 | (2 << 9));
    // 4000.0 degrees is 40000 tenths; cut to 16 bits that is static_cast<int16_t>(40000), and the
    // int32 field then gets that negative value.
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int32_t>(IoValue(RasValue(4000.0, 0)), &wide));
    EXPECT_EQ(wide, static_cast<int16_t>(40000)); // taken as 16 bits, widened with sign
    uint8_t u8 = 0;
    ASSERT_TRUE(MarshallerRaw::convertToRaw<uint8_t>(IoValue(RasValue(21.5, 2)), &u8));
    EXPECT_EQ(u8, 215);
    int8_t i8 = 0;
    ASSERT_TRUE(MarshallerRaw::convertToRaw<int8_t>(IoValue(RasValue(21.5, 2)), &i8));
    EXPECT_EQ(i8, static_cast<int8_t>(215));
    // A negative temperature in an 8-bit field uses bit 7 as its sign: -5.5 gives 0x80 | 55.
    ASSERT_TRUE(MarshallerRaw::convertToRaw<uint8_t>(IoValue(RasValue(-5.5, 2)), &u8));
    EXPECT_EQ(u8, 0x80 | 55);
}

TEST(MarshallerRaw, ShortCanForm)
{
    IoValue room(0.0, UNIT_CELSIUS);
    int16_t raw = 0x4000;
    // With the flag set and a Celsius target, a word with bit 14 set is decoded as a room-sensor
    // value and the unit changes to the room-sensor unit.
    ASSERT_TRUE(MarshallerRaw::convertFromShortRawCan(room, &raw, true));
    EXPECT_EQ(room.unit, UNIT_ROOM_SENSOR);
    EXPECT_EQ(room.value.index(), 1u);

    IoValue plain(0.0, UNIT_CELSIUS);
    ASSERT_TRUE(MarshallerRaw::convertFromShortRawCan(plain, &raw, false));
    EXPECT_EQ(plain.unit, UNIT_CELSIUS);
    // With the flag clear the same word is a plain number in tenths: 16384 / 10 = 1638.4.
    EXPECT_DOUBLE_EQ(std::get<double>(plain.value), 1638.4);

    // A room-sensor word marked in bit 14: 21.5 degrees, mode 2.
    raw = static_cast<int16_t>(0x4000 | 1239);
    IoValue marked(0.0, UNIT_CELSIUS);
    ASSERT_TRUE(MarshallerRaw::convertFromShortRawCan(marked, &raw, true));
    EXPECT_EQ(marked.unit, UNIT_ROOM_SENSOR);
    EXPECT_EQ(std::get<RasValue>(marked.value), RasValue(21.5, 2));

    // Below the mark, and other units, stay numbers.
    raw = 0x3FFF;
    IoValue below(0.0, UNIT_CELSIUS);
    ASSERT_TRUE(MarshallerRaw::convertFromShortRawCan(below, &raw, true));
    EXPECT_EQ(below.unit, UNIT_CELSIUS);
    raw = 0x4000;
    // A volt target stays a number even with the flag set, read in hundredths: 16384 / 100 =
    // 163.84.
    IoValue volt(0.0, UNIT_VOLT);
    ASSERT_TRUE(MarshallerRaw::convertFromShortRawCan(volt, &raw, true));
    EXPECT_EQ(volt.unit, UNIT_VOLT);
    EXPECT_DOUBLE_EQ(std::get<double>(volt.value), 163.84);

    raw = 123;
    IoValue kw(0.0, UNIT_KW);
    kw.timeout = true;
    ASSERT_TRUE(MarshallerRaw::convertFromShortRawCan(kw, &raw, true));
    // On this form kW is read in tenths (123 → 12.3), unlike the int16 field above, which uses
    // hundredths; the timeout flag is kept.
    EXPECT_DOUBLE_EQ(std::get<double>(kw.value), 12.3);
    EXPECT_TRUE(kw.timeout);

    IoValue out(12.34, UNIT_KW);
    // Writing the bus form truncates to one decimal, 12.34 → 123, and leaves the argument
    // untouched.
    EXPECT_EQ(MarshallerRaw::convertToShortRawCan(out), 123);
    EXPECT_EQ(std::get<double>(out.value), 12.34); // argument unchanged
    EXPECT_EQ(MarshallerRaw::convertToShortRawCan(IoValue(-3.07, UNIT_CELSIUS)), -30);
    // A room-sensor value gives the same word as in an int16 field.
    EXPECT_EQ(MarshallerRaw::convertToShortRawCan(IoValue(RasValue(21.5, 2))), 1239);

    // kW round trip through the bus form keeps one decimal.
    for (int k : {-32768, -1234, -1, 0, 1, 123, 4567, 32767}) {
        raw = static_cast<int16_t>(k);
        IoValue v(0.0, UNIT_KW);
        // Every raw kW word read this way must write back to the same word.
        ASSERT_TRUE(MarshallerRaw::convertFromShortRawCan(v, &raw, false));
        EXPECT_EQ(MarshallerRaw::convertToShortRawCan(v), raw) << k;
    }
}

TEST(MarshallerRaw, GroupSizeOnWriteDefaultsToTwo)
{
    // The int32 bytes in little-endian order are 01 02 03 04, which makes each swapped position
    // easy to see.
    IoValue value(static_cast<double>(0x04030201), UNIT_NONE);
    unsigned char out[4];
    // With no group argument, group swapping works on 2-byte groups: 03 04 01 02.
    ASSERT_TRUE(MarshallerRaw::convertToRaw(value, reinterpret_cast<char*>(out), 4, DATATYPE_INT32, BYTEORDER_SWAP_GROUPS));
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 1);
    // A group of 0 is treated like 2 when writing, unlike applyByteOrder, which copies unchanged
    // for group 0.
    ASSERT_TRUE(MarshallerRaw::convertToRaw(value, reinterpret_cast<char*>(out), 4, DATATYPE_INT32, BYTEORDER_SWAP_GROUPS, 0));
    EXPECT_EQ(out[0], 3);
    // A group of 1 swaps neighbouring bytes: 02 01 04 03.
    ASSERT_TRUE(MarshallerRaw::convertToRaw(value, reinterpret_cast<char*>(out), 4, DATATYPE_INT32, BYTEORDER_SWAP_GROUPS, 1));
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 1);
}

} // namespace
