/*
 * Checks the pdo frame builders and parsers against fixed identifiers and data words, without a
 * bus. A parameterized table compares each built can_msg with an expected identifier and two
 * 32-bit data words. A round-trip test parses built frames back into their fields. A refusal test
 * alters one byte, the length or the second data word of a valid frame and expects the parser to
 * return an empty result. A last test pins the short-group identifier bases and the outputs each
 * unit group covers.
 */
#include "liboxcan/stack/pdo_frames.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: a frame built while the table is initialized, and the identifier and data
// words it must carry. Example: group 4 has base 0x240 in GroupTables, so node 5 gives 0x245, and
// 215 and -50 as 16-bit words show up as 0x00D7 and 0xFFCE.
struct FrameCase {
    const char* name;
    can_msg built;
    uint32_t id;
    uint32_t dataA; // bytes 0-3, byte 0 lowest
    uint32_t dataB; // bytes 4-7
};

// Expected bytes written from the frame tables.
const FrameCase FRAME_CASES[] = {
    {"short group 4 of node 5", pdo::buildShortGroup(5, 4, {215, 0, -50, 1000}), 0x245, 0x000000D7, 0x03E8FFCE},
    {"short group 0", pdo::buildShortGroup(1, 0, {1, 2, 3, 4}), 0x201, 0x00020001, 0x00040003},
    {"short group 1", pdo::buildShortGroup(1, 1, {}), 0x281, 0, 0},
    {"short group 7", pdo::buildShortGroup(62, 7, {-1, 0, 0, 0}), 0x3FE, 0x0000FFFF, 0},
    {"long value of output 40", pdo::buildLong(55, 40, 245, 1), 0x1F7, 0x00012702, 0x000000F5},
    {"long negative value", pdo::buildLong(3, 1, -2, 13), 0x1C3, 0x000D0002, 0xFFFFFFFE},
    {"unit frame group 0", pdo::buildUnits(5, 0, {0, 0, 1, 0, 0, 0}), 0x1C5, 0x00000001, 0x00000001},
    {"unit frame group 16", pdo::buildUnits(5, 16, {43, 44, 43, 43, 0, 0}), 0x1C5, 0x2C2B1001, 0x00002B2B},
    {"digital output 40", pdo::buildDigital(7, uint64_t{1} << 39), 0x187, 0, 0x00000080},
    {"digital outputs 1 and 64", pdo::buildDigital(7, 1 | (uint64_t{1} << 63)), 0x187, 1, 0x80000000},
    {"MPDO information analog 3", pdo::buildMpdoInfo(55, 3, 215, 1), 0x4B7, 0x034E0037, 0x014100D7},
    {"MPDO information digital 2", pdo::buildMpdoInfo(55, 34, 1, 43), 0x4B7, 0x224E0037, 0x2B410001},
    {"MPDO information request", pdo::buildMpdoRequest(9), 0x489, 0x014E0189, 0x00000001},
};

// Runs each row of FRAME_CASES as its own case.
class PdoFrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(PdoFrameTable, BuildsTheTableBytes)
{
    const FrameCase& c = GetParam();
    // Every builder is expected to produce a full eight-byte frame; the refusal test below shows
    // that a length of 7 is rejected.
    EXPECT_EQ(c.built.frame, 8);
    EXPECT_EQ(c.built.msg_id, c.id);
    EXPECT_EQ(c.built.data_a, c.dataA);
    EXPECT_EQ(c.built.data_b, c.dataB);
}

// gtest parameter names may only hold letters, digits and underscores, so every other character
// becomes an underscore, e.g. "short group 4 of node 5" becomes short_group_4_of_node_5.
INSTANTIATE_TEST_SUITE_P(Frames, PdoFrameTable, ::testing::ValuesIn(FRAME_CASES),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            // isalnum needs a value representable as unsigned char; the cast keeps bytes above
            // 0x7F from turning negative.
            if (!isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST(PdoFrames, ParseGivesBackWhatWasBuilt)
{
    // Each field must survive build and parse unchanged, including negative numbers in the signed
    // 16-bit group slots and in the 32-bit long value.
    auto group = pdo::parseShortGroup(pdo::buildShortGroup(5, 4, {215, 0, -50, 1000}));
    ASSERT_TRUE(group);
    EXPECT_EQ(group->node, 5u);
    EXPECT_EQ(group->group, 4u);
    EXPECT_EQ(group->values, (std::array<int16_t, 4>{215, 0, -50, 1000}));

    auto value = pdo::parseLong(pdo::buildLong(55, 40, -123456, 1));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->node, 55u);
    EXPECT_EQ(value->output, 40u);
    EXPECT_EQ(value->value, -123456);
    EXPECT_EQ(value->unit, 1);

    auto units = pdo::parseUnits(pdo::buildUnits(5, 9, {1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(units);
    EXPECT_EQ(units->group, 9u);
    EXPECT_EQ(units->units, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));

    // Bit k-1 stands for output k, so 0x8000000000000081 sets outputs 1, 8 and 64; 0 and 65 lie
    // outside the 64 bits and read as off.
    auto digital = pdo::parseDigital(pdo::buildDigital(7, 0x8000000000000081ull));
    ASSERT_TRUE(digital);
    EXPECT_TRUE(digital->output(1));
    EXPECT_FALSE(digital->output(2));
    EXPECT_TRUE(digital->output(8));
    EXPECT_TRUE(digital->output(64));
    EXPECT_FALSE(digital->output(0));
    EXPECT_FALSE(digital->output(65));

    auto info = pdo::parseMpdoInfo(pdo::buildMpdoInfo(12, 96, -7, 43));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->node, 12u);
    EXPECT_EQ(info->subindex, 96u);
    EXPECT_EQ(info->value, -7);
    EXPECT_EQ(info->unit, 43);
    // Information frames and requests are told apart by their content, so neither parser accepts
    // the other's frame.
    EXPECT_FALSE(pdo::parseMpdoRequest(pdo::buildMpdoInfo(12, 1, 1, 1)));

    auto request = pdo::parseMpdoRequest(pdo::buildMpdoRequest(9));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->node, 9u);
    EXPECT_FALSE(pdo::parseMpdoInfo(pdo::buildMpdoRequest(9)));
}

TEST(PdoFrames, RefusesFramesOfOtherShapes)
{
    can_msg shortFrame = pdo::buildShortGroup(5, 0, {1, 2, 3, 4});
    shortFrame.frame = 7;
    EXPECT_FALSE(pdo::parseShortGroup(shortFrame));
    EXPECT_FALSE(pdo::parseShortGroup(can_msg(8, 0x185, 0, 0))); // not a group identifier

    can_msg longValue = pdo::buildLong(5, 1, 1, 1);
    // Changing byte 3 or byte 0 of a valid long frame makes parseLong refuse it; with byte 0 set
    // to 3, parseUnits refuses it as well.
    longValue.setByte(3, 1);
    EXPECT_FALSE(pdo::parseLong(longValue));
    longValue = pdo::buildLong(5, 1, 1, 1);
    longValue.setByte(0, 3);
    EXPECT_FALSE(pdo::parseLong(longValue));
    EXPECT_FALSE(pdo::parseUnits(longValue));

    can_msg request = pdo::buildMpdoRequest(9);
    // A request is refused as soon as byte 3 or the second data word differs from what
    // buildMpdoRequest writes.
    request.setByte(3, 2);
    EXPECT_FALSE(pdo::parseMpdoRequest(request));
    request = pdo::buildMpdoRequest(9);
    request.setDataB(2);
    EXPECT_FALSE(pdo::parseMpdoRequest(request));

    can_msg other = pdo::buildMpdoInfo(9, 1, 1, 1);
    // Both parsers check the index held in bytes 1 and 2, so a frame with any other index is
    // refused by both.
    other.setByte(1, 0xF4);
    other.setByte(2, 0x4F); // index 0x4FF4
    EXPECT_FALSE(pdo::parseMpdoInfo(other));
    EXPECT_FALSE(pdo::parseMpdoRequest(other));
}

TEST(PdoFrames, GroupTables)
{
    // The bases do not rise with the group number: groups 4-7 sit 0x40 above groups 0-3.
    // shortGroupOf maps each base back to its group, and 0x180 maps to none.
    const uint32_t bases[] = {0x200, 0x280, 0x300, 0x380, 0x240, 0x2C0, 0x340, 0x3C0};
    for (unsigned int g = 0; g < 8; ++g) {
        EXPECT_EQ(pdo::shortGroupBase(g), bases[g]);
        EXPECT_EQ(pdo::shortGroupOf(bases[g]), g);
    }
    EXPECT_FALSE(pdo::shortGroupOf(0x180));

    // Unit groups: 0-5 analog outputs (up to 32), 6-16 digital outputs (up to 64).
    EXPECT_EQ(pdo::unitGroupFirstOutput(0), 1u);
    // Analog groups 0-5 hold six outputs each, with group 5 holding only 31 and 32. Digital groups
    // start again at output 1 from group 6, so group 8 begins at 13 and group 16 covers 61 to 64.
    EXPECT_EQ(pdo::unitGroupLastOutput(0), 6u);
    EXPECT_EQ(pdo::unitGroupFirstOutput(5), 31u);
    EXPECT_EQ(pdo::unitGroupLastOutput(5), 32u);
    EXPECT_EQ(pdo::unitGroupFirstOutput(6), 1u);
    EXPECT_EQ(pdo::unitGroupLastOutput(6), 6u);
    EXPECT_EQ(pdo::unitGroupFirstOutput(8), 13u);
    EXPECT_EQ(pdo::unitGroupFirstOutput(16), 61u);
    EXPECT_EQ(pdo::unitGroupLastOutput(16), 64u);
}

} // namespace
