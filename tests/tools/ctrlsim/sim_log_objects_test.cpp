// The simulator's log objects and message records, against the frame and record tables.
#include "tools/ctrlsim/sim_log_objects.h"
#include "tools/ctrlsim/sim_meldung_record.h"
#include "tools/ctrlsim/sim_sdo_server.h"

#include <gtest/gtest.h>

namespace {

// Seven frames each differ from the freeze command in one respect and must change nothing; only
// then is the real command sent.
TEST(SimLogObjectsTest, HeaderChecksumAndTheFreezeCommand)
{
    SimSdoServer server(5);
    SimLogObjects log(server);
    log.setChannels({{300, 43, 1, "Burner", 1}, {1, 1, 4, "Flow", -2}});
    // The header is a 4-byte count block plus one 80-byte entry per channel; byte 0 counts the
    // analog channels, byte 2 the digital ones.
    const std::vector<uint8_t> header = *server.object(0x4FF4, 3);
    ASSERT_EQ(header.size(), 4u + 2 * 80);
    EXPECT_EQ(header[0], 1); // one analog
    EXPECT_EQ(header[2], 1); // one digital
    // The channel given second comes first, so it is the analog entry; a little-endian 16-bit
    // value sits at entry offset 4 and the name starts at offset 18.
    EXPECT_EQ(header[4 + 4], 1) << "analog entries first";
    EXPECT_EQ(header[4 + 80 + 4] | header[4 + 80 + 5] << 8, 300);
    EXPECT_EQ(header[4 + 80 + 10], 1);
    EXPECT_EQ(header[4 + 18], 'F');
    const uint32_t crc = log.checksum();
    EXPECT_EQ(*server.object(0x4FF4, 2), (std::vector<uint8_t>{static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                              static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)}));
    // 0xCBF43926 is the standard CRC-32 check value for the ASCII digits 1 to 9.
    EXPECT_EQ(SimLogObjects::crc32({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
    EXPECT_FALSE(server.object(0x4FF4, 4)) << "no data before a freeze";

    // Frames that are not this node's freeze command change nothing.
    const can_msg others[] = {
        can_msg(8, 0x480 + 54, 0x014FF405, 1), // byte 0 without the destination bit
        can_msg(8, 0x480 + 54, 0x014FF486, 1), // another node
        can_msg(8, 0x480 + 54, 0x024FF485, 1), // subindex 2
        can_msg(8, 0x480 + 54, 0x014E0185, 1), // another index
        can_msg(8, 0x480 + 54, 0x014FF485, 0), // value 0
        can_msg(7, 0x480 + 54, 0x014FF485, 1), // short
        can_msg(8, 0x500 + 54, 0x014FF485, 1), // not an MPDO
    };
    for (const can_msg& frame : others) {
        EXPECT_TRUE(log.handleFrame(frame).empty());
    }
    EXPECT_EQ(log.freezes(), 0u);
    // Byte 0 is 0x85, the destination bit 0x80 plus node 5; bytes 1 and 2 give index 0x4FF4
    // little-endian, byte 3 gives subindex 1, and the value is 1.
    log.handleFrame(can_msg(8, 0x480 + 54, 0x014FF485, 1));
    EXPECT_EQ(log.freezes(), 1u);
    EXPECT_EQ(*server.object(0x4FF4, 4), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1}));
}

// Worked layout: 99, address 0x25000 as 00 50 02, node 5, status 2, type 7, two zeros, led 3, a
// zero, minutes 750 as EE 02, day 5, month 0x0A, year 2025 as E9 07.
TEST(SimMeldungTest, RecordLayout)
{
    SimMeldung m;
    m.node = 5;
    m.address = 0x25000;
    m.status = 2;
    m.type = 7;
    m.led = 3;
    m.minutes = 750;
    m.year = 2025;
    m.month = 10;
    m.day = 5;
    const std::vector<uint8_t> r = m.record();
    ASSERT_EQ(r.size(), 89u);
    EXPECT_EQ(r[0], 99);
    EXPECT_EQ((std::vector<uint8_t>(r.begin() + 1, r.begin() + 17)),
        (std::vector<uint8_t>{0x00, 0x50, 0x02, 0x05, 2, 7, 0, 0, 3, 0, 0xEE, 0x02, 0x05, 0x0A, 0xE9, 0x07}));
}

} // namespace
