/*
 * Checks how can_msg packs its eight data bytes into two 32-bit words, that a default message is
 * all zero and 16 bytes in size, how a message prints to a stream, and how the bus-rate table maps
 * each CanBusRate to bits per second.
 */
#include "liboxcan/stack/can_bus_rate.h"
#include "liboxcan/stack/can_msg.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// Prints the message with a chosen stream fill, so a test can show that the text form pads with
// the stream's fill character and not one of its own.
std::string text(const can_msg& msg, char fill = '0')
{
    std::ostringstream out;
    out.fill(fill);
    out << msg;
    return out.str();
}

TEST(CanMsg, BytesLiveInTheTwoWordsLittleEndian)
{
    // Byte i lies in data_a for i < 4 and in data_b at byte i - 4 otherwise, lowest byte first.
    // Byte 5 is therefore bits 8..15 of data_b, and setting it to 0xAA turns 0x08070605 into
    // 0x0807AA05.
    can_msg msg(8, 0x725, 0x04030201, 0x08070605);
    for (unsigned int i = 0; i < 8; ++i) {
        EXPECT_EQ(msg.byte(i), i + 1) << i;
    }
    EXPECT_EQ(msg.get_Controller(), 0);
    msg.setByte(5, 0xAA);
    EXPECT_EQ(msg.get_DataB(), 0x0807AA05u);
    EXPECT_EQ(msg.get_DataA(), 0x04030201u);

    can_msg zero;
    EXPECT_EQ(zero.frame, 0);
    EXPECT_EQ(zero.msg_id, 0u);
    EXPECT_EQ(zero.data_a | zero.data_b, 0u);
    EXPECT_EQ(sizeof(can_msg), 16u);
}

TEST(CanMsg, TextFormPrintsBytesInFrameOrderWithTheStreamsFill)
{
    // Each word prints its bytes in frame order, so 0x04030201 appears as 01020304. The identifier
    // is padded to three hex digits.
    EXPECT_EQ(text(can_msg(8, 0x725, 0x04030201, 0x08070605)), " 0x725 01020304 05060708");
    EXPECT_EQ(text(can_msg(1, 0x25, 0x05, 0)), " 0x025 05000000 00000000");
    // The fill is the stream's: a default stream pads with blanks.
    EXPECT_EQ(text(can_msg(1, 0x25, 0, 0x01000000), ' '), " 0x 25        0        1");
}

TEST(CanMsg, TextFormLeavesTheStreamDecimal)
{
    std::ostringstream out;
    out << can_msg(1, 0x7FF, 0, 0) << 12;
    EXPECT_EQ(out.str().substr(out.str().size() - 2), "12");
}

TEST(CanBusRate, Table)
{
    const uint32_t expected[] = {5000, 10000, 20000, 50000, 125000, 250000, 500000};
    for (uint32_t i = 0; i < CAN_BUS_RATE_COUNT; ++i) {
        EXPECT_EQ(canBusRateBitsPerSecond(static_cast<CanBusRate>(i)), expected[i]);
    }
    // Index 7, one past the seven listed rates, yields 0 and no rate.
    EXPECT_EQ(canBusRateBitsPerSecond(static_cast<CanBusRate>(7)), 0u);
}

} // namespace
