#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_block_frame.h"
#include "liboxcan/stack/sdo_block_upload_server.h"
#include "liboxcan/stack/sdo_crc.h"
#include "support/sdo_block_test_support.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

constexpr unsigned long SERVER_ID = 0x5C5;
constexpr unsigned int MUX = 0x012000;

class SdoBlockUploadServerTest : public ::testing::Test {
protected:
    SdoBlockUploadServerTest()
    {
        std::iota(source, source + sizeof source, 1); // 01 .. 0A, CRC 0xC4C3
        access.dictionary.addObject(MUX, std::make_unique<CanRefObject>(source, sizeof source));
    }
    SdoTransferState receive(SdoBlockUploadServer& server, std::initializer_list<uint8_t> bytes)
    {
        can_msg msg = frame(0x645, bytes);
        return server.recvMessage(&msg);
    }
    SdoTransferState receive(SdoBlockUploadServer& server, can_msg msg) { return server.recvMessage(&msg); }
    // Ticks `count` times and returns the frames sent with the tick they went out on.
    std::vector<std::pair<unsigned int, std::string>> tick(SdoBlockUploadServer& server, unsigned int count)
    {
        std::vector<std::pair<unsigned int, std::string>> timeline;
        for (unsigned int t = 1; t <= count; ++t) {
            EXPECT_EQ(server.timeTick(), SDO_IN_PROGRESS);
            for (const std::string& text : access.takeTexts()) {
                timeline.emplace_back(t, text);
            }
        }
        return timeline;
    }
    // Initiated with block size `blockSize` and started; the frames so far are taken.
    void start(SdoBlockUploadServer& server, uint8_t blockSize = 64)
    {
        ASSERT_EQ(receive(server, {0xA4, 0x00, 0x20, 0x01, blockSize, 0x00}), SDO_IN_PROGRESS);
        ASSERT_EQ(receive(server, {0xA3}), SDO_IN_PROGRESS);
        access.sent.clear();
    }

    oxtest::RecordingAccess access;
    unsigned char source[10] = {};
    unsigned char channelBuffer[1024] = {};
};

using Timeline = std::vector<std::pair<unsigned int, std::string>>;

// Ten bytes: the size in the initiate response, two segments (the first 4 ms after the
// start, the second one pacing interval later), then on ackseq 2 the end frame with 4
// unused bytes and the CRC.
TEST_F(SdoBlockUploadServerTest, TenBytes)
{
    access.settings.busRate = CAN_BUS_RATE_50K;
    SdoBlockUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, {0xA4, 0x00, 0x20, 0x01, 0x40, 0x00}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: C6 00 20 01 0A 00 00 00"});
    ASSERT_EQ(receive(server, {0xA3}), SDO_IN_PROGRESS);
    EXPECT_TRUE(access.sent.empty());
    EXPECT_EQ(tick(server, 30), (Timeline{{4, "5C5: 01 01 02 03 04 05 06 07"}, {9, "5C5: 82 08 09 0A 00 00 00 00"}}));
    ASSERT_EQ(receive(server, {0xA2, 0x02, 0x40}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: D1 C3 C4 00 00 00 00 00"});
    EXPECT_EQ(receive(server, {0xA1}), SDO_FINISHED);
    EXPECT_TRUE(access.sent.empty());
}

// ackseq 1 of 2: the second segment goes again, as sequence 1 of the next block, 4 ms after
// the confirmation.
TEST_F(SdoBlockUploadServerTest, ResendsAfterAGap)
{
    access.settings.busRate = CAN_BUS_RATE_500K;
    SdoBlockUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    start(server);
    EXPECT_EQ(tick(server, 10).size(), 2u);
    ASSERT_EQ(receive(server, {0xA2, 0x01, 0x40}), SDO_IN_PROGRESS);
    EXPECT_EQ(tick(server, 10), (Timeline{{4, "5C5: 81 08 09 0A 00 00 00 00"}}));
    ASSERT_EQ(receive(server, {0xA2, 0x00, 0x40}), SDO_IN_PROGRESS); // lost again
    EXPECT_EQ(tick(server, 10), (Timeline{{4, "5C5: 81 08 09 0A 00 00 00 00"}}));
    ASSERT_EQ(receive(server, {0xA2, 0x01, 0x40}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: D1 C3 C4 00 00 00 00 00"});
    EXPECT_EQ(server.confirmedSegments(), 2u);
    EXPECT_EQ(receive(server, {0xA1}), SDO_FINISHED);
}

// The client's block size (byte 4 of its initiate, then byte 2 of each confirmation)
// bounds each block; 0 or more than 64 counts as 64.
TEST_F(SdoBlockUploadServerTest, BlockSizeOfTheClient)
{
    unsigned char big[100];
    std::iota(big, big + sizeof big, 0);
    access.dictionary.addObject(0x3000, std::make_unique<CanRefObject>(big, sizeof big));
    access.settings.busRate = CAN_BUS_RATE_500K;
    SdoBlockUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, SdoBlockFrame::uploadInitiate(0x645, 0x3000, 2)), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: C6 00 30 00 64 00 00 00"});
    ASSERT_EQ(receive(server, {0xA3}), SDO_IN_PROGRESS);
    EXPECT_EQ(tick(server, 20), (Timeline{{4, "5C5: 01 00 01 02 03 04 05 06"}, {5, "5C5: 02 07 08 09 0A 0B 0C 0D"}}));
    ASSERT_EQ(receive(server, {0xA2, 0x02, 0x03}), SDO_IN_PROGRESS);
    EXPECT_EQ(tick(server, 20).size(), 3u);
    ASSERT_EQ(receive(server, {0xA2, 0x03, 0x00}), SDO_IN_PROGRESS);
    EXPECT_EQ(server.clientBlockSize(), 64u);
    Timeline rest = tick(server, 20);
    ASSERT_EQ(rest.size(), 10u);
    EXPECT_EQ(rest.back().second, "5C5: 8A 62 63 00 00 00 00 00"); // 100 = 14 × 7 + 2
    ASSERT_EQ(receive(server, {0xA2, 0x0A, 0x40}), SDO_IN_PROGRESS);
    uint16_t crc = oxcan::sdoCrc16(big, sizeof big);
    can_msg end = SdoBlockFrame::end(SERVER_ID, 5, crc);
    EXPECT_EQ(access.takeTexts(), Texts{oxtest::frameText(end)});
}

TEST_F(SdoBlockUploadServerTest, RefusedAndUnexpectedFrames)
{
    SdoBlockUploadServer missing(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    EXPECT_EQ(receive(missing, {0xA4, 0x11, 0x47, 0x00, 0x40}), SDO_OBJECT_NOT_FOUND);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: 80 11 47 00 00 00 02 06"});

    // An object larger than the channel buffer reads nothing.
    SdoBlockUploadServer small(access, channelBuffer, 5, SERVER_ID, 0);
    EXPECT_EQ(receive(small, {0xA4, 0x00, 0x20, 0x01, 0x40}), SDO_OBJECT_NOT_FOUND);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: 80 00 20 01 00 00 02 06"});

    SdoBlockUploadServer early(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    EXPECT_EQ(receive(early, {0xA3}), SDO_WRONG_MESSAGE);

    SdoBlockUploadServer confirmBeforeStart(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(confirmBeforeStart, {0xA4, 0x00, 0x20, 0x01, 0x40}), SDO_IN_PROGRESS);
    EXPECT_EQ(receive(confirmBeforeStart, {0xA2, 0x00, 0x40}), SDO_WRONG_MESSAGE);

    // Confirming more segments than were sent is aborted: the client's data would have a hole.
    SdoBlockUploadServer ahead(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    start(ahead);
    tick(ahead, 4);
    EXPECT_EQ(receive(ahead, {0xA2, 0x02, 0x40}), SDO_SEQUENCE_ERROR);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: 80 00 20 01 03 00 04 05"});

    SdoBlockUploadServer aborted(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    start(aborted);
    EXPECT_EQ(receive(aborted, {0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}), SDO_ABORTED_BY_PEER);
    EXPECT_TRUE(tick(aborted, 0).empty());
}

// The server keeps waiting for a confirmation however long it takes.
TEST_F(SdoBlockUploadServerTest, NeverTimesOut)
{
    SdoBlockUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    start(server);
    EXPECT_EQ(tick(server, 100000).size(), 2u);
    ASSERT_EQ(receive(server, {0xA2, 0x02, 0x40}), SDO_IN_PROGRESS);
    EXPECT_EQ(tick(server, 100000).size(), 1u); // the end frame only, sent on the confirmation
}

} // namespace
