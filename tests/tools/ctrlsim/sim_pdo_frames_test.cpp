// Process-data frames of the simulated controllers, against the frame tables.
#include "tools/ctrlsim/sim_pdo_frames.h"

#include <gtest/gtest.h>

namespace {

using namespace SimPdoFrame;

// One value and unit, with the raw numbers expected in the 16-bit short form and the 32-bit long
// form.
struct RawCase {
    double value;
    uint8_t unit;
    int16_t shortRaw;
    int32_t longRaw;
};

TEST(SimPdoFrameTest, ValuesAreScaledByTheUnitPrecisionAndTruncated)
{
    // Raw is value times ten to the unit's precision, cut toward zero: 21.56 with unit 1 gives
    // 215, and -3.07 gives -30. 5000 with unit 1 gives 50000, too big for 16 bits, so the short
    // form clamps to 32767 or -32768.
    const RawCase cases[] = {
        {21.56, 1, 215, 215},      // °C, one decimal
        {-3.07, 1, -30, -30},      // toward zero
        {12.34, 10, 123, 1234},    // kW: one decimal less in the short form
        {1.5, 85, 1, 1},           // unknown unit: unscaled
        {0.000123, 56, 123, 123},  // six decimals
        {5000.0, 1, 32767, 50000}, // short form saturates
        {-5000.0, 1, -32768, -50000},
        {1.0, 43, 1, 1},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " unit " << int(c.unit));
        EXPECT_EQ(toShortRaw(c.value, c.unit), c.shortRaw);
        EXPECT_EQ(toLongRaw(c.value, c.unit), c.longRaw);
    }
    // Reading back divides by the same power of ten, so a truncated digit stays lost: 215 gives
    // 21.5.
    EXPECT_DOUBLE_EQ(fromShortRaw(215, 1), 21.5);
    EXPECT_DOUBLE_EQ(fromShortRaw(123, 10), 12.3);
    EXPECT_DOUBLE_EQ(fromLongRaw(1234, 10), 12.34);
    EXPECT_EQ(unitPrecision(80), 0);
    EXPECT_EQ(unitPrecision(77), 3);
}

TEST(SimPdoFrameTest, FramesFollowTheTables)
{
    // Group 4 has base 0x240 from the table below, plus node 5, giving 0x245; the 16-bit values
    // sit little-endian, two per half: 215 is 0x00D7, -50 is 0xFFCE and 1000 is 0x03E8.
    can_msg group = shortGroup(5, 4, {215, 0, -50, 1000});
    EXPECT_EQ(group.msg_id, 0x245u);
    EXPECT_EQ(group.frame, 8);
    EXPECT_EQ(group.data_a, 0x000000D7u);
    EXPECT_EQ(group.data_b, 0x03E8FFCEu);

    // data_b holds the raw value as a two's-complement 32-bit number.
    can_msg lv = longValue(55, 40, 1, -215);
    EXPECT_EQ(lv.msg_id, 0x1C0u + 55);
    EXPECT_EQ(lv.data_a, 0x00012702u); // 2, output-1 = 39, unit 1, 0
    EXPECT_EQ(lv.data_b, static_cast<uint32_t>(-215));

    // Bit n-1 of the 64-bit mask is digital output n, so bit 39 lands in bit 7 of byte 4.
    can_msg dig = digital(7, uint64_t{1} << 39);
    EXPECT_EQ(dig.msg_id, 0x187u);
    EXPECT_EQ(dig.byte(4), 0x80); // output 40: bit 7 of byte 4

    // In a unit frame, byte 0 is 1, byte 1 is the unit group, and bytes 2 to 7 give units for that
    // group's six outputs; here output 1 has unit 1 and output 3 unit 8.
    can_msg unitFrame = units(5, 0, {1, 0, 8, 0, 0, 0});
    EXPECT_EQ(unitFrame.msg_id, 0x1C5u);
    EXPECT_EQ(unitFrame.data_a, 0x00010001u);
    EXPECT_EQ(unitFrame.data_b, 0x00000008u);

    can_msg info = mpdoInfo(5, 3, 215, 1);
    EXPECT_EQ(info.msg_id, 0x485u);
    EXPECT_EQ(info.data_a, 0x034E0005u);
    EXPECT_EQ(info.data_b, 0x014100D7u);

    // Byte 0 is 0xB7, the destination bit 0x80 plus node 55; that node is what isMpdoRequestFor
    // compares, and an info frame never counts as a request.
    can_msg request = mpdoRequest(55);
    EXPECT_EQ(request.msg_id, 0x480u + 55);
    EXPECT_EQ(request.data_a, 0x014E01B7u);
    EXPECT_EQ(request.data_b, 1u);
    EXPECT_TRUE(isMpdoRequestFor(request, 55));
    EXPECT_FALSE(isMpdoRequestFor(request, 5));
    EXPECT_FALSE(isMpdoRequestFor(info, 5));

    // The bases run 0x200, 0x280, 0x300, 0x380, then the same plus 0x40; shortGroupOf inverts the
    // mapping, and 0x180 belongs to no group.
    const uint32_t bases[] = {0x200, 0x280, 0x300, 0x380, 0x240, 0x2C0, 0x340, 0x3C0};
    for (unsigned int g = 0; g < 8; ++g) {
        EXPECT_EQ(shortGroupBase(g), bases[g]);
        EXPECT_EQ(shortGroupOf(bases[g]), g);
    }
    EXPECT_FALSE(shortGroupOf(0x180));
}

TEST(SimPdoFrameTest, DecodeReadsBackWhatTheBuildersWrite)
{
    // Group 4 holds outputs 17 to 20, four to a group.
    std::vector<Value> values = decode(shortGroup(5, 4, {215, 0, -50, 1000}));
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].output, 17u);
    EXPECT_EQ(values[2].raw, -50);
    EXPECT_EQ(values[3].output, 20u);
    EXPECT_EQ(describe(values[0]), "node 5 analog 17 = 215 (short)");

    values = decode(longValue(55, 40, 1, -215));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(describe(values[0]), "node 55 analog 40 = -215 unit 1 (long)");

    // Mask 0x5 sets bits 0 and 2, so two outputs are reported: 1 and 3.
    values = decode(digital(55, 0x5));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(describe(values[1]), "node 55 digital 3 = on");

    // Only nonzero unit slots are decoded; group 6 starts at digital output 1, so slots 1 and 6
    // give outputs 1 and 6.
    values = decode(units(5, 6, {43, 0, 0, 0, 0, 44}));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(describe(values[0]), "node 5 digital 1 unit 43");
    EXPECT_EQ(describe(values[1]), "node 5 digital 6 unit 44");

    values = decode(mpdoInfo(5, 40, 1, 43));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(describe(values[0]), "node 5 digital 8 = 1 unit 43 (info)");

    // Requests, frames with other identifiers and frames shorter than a group all decode to
    // nothing.
    EXPECT_TRUE(decode(mpdoRequest(5)).empty());
    EXPECT_TRUE(decode(can_msg(8, 0x705, 5, 0)).empty());
    EXPECT_TRUE(decode(can_msg(2, 0x205, 0, 0)).empty());
}

} // namespace
