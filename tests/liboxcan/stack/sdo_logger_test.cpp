/*
 * Checks the text SdoLogger writes for client and server SDO frames, and how it tracks block
 * transfers whose data segments must not be read as commands. The two helpers log one frame into a
 * fresh string stream and return the text. One logger serves each whole test, so stream state left
 * by one frame decides how later frames of the same node are read.
 */
#include "liboxcan/stack/sdo_logger.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using oxtest::frame;

std::string clientText(SdoLogger& logger, const can_msg& msg)
{
    std::ostringstream out;
    can_msg copy = msg;
    logger.log_client_msg(copy, &out);
    return out.str();
}

std::string serverText(SdoLogger& logger, const can_msg& msg)
{
    std::ostringstream out;
    can_msg copy = msg;
    logger.log_server_msg(copy, &out);
    return out.str();
}

TEST(SdoLogger, ClientFrames)
{
    SdoLogger logger;
    // Numbers are decimal: m:8195 is index 0x2003 with subindex 0, and m:73731 adds subindex 1 as
    // 0x12003. The abort's d:84148224 is bytes 4 to 7 read little-endian as 0x05040000. Block end
    // 0xC5 holds n = 1 in bits 2 to 4 and crc 0x1234 = 4660.
    const std::pair<can_msg, const char*> cases[] = {
        {frame(0x649, {0x1D, 1}), " download_seg t:1 n:6 c:1"},
        {frame(0x649, {0x21, 0x03, 0x20, 0x00, 7}), " init download_seg n:0 e:0 s:1 m:8195 d:7"},
        {frame(0x649, {0x40, 0x03, 0x20, 0x01}), " init upload_seg  m:73731"},
        {frame(0x649, {0x70}), " upload_seg  t:1"},
        {frame(0x649, {0x80, 0x03, 0x20, 0x00, 0, 0, 4, 5}), " abort_transfer m:8195 d:84148224"},
        {frame(0x649, {0xA4, 0x03, 0x20, 0x00, 64, 0}), " block_upload init crc:1 m:8195 blk:64 pst:0"},
        {frame(0x649, {0xA1}), " block_upload end response"},
        {frame(0x649, {0xA2, 3, 64}), " block_upload confirm ack:3 blk:64"},
        {frame(0x649, {0xC6, 0x03, 0x20, 0x00, 20}), " block_download init crc:1 s:1 m:8195 size:20"},
        {frame(0x649, {0xC5, 0x34, 0x12}), " block_download end n: 1 crc:4660"},
    };
    for (const auto& [msg, text] : cases) {
        EXPECT_EQ(clientText(logger, msg), text) << oxtest::frameText(msg);
    }
}

TEST(SdoLogger, ServerFrames)
{
    SdoLogger logger;
    // d:6513249 is 'a', 'b', 'c' read little-endian as 0x636261, and 0xD1 holds n = 4 in bits 2 to
    // 4.
    const std::pair<can_msg, const char*> cases[] = {
        {frame(0x5C9, {0x1D, 8}), " upload_seg response t:1 n:6 c:1"},
        {frame(0x5C9, {0x30}), " download_seg response t:1"},
        {frame(0x5C9, {0x47, 0x03, 0x20, 0x00, 'a', 'b', 'c'}), " init upload_seg response n:1 e:1 s:1 m:8195 d:6513249"},
        {frame(0x5C9, {0x60, 0x03, 0x20, 0x00}), " init download_seg response m:8195"},
        {frame(0x5C9, {0x80, 0x03, 0x20, 0x00, 0, 0, 0, 8}), " abort_transfer m:8195 d:134217728"},
        {frame(0x5C9, {0xA2, 3, 64}), " block_download confirm ack:3 blk:64"},
        {frame(0x5C9, {0xA1}), " block_download end"},
        {frame(0x5C9, {0xC6, 0x03, 0x20, 0x00, 10}), " block_upload init response crc:1 s:1 m:8195 size:10"},
        {frame(0x5C9, {0xD1, 0x34, 0x12}), " block upload end n:4 crc:4660"},
    };
    for (const auto& [msg, text] : cases) {
        EXPECT_EQ(serverText(logger, msg), text) << oxtest::frameText(msg);
    }
}

TEST(SdoLogger, BlockDataStreamsAreNotDecodedAsCommands)
{
    SdoLogger logger;
    // Server's block download initiate response: the client streams.
    EXPECT_EQ(serverText(logger, frame(0x5C9, {0xA4, 0x03, 0x20, 0x00, 64})),
        " block _download init response crc:1 m:8195 blk:64");
    // The argument is the node, 9 here, taken from identifier 0x649 or 0x5C9.
    EXPECT_TRUE(logger.clientSendsBlock(9));
    EXPECT_EQ(clientText(logger, frame(0x649, {0x01, 1, 2, 3})), " client block output");
    // Bit 7 of 0x82 marks the last segment, which ends the client's stream, so the following 0xC5
    // is decoded as a command again.
    EXPECT_EQ(clientText(logger, frame(0x649, {0x82, 1, 2, 3})), " client block output end");
    EXPECT_FALSE(logger.clientSendsBlock(9));
    EXPECT_EQ(clientText(logger, frame(0x649, {0xC5, 0x34, 0x12})), " block_download end n: 1 crc:4660");

    // Client's block upload start: the server streams; an abort ends the stream as an abort.
    EXPECT_EQ(clientText(logger, frame(0x649, {0xA3})), " block_upload request");
    EXPECT_TRUE(logger.serverSendsBlock(9));
    // The stream belongs to node 9 alone, so frames of another node still read as commands.
    EXPECT_FALSE(logger.serverSendsBlock(10));
    EXPECT_EQ(serverText(logger, frame(0x5C9, {0x01})), " server block output");
    // Byte 0 of 0x80 is decoded as an abort even mid-stream, and it clears the node's stream
    // state.
    EXPECT_EQ(serverText(logger, frame(0x5C9, {0x80, 0x03, 0x20, 0x00})), " abort_transfer m:8195 d:0");
    EXPECT_FALSE(logger.serverSendsBlock(9));

    std::ostringstream hex;
    hex << std::hex;
    // The 255 written after the log line comes out as ff, so logging leaves the caller's std::hex
    // flag set; t:1 reads the same in either base.
    can_msg msg = frame(0x5C9, {0x30});
    logger.log_server_msg(msg, &hex);
    hex << 255;
    EXPECT_EQ(hex.str(), " download_seg response t:1ff") << "the stream's format is kept";
}

} // namespace
