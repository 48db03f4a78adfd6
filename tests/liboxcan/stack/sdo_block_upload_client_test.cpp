/*
 * Feeds an SdoBlockUploadClient server frames by hand and checks the frames it sends (read back
 * from a RecordingAccess), the states it returns and the data it delivers. A transfer goes
 * sendInitialMessage, initiate response, segments in blocks of up to 64, then the end frame; the
 * fixture's start runs the first two steps. timeTick counts one millisecond per call for the
 * silence and timeout rules. Data goes either into a buffer the caller passes or, without one,
 * into memory the client allocates and hands over through getAndResetDynMemPointer, which the test
 * releases with std::free.
 */
#include "liboxcan/stack/sdo_block_frame.h"
#include "liboxcan/stack/sdo_block_upload_client.h"
#include "liboxcan/stack/sdo_crc.h"
#include "support/sdo_block_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

// The client sends on this id; replies arrive from 0x5C5.
constexpr unsigned long CLIENT_ID = 0x645;
constexpr unsigned int MUX = 0x012000;

class SdoBlockUploadClientTest : public ::testing::Test {
protected:
    SdoTransferState receive(SdoBlockUploadClient& client, std::initializer_list<uint8_t> bytes)
    {
        // Server frames in these tests always come from CAN id 0x5C5.
        can_msg msg = frame(0x5C5, bytes);
        return client.recvMessage(&msg);
    }
    SdoTransferState receive(SdoBlockUploadClient& client, can_msg msg) { return client.recvMessage(&msg); }
    void tick(SdoBlockUploadClient& client, unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i) {
            // Each tick must leave the transfer running; the message names the tick that did not.
            ASSERT_EQ(client.timeTick(), SDO_IN_PROGRESS) << "tick " << i;
        }
    }
    // Initiated and answered with a size of `size`; the frames so far are taken.
    void start(SdoBlockUploadClient& client, uint32_t size = 10)
    {
        ASSERT_EQ(client.sendInitialMessage(), SDO_IN_PROGRESS);
        ASSERT_EQ(receive(client, SdoBlockFrame::uploadInitiateResponse(0x5C5, MUX, size)), SDO_IN_PROGRESS);
        // Drops the initiate request and the reply to the response, so tests see only later
        // frames.
        access.sent.clear();
    }

    oxtest::RecordingAccess access;
};

// Ten bytes into the client's own memory: segments 1 and 0x82 are confirmed with ackseq 2,
// the end frame with n = 4 is answered and its CRC checked.
TEST_F(SdoBlockUploadClientTest, TenBytes)
{
    SdoBlockUploadClient client(access, nullptr, 0, CLIENT_ID, MUX);
    std::vector<std::pair<unsigned int, unsigned int>> progress;
    // Records each progress report as done and total.
    client.setUserCallbackInfo([&](unsigned int done, unsigned int total) { progress.emplace_back(done, total); });
    ASSERT_EQ(client.sendInitialMessage(), SDO_IN_PROGRESS);
    // 0x40 asks for blocks of 64 segments.
    EXPECT_EQ(access.takeTexts(), Texts{"645: A4 00 20 01 40 00 00 00"});
    // 0x0A announces 10 bytes.
    ASSERT_EQ(receive(client, {0xC6, 0x00, 0x20, 0x01, 0x0A}), SDO_IN_PROGRESS);
    // The client answers the initiate response with A3 before any segment comes.
    EXPECT_EQ(access.takeTexts(), Texts{"645: A3 00 00 00 00 00 00 00"});
    // The test expects 14 for 10 announced bytes, the room of two 7-byte segments.
    EXPECT_EQ(client.announcedSize(), 14u);
    ASSERT_EQ(receive(client, {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}), SDO_IN_PROGRESS);
    EXPECT_TRUE(access.sent.empty());
    // 0x82 is sequence 2 marked last; it carries only three data bytes.
    ASSERT_EQ(receive(client, {0x82, 0x08, 0x09, 0x0A}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"645: A2 02 40 00 00 00 00 00"});
    // Progress is reported once, at the block's confirmation, with 10 of 10 bytes.
    EXPECT_EQ(progress, (std::vector<std::pair<unsigned int, unsigned int>>{{10, 10}}));
    // 0xD1 = 0xC1 + 4 × 4: n = 4, the unused bytes of 14 minus 10; C3 C4 is the CRC, low byte
    // first.
    EXPECT_EQ(receive(client, {0xD1, 0xC3, 0xC4}), SDO_FINISHED);
    EXPECT_EQ(access.takeTexts(), Texts{"645: A1 00 00 00 00 00 00 00"});
    EXPECT_EQ(client.getByteCount(), 10u);
    unsigned char* data = client.getAndResetDynMemPointer();
    ASSERT_NE(data, nullptr);
    const unsigned char expected[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(std::memcmp(data, expected, 10), 0);
    std::free(data);
}

// A block that stays silent is re-confirmed once after 1000 ms (the server resends from
// there); the next 1000 ms of silence end the transfer without an abort.
TEST_F(SdoBlockUploadClientTest, OneReconfirmationThenTimeout)
{
    SdoBlockUploadClient client(access, nullptr, 0, CLIENT_ID, MUX);
    start(client);
    // 999 ticks of silence are still inside the 1000 ms.
    tick(client, 999);
    EXPECT_TRUE(access.sent.empty());
    tick(client, 1);
    // Ackseq 0: nothing of the block has come.
    EXPECT_EQ(access.takeTexts(), Texts{"645: A2 00 40 00 00 00 00 00"});
    EXPECT_TRUE(client.retryUsed());
    tick(client, 999);
    // The 1000th tick of the second wait times out.
    EXPECT_EQ(client.timeTick(), SDO_TIMEOUT);
    // The timeout sends no abort.
    EXPECT_TRUE(access.sent.empty());
}

// A re-confirmation that acknowledges a segment gives the retry back.
TEST_F(SdoBlockUploadClientTest, ProgressRenewsTheRetry)
{
    SdoBlockUploadClient client(access, nullptr, 0, CLIENT_ID, MUX);
    start(client, 20);
    ASSERT_EQ(receive(client, {0x01, 1, 2, 3, 4, 5, 6, 7}), SDO_IN_PROGRESS);
    // 0x83 is sequence 3, marked last, with the six bytes 15 to 20; sequence 2 is missing.
    ASSERT_EQ(receive(client, {0x83, 15, 16, 17, 18, 19, 20}), SDO_IN_PROGRESS); // segment 2 lost
    EXPECT_TRUE(access.sent.empty()); // not all up to the last one: no confirmation yet
    tick(client, 1000);
    // This re-confirmation acknowledges segment 1, so the retry is not counted as used.
    EXPECT_EQ(access.takeTexts(), Texts{"645: A2 01 40 00 00 00 00 00"});
    EXPECT_FALSE(client.retryUsed());
    tick(client, 1000);
    // The block after it stays empty, so ackseq is 0; the transfer goes on.
    EXPECT_EQ(access.takeTexts(), Texts{"645: A2 00 40 00 00 00 00 00"});
    // The server resends bytes 8 to 20 as a new block of two segments.
    ASSERT_EQ(receive(client, {0x01, 8, 9, 10, 11, 12, 13, 14}), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(client, {0x82, 15, 16, 17, 18, 19, 20}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"645: A2 02 40 00 00 00 00 00"});
    // Counts over the whole transfer: one plus two.
    EXPECT_EQ(client.completedSegments(), 3u);
    std::vector<uint8_t> expected(20);
    for (unsigned int i = 0; i < 20; ++i) {
        expected[i] = static_cast<uint8_t>(i + 1);
    }
    uint16_t crc = oxcan::sdoCrc16(expected.data(), expected.size());
    // n = 1: three segments hold 21 bytes, one more than the data.
    EXPECT_EQ(receive(client, SdoBlockFrame::end(0x5C5, 1, crc)), SDO_FINISHED);
    unsigned char* data = client.getAndResetDynMemPointer();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 20), expected);
    std::free(data);
}

// Data that exactly fills a fixed buffer arrives whole (the last segment's padding is not
// stored); data one byte larger is refused at the initiate response.
TEST_F(SdoBlockUploadClientTest, FixedBufferOfExactlyTheDataSize)
{
    unsigned char buffer[10] = {};
    SdoBlockUploadClient client(access, buffer, sizeof buffer, CLIENT_ID, MUX);
    start(client, 10);
    ASSERT_EQ(receive(client, {0x01, 1, 2, 3, 4, 5, 6, 7}), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(client, {0x82, 8, 9, 10}), SDO_IN_PROGRESS);
    access.sent.clear();
    EXPECT_EQ(receive(client, {0xD1, 0xC3, 0xC4}), SDO_FINISHED);
    const unsigned char expected[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(std::memcmp(buffer, expected, 10), 0);
    // With a caller's buffer the client allocates nothing.
    EXPECT_EQ(client.getAndResetDynMemPointer(), nullptr);

    unsigned char small[9] = {};
    SdoBlockUploadClient tooSmall(access, small, sizeof small, CLIENT_ID, MUX);
    tooSmall.sendInitialMessage();
    access.sent.clear();
    // Ten announced bytes do not fit into nine; abort code 0x05040005.
    EXPECT_EQ(receive(tooSmall, SdoBlockFrame::uploadInitiateResponse(0x5C5, MUX, 10)), SDO_BUFFER_TOO_SMALL);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 00 20 01 05 00 04 05"});

    // A server that sends more than it announced runs into the buffer's end.
    SdoBlockUploadClient overrun(access, buffer, sizeof buffer, CLIENT_ID, MUX);
    start(overrun, 10);
    ASSERT_EQ(receive(overrun, {0x01, 1, 2, 3, 4, 5, 6, 7}), SDO_IN_PROGRESS);
    // Segment 2 is not marked last, so its 7 bytes bring the total to 14, past the 10-byte buffer.
    EXPECT_EQ(receive(overrun, {0x02, 8, 9, 10, 11, 12, 13, 14}), SDO_BUFFER_TOO_SMALL);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 00 20 01 05 00 04 05"});
}

// Without a size the client starts at the default size and doubles its memory.
TEST_F(SdoBlockUploadClientTest, UnknownSizeGrowsTheMemory)
{
    std::vector<uint8_t> source = oxtest::blockTestData(50000);
    SdoBlockUploadClient client(access, nullptr, 0, CLIENT_ID, MUX);
    ASSERT_EQ(client.sendInitialMessage(), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(client, {0xC4, 0x00, 0x20, 0x01}), SDO_IN_PROGRESS); // s clear
    EXPECT_EQ(client.announcedSize(), 0u);
    access.sent.clear();
    // 7143 segments: 7142 × 7 = 49994, plus one for the last 6 bytes.
    unsigned int segments = SdoBlockFrame::segmentCount(50000);
    for (unsigned int index = 0; index < segments; ++index) {
        // Sequences restart at 1 after every 64 segments.
        unsigned int sequence = index % 64 + 1;
        ASSERT_EQ(receive(client, SdoBlockFrame::segment(0x5C5, sequence, source.data(), 50000, index).msg),
            SDO_IN_PROGRESS);
    }
    // One confirmation per block, the last partial block included: 112 for 7143 segments.
    EXPECT_EQ(access.sent.size(), (segments + 63) / 64);
    // n = 7143 × 7 - 50000 = 1.
    EXPECT_EQ(receive(client, SdoBlockFrame::end(0x5C5, segments * 7 - 50000, oxcan::sdoCrc16(source.data(), 50000))),
        SDO_FINISHED);
    EXPECT_EQ(client.getByteCount(), 50000u);
    unsigned char* data = client.getAndResetDynMemPointer();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 50000), source);
    std::free(data);
}

// The end response goes out in any case; a CRC that does not match the data ends the
// transfer with SDO_CRC_ERROR.
TEST_F(SdoBlockUploadClientTest, CrcMismatch)
{
    SdoBlockUploadClient client(access, nullptr, 0, CLIENT_ID, MUX);
    start(client);
    ASSERT_EQ(receive(client, {0x01, 1, 2, 3, 4, 5, 6, 7}), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(client, {0x82, 8, 9, 10}), SDO_IN_PROGRESS);
    access.sent.clear();
    // C5 instead of the C4 that TenBytes shows to be correct.
    EXPECT_EQ(receive(client, {0xD1, 0xC3, 0xC5}), SDO_CRC_ERROR);
    EXPECT_EQ(access.takeTexts(), Texts{"645: A1 00 00 00 00 00 00 00"});
}

TEST_F(SdoBlockUploadClientTest, RefusedRequestsAndFrames)
{
    unsigned char buffer[4];
    // A CAN id of 0, a multiplexer of 0, or a buffer of size 0 is refused before anything is sent.
    EXPECT_EQ(SdoBlockUploadClient(access, nullptr, 0, 0, MUX).sendInitialMessage(), SDO_REQUEST_INVALID);
    EXPECT_EQ(SdoBlockUploadClient(access, nullptr, 0, CLIENT_ID, 0).sendInitialMessage(), SDO_REQUEST_INVALID);
    EXPECT_EQ(SdoBlockUploadClient(access, buffer, 0, CLIENT_ID, MUX).sendInitialMessage(), SDO_REQUEST_INVALID);
    EXPECT_TRUE(access.sent.empty());

    struct Case {
        const char* name;
        bool started;
        can_msg msg;
        SdoTransferState state;
        std::string answer;
    };
    // Aborts read low byte first: 0x08000000 for the wrong object and for frames that come before
    // the data, 0x05040003 for a bad sequence, and 0x05040005 for memory. The aborts carry the
    // client's own multiplexer, also for MUX + 1. The open-block end frame fails as a sequence,
    // since 0xD1 without bit 7 is 0x51 = 81, above 64.
    const Case cases[] = {
        {"other object", false, SdoBlockFrame::uploadInitiateResponse(0x5C5, MUX + 1, 10), SDO_MULTIPLEXER_MISMATCH,
            "645: 80 00 20 01 00 00 00 08"},
        {"segmented answer", false, frame(0x5C5, {0x41, 0x00, 0x20, 0x01, 10}), SDO_WRONG_MESSAGE,
            "645: 80 00 20 01 00 00 00 08"},
        {"end before the data", false, frame(0x5C5, {0xC5}), SDO_WRONG_MESSAGE, "645: 80 00 20 01 00 00 00 08"},
        {"sequence 65", true, frame(0x5C5, {0x41, 1, 2, 3, 4, 5, 6, 7}), SDO_SEQUENCE_ERROR,
            "645: 80 00 20 01 03 00 04 05"},
        {"sequence 0", true, frame(0x5C5, {0x00, 1, 2, 3, 4, 5, 6, 7}), SDO_SEQUENCE_ERROR,
            "645: 80 00 20 01 03 00 04 05"},
        {"end frame in an open block", true, frame(0x5C5, {0xD1, 0xC3, 0xC4}), SDO_SEQUENCE_ERROR,
            "645: 80 00 20 01 03 00 04 05"},
        {"more than the memory limit", false, SdoBlockFrame::uploadInitiateResponse(0x5C5, MUX, 0x1500000),
            SDO_NO_MEMORY, "645: 80 00 20 01 05 00 04 05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdoBlockUploadClient client(access, nullptr, 0, CLIENT_ID, MUX);
        // Started cases expect a segment; the others still expect the initiate response.
        if (c.started) {
            start(client);
        } else {
            client.sendInitialMessage();
            access.sent.clear();
        }
        EXPECT_EQ(receive(client, c.msg), c.state);
        EXPECT_EQ(access.takeTexts(), Texts{c.answer});
    }

    // The server has 3000 ms for its initiate response.
    SdoBlockUploadClient slow(access, nullptr, 0, CLIENT_ID, MUX);
    slow.sendInitialMessage();
    access.sent.clear();
    tick(slow, 2999);
    // Tick 3000 times out, again without an abort.
    EXPECT_EQ(slow.timeTick(), SDO_TIMEOUT);
    EXPECT_TRUE(access.sent.empty());
}

} // namespace
