/*
 * Tests the segmented download client, whose stream is the data followed by its CRC-16, low byte
 * first. The initiate frame announces the size with the two CRC bytes included. Each later frame
 * from the server either lets the client send its next segment, finishes the transfer, or ends it
 * with an abort. RecordingAccess records the frames sent, and takeTexts returns them as text and
 * empties the record. The tests also cover the tick-driven timeout, which any received frame
 * restarts, and the progress callback.
 */
#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_download_client.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

// Frames from the client go out on 0x645, while the replies the tests build use 0x5C5. MUX 0x123E2
// appears in the frames as E2 23 01: index 0x23E2 in little-endian order, then subindex 1.
constexpr unsigned long CLIENT_ID = 0x645;
constexpr unsigned int MUX = 0x123E2;

class SdoDownloadClientTest : public ::testing::Test {
protected:
    oxtest::RecordingAccess access;
    SdoTransferState receive(SdoDownloadClient& client, std::initializer_list<uint8_t> bytes)
    {
        can_msg msg = frame(0x5C5, bytes);
        return client.recvMessage(&msg);
    }
};

TEST_F(SdoDownloadClientTest, FiveBytesFitOneSegmentWithTheCrc)
{
    unsigned char data[5] = {'h', 'e', 'l', 'l', 'o'};
    SdoDownloadClient client(access, data, 5, CLIENT_ID, MUX);
    uint16_t crc = oxcan::sdoCrc16(data, 5);
    ASSERT_EQ(client.sendInitialMessage(), SDO_IN_PROGRESS);
    // 0x21 announces a size, and 7 is the 5 data bytes plus the two CRC bytes.
    EXPECT_EQ(access.takeTexts(), Texts{"645: 21 E2 23 01 07 00 00 00"});

    ASSERT_EQ(receive(client, {0x60, 0xE2, 0x23, 0x01}), SDO_IN_PROGRESS);
    ASSERT_EQ(access.sent.size(), 1u);
    can_msg segment = access.sent[0];
    // 0x01 means toggle 0, no unused bytes and last; the 5 data bytes and the 2 CRC bytes fill
    // exactly the 7 payload bytes.
    EXPECT_EQ(segment.byte(0), 0x01);
    for (unsigned int i = 0; i < 5; ++i) {
        EXPECT_EQ(segment.byte(1 + i), data[i]);
    }
    EXPECT_EQ(segment.byte(6), crc & 0xFF);
    EXPECT_EQ(segment.byte(7), crc >> 8);
    access.sent.clear();

    EXPECT_EQ(receive(client, {0x20}), SDO_FINISHED);
    EXPECT_TRUE(access.sent.empty());
    EXPECT_EQ(client.getByteCount(), 5u);
}

TEST_F(SdoDownloadClientTest, SixBytesNeedASecondSegmentForTheCrcHighByte)
{
    unsigned char data[6] = {1, 2, 3, 4, 5, 6};
    uint16_t crc = oxcan::sdoCrc16(data, 6);
    SdoDownloadClient client(access, data, 6, CLIENT_ID, MUX);
    client.sendInitialMessage();
    // Six data bytes plus the CRC give a size of 8, one byte more than a single segment carries.
    EXPECT_EQ(access.takeTexts(), Texts{"645: 21 E2 23 01 08 00 00 00"});
    receive(client, {0x60});
    ASSERT_EQ(access.sent.size(), 1u);
    // The first segment has toggle 0 and is not the last; it carries the six data bytes, with the
    // CRC low byte in byte 7.
    EXPECT_EQ(oxtest::frameText(access.sent[0]).substr(0, 23), "645: 00 01 02 03 04 05 ");
    EXPECT_EQ(access.sent[0].byte(7), crc & 0xFF);
    access.sent.clear();

    // The response with toggle 0 acknowledges the first segment, and the client then sends the
    // remaining CRC byte.
    ASSERT_EQ(receive(client, {0x20}), SDO_IN_PROGRESS);
    ASSERT_EQ(access.sent.size(), 1u);
    EXPECT_EQ(access.sent[0].byte(0), 0x1D); // toggle 1, 6 unused, last
    EXPECT_EQ(access.sent[0].byte(1), crc >> 8);
    access.sent.clear();
    EXPECT_EQ(receive(client, {0x30}), SDO_FINISHED);
}

TEST_F(SdoDownloadClientTest, CrcOfAbcIsSentLowByteFirst)
{
    unsigned char data[3] = {'a', 'b', 'c'};
    SdoDownloadClient client(access, data, 3, CLIENT_ID, MUX);
    // The CRC of "abc" is 0x9738, so the segment carries 38 then 97. 0x05 means 2 unused bytes (2
    // << 1) and the last-segment bit.
    EXPECT_EQ(client.crc(), 0x9738);
    client.sendInitialMessage();
    receive(client, {0x60});
    EXPECT_EQ(access.takeTexts().back(), "645: 05 61 62 63 38 97 00 00");
}

TEST_F(SdoDownloadClientTest, WrongResponsesEndTheTransfer)
{
    unsigned char data[20] = {};
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> afterFirstSegment;
        SdoTransferState state;
        Texts sent;
    };
    // A toggle error sends an abort that echoes the multiplexer. A repeated initiate response and
    // an abort from the server end the transfer without sending anything.
    const Case cases[] = {
        {"toggle 1 instead of 0", {0x30}, SDO_TOGGLE_ERROR, {"645: 80 E2 23 01 00 00 03 05"}},
        {"initiate response again", {0x60}, SDO_WRONG_MESSAGE, {}},
        {"abort from the server", {0x80, 0xE2, 0x23, 0x01, 0, 0, 2, 6}, SDO_ABORTED_BY_PEER, {}},
    };
    for (const Case& c : cases) {
        SdoDownloadClient client(access, data, sizeof data, CLIENT_ID, MUX);
        client.sendInitialMessage();
        receive(client, {0x60});
        access.sent.clear();
        EXPECT_EQ(receive(client, c.afterFirstSegment), c.state) << c.what;
        EXPECT_EQ(access.takeTexts(), c.sent) << c.what;
    }
    // Before the initiate response arrives, a segment response is not accepted.
    SdoDownloadClient client(access, data, sizeof data, CLIENT_ID, MUX);
    client.sendInitialMessage();
    access.sent.clear();
    EXPECT_EQ(receive(client, {0x20}), SDO_WRONG_MESSAGE) << "segment response before the initiate response";
}

TEST_F(SdoDownloadClientTest, TimesOutAfterThousandTicksWithoutAnswer)
{
    unsigned char data[20] = {};
    SdoDownloadClient client(access, data, sizeof data, CLIENT_ID, MUX);
    client.sendInitialMessage();
    receive(client, {0x60});
    access.sent.clear();
    // A thousand silent ticks keep the transfer running and send nothing; the next tick times it
    // out and sends an abort.
    for (int tick = 0; tick < 1000; ++tick) {
        ASSERT_EQ(client.timeTick(), SDO_IN_PROGRESS) << tick;
    }
    EXPECT_TRUE(access.sent.empty());
    EXPECT_EQ(client.timeTick(), SDO_TIMEOUT);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 E2 23 01 00 00 04 05"});
}

TEST_F(SdoDownloadClientTest, EveryFrameRestartsTheTimeout)
{
    unsigned char data[20] = {};
    SdoDownloadClient client(access, data, sizeof data, CLIENT_ID, MUX);
    client.sendInitialMessage();
    // After 900 ticks, the received initiate response restarts the count, so another 1000 ticks
    // still do not time out.
    for (int tick = 0; tick < 900; ++tick) {
        client.timeTick();
    }
    receive(client, {0x60});
    for (int tick = 0; tick < 1000; ++tick) {
        ASSERT_EQ(client.timeTick(), SDO_IN_PROGRESS) << tick;
    }
}

TEST_F(SdoDownloadClientTest, ProgressIsReportedEveryFiftySegments)
{
    // 1400 data bytes plus 2 CRC bytes make 1402: 200 full segments and one of 2 bytes, 201 in
    // all. Reports come 50 segments apart, which is 50 × 7 = 350 bytes.
    std::vector<unsigned char> data(7 * 200);
    std::vector<std::pair<unsigned int, unsigned int>> reports;
    SdoDownloadClient client(access, data.data(), static_cast<unsigned int>(data.size()), CLIENT_ID, MUX);
    client.setUserCallbackInfo([&](unsigned int done, unsigned int total) { reports.emplace_back(done, total); });
    client.sendInitialMessage();
    SdoTransferState state = receive(client, {0x60});
    bool toggle = false;
    // Each segment is acknowledged with alternating toggles, 0x20 then 0x30, until the client
    // reports the transfer has ended.
    while (state == SDO_IN_PROGRESS) {
        state = receive(client, {static_cast<uint8_t>(toggle ? 0x30 : 0x20)});
        toggle = !toggle;
    }
    EXPECT_EQ(state, SDO_FINISHED);
    // 201 segments: four reports, whatever other download clients of the process sent before.
    ASSERT_EQ(reports.size(), 4u);
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].first - reports[i - 1].first, 350u);
        EXPECT_EQ(reports[i].second, 1402u);
    }
}

} // namespace
