#include "liboxcan/stack/sdo_block_download_client.h"
#include "support/sdo_block_test_support.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

constexpr unsigned long CLIENT_ID = 0x645;
constexpr unsigned int MUX = 0x012000; // index 0x2000, subindex 1

class SdoBlockDownloadClientTest : public ::testing::Test {
protected:
    SdoBlockDownloadClientTest() { std::iota(data.begin(), data.end(), 1); } // 01 .. 14

    SdoTransferState receive(SdoBlockDownloadClient& client, std::initializer_list<uint8_t> bytes)
    {
        can_msg msg = frame(0x5C5, bytes);
        return client.recvMessage(&msg);
    }
    SdoTransferState receive(SdoBlockDownloadClient& client, const std::vector<uint8_t>& bytes)
    {
        can_msg msg = frame(0x5C5, {});
        for (size_t i = 0; i < bytes.size(); ++i) {
            msg.setByte(static_cast<unsigned int>(i), bytes[i]);
        }
        return client.recvMessage(&msg);
    }
    // Ticks `count` times; every tick must leave the transfer running.
    void tick(SdoBlockDownloadClient& client, unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i) {
            ASSERT_EQ(client.timeTick(), SDO_IN_PROGRESS) << "tick " << i;
        }
    }
    // Started and answered with block size `blockSize`; the initiate frame is taken.
    void start(SdoBlockDownloadClient& client, uint8_t blockSize = 64)
    {
        ASSERT_EQ(client.sendInitialMessage(), SDO_IN_PROGRESS);
        access.sent.clear();
        ASSERT_EQ(receive(client, {0xA4, 0x00, 0x20, 0x01, blockSize}), SDO_IN_PROGRESS);
    }

    oxtest::RecordingAccess access;
    std::vector<uint8_t> data = std::vector<uint8_t>(20);
};

// Twenty bytes at 50 kbit/s: three segments 5 ms apart, the first 1 ms after the
// response, then the end frame with one unused byte and the CRC once all is confirmed.
TEST_F(SdoBlockDownloadClientTest, TwentyBytesAtFiftyKilobit)
{
    access.settings.busRate = CAN_BUS_RATE_50K;
    SdoBlockDownloadClient client(access, data.data(), 20, CLIENT_ID, MUX);
    std::vector<std::pair<unsigned int, unsigned int>> progress;
    client.setUserCallbackInfo([&](unsigned int done, unsigned int total) { progress.emplace_back(done, total); });
    ASSERT_EQ(client.sendInitialMessage(), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"645: C6 00 20 01 14 00 00 00"});
    ASSERT_EQ(receive(client, {0xA4, 0x00, 0x20, 0x01, 0x40}), SDO_IN_PROGRESS);
    EXPECT_TRUE(access.sent.empty());

    std::vector<std::pair<unsigned int, std::string>> timeline;
    for (unsigned int t = 1; t <= 30; ++t) {
        ASSERT_EQ(client.timeTick(), SDO_IN_PROGRESS);
        for (const std::string& text : access.takeTexts()) {
            timeline.emplace_back(t, text);
        }
    }
    std::vector<std::pair<unsigned int, std::string>> expected = {
        {1, "645: 01 01 02 03 04 05 06 07"},
        {6, "645: 02 08 09 0A 0B 0C 0D 0E"},
        {11, "645: 83 0F 10 11 12 13 14 00"},
    };
    EXPECT_EQ(timeline, expected);
    EXPECT_EQ(client.state(), SdoBlockDownloadClient::State::AwaitConfirmation);

    ASSERT_EQ(receive(client, {0xA2, 0x03, 0x40}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"645: C5 F4 70 00 00 00 00 00"});
    EXPECT_EQ(progress, (std::vector<std::pair<unsigned int, unsigned int>>{{20, 20}}));
    EXPECT_EQ(receive(client, {0xA1}), SDO_FINISHED);
    EXPECT_TRUE(access.sent.empty());
    EXPECT_EQ(client.getByteCount(), 20u);
}

// The server missed segment 2 of 3 and confirms 1: segments 2 and 3 go again as sequence
// numbers 1 and 2 of the next block.
TEST_F(SdoBlockDownloadClientTest, ResendsFromTheFirstUnconfirmedSegment)
{
    SdoBlockDownloadClient client(access, data.data(), 20, CLIENT_ID, MUX);
    start(client);
    tick(client, 11);
    EXPECT_EQ(access.sent.size(), 3u);
    access.sent.clear();
    ASSERT_EQ(receive(client, {0xA2, 0x01, 0x40}), SDO_IN_PROGRESS);
    EXPECT_TRUE(access.sent.empty());
    tick(client, 6);
    EXPECT_EQ(access.takeTexts(), (Texts{"645: 01 08 09 0A 0B 0C 0D 0E", "645: 82 0F 10 11 12 13 14 00"}));
    ASSERT_EQ(receive(client, {0xA2, 0x02, 0x40}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"645: C5 F4 70 00 00 00 00 00"});
    EXPECT_EQ(receive(client, {0xA1}), SDO_FINISHED);
}

// A server that has heard nothing for a while confirms in the middle of a block; the
// client goes back to the first segment it lacks at once.
TEST_F(SdoBlockDownloadClientTest, ConfirmationInTheMiddleOfABlock)
{
    SdoBlockDownloadClient client(access, data.data(), 20, CLIENT_ID, MUX);
    start(client);
    tick(client, 6); // segments 1 and 2
    access.sent.clear();
    ASSERT_EQ(receive(client, {0xA2, 0x00, 0x40}), SDO_IN_PROGRESS);
    tick(client, 1);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 01 01 02 03 04 05 06 07"});
}

TEST_F(SdoBlockDownloadClientTest, BlockSizeOfTheServer)
{
    std::vector<uint8_t> big(100);
    std::iota(big.begin(), big.end(), 0);
    SdoBlockDownloadClient client(access, big.data(), 100, CLIENT_ID, MUX);
    start(client, 2);
    tick(client, 50);
    EXPECT_EQ(access.takeTexts(), (Texts{"645: 01 00 01 02 03 04 05 06", "645: 02 07 08 09 0A 0B 0C 0D"}));
    // Block size 0 and above 64 count as 64; the new size holds from the next block on.
    ASSERT_EQ(receive(client, {0xA2, 0x02, 0x00}), SDO_IN_PROGRESS);
    EXPECT_EQ(client.blockSize(), 64u);
    ASSERT_EQ(receive(client, {0xA2, 0x00, 0x41}), SDO_IN_PROGRESS);
    EXPECT_EQ(client.blockSize(), 64u);
    ASSERT_EQ(receive(client, {0xA2, 0x00, 0x03}), SDO_IN_PROGRESS);
    tick(client, 50);
    EXPECT_EQ(access.takeTexts().size(), 3u);
    EXPECT_EQ(client.state(), SdoBlockDownloadClient::State::AwaitConfirmation);
}

// Ticks between two segments at each bus rate; anything that is not a rate paces as 5 kbit/s.
TEST_F(SdoBlockDownloadClientTest, PacingFollowsTheBusRate)
{
    const std::pair<uint32_t, unsigned int> cases[] = {
        {CAN_BUS_RATE_5K, 44}, {CAN_BUS_RATE_10K, 22}, {CAN_BUS_RATE_20K, 11}, {CAN_BUS_RATE_50K, 5},
        {CAN_BUS_RATE_125K, 3}, {CAN_BUS_RATE_250K, 2}, {CAN_BUS_RATE_500K, 1}, {99, 44},
    };
    for (auto [rate, pause] : cases) {
        SCOPED_TRACE(rate);
        access.settings.busRate = static_cast<CanBusRate>(rate);
        SdoBlockDownloadClient client(access, data.data(), 20, CLIENT_ID, MUX);
        start(client);
        tick(client, 1);
        EXPECT_EQ(access.sent.size(), 1u);
        tick(client, pause - 1);
        EXPECT_EQ(access.sent.size(), 1u);
        tick(client, 1);
        EXPECT_EQ(access.sent.size(), 2u);
        access.sent.clear();
    }
}

TEST_F(SdoBlockDownloadClientTest, TimeOutsSendNoAbort)
{
    // No initiate response within 1000 ms.
    SdoBlockDownloadClient silent(access, data.data(), 20, CLIENT_ID, MUX);
    silent.sendInitialMessage();
    access.sent.clear();
    tick(silent, 999);
    EXPECT_EQ(silent.timeTick(), SDO_TIMEOUT);
    EXPECT_TRUE(access.sent.empty());

    // No confirmation within 1000 ms of the last segment.
    SdoBlockDownloadClient unconfirmed(access, data.data(), 20, CLIENT_ID, MUX);
    start(unconfirmed);
    tick(unconfirmed, 11 + 999);
    access.sent.clear();
    EXPECT_EQ(unconfirmed.timeTick(), SDO_TIMEOUT);
    EXPECT_TRUE(access.sent.empty());

    // After the end frame the server has 6000 ms to answer.
    SdoBlockDownloadClient unanswered(access, data.data(), 20, CLIENT_ID, MUX);
    start(unanswered);
    tick(unanswered, 11);
    ASSERT_EQ(receive(unanswered, {0xA2, 0x03, 0x40}), SDO_IN_PROGRESS);
    access.sent.clear();
    tick(unanswered, 5999);
    EXPECT_EQ(unanswered.timeTick(), SDO_TIMEOUT);
    EXPECT_TRUE(access.sent.empty());
}

// Frames that have no place in the transfer end it; the server is told with an abort so
// that its channel does not stay in the middle of a block.
TEST_F(SdoBlockDownloadClientTest, UnexpectedFrames)
{
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> before;
        std::vector<uint8_t> frame;
        SdoTransferState state;
        std::string abort;
    };
    const Case cases[] = {
        {"other object", {}, {0xA4, 0x01, 0x20, 0x01, 0x40}, SDO_MULTIPLEXER_MISMATCH, "645: 80 00 20 01 00 00 00 08"},
        {"segmented response", {}, {0x60, 0x00, 0x20, 0x01}, SDO_WRONG_MESSAGE, "645: 80 00 20 01 00 00 00 08"},
        {"confirmation first", {}, {0xA2, 0x00, 0x40}, SDO_WRONG_MESSAGE, "645: 80 00 20 01 00 00 00 08"},
        {"early end response", {{0xA4, 0x00, 0x20, 0x01, 0x40}}, {0xA1}, SDO_WRONG_MESSAGE,
            "645: 80 00 20 01 00 00 00 08"},
        {"second initiate response", {{0xA4, 0x00, 0x20, 0x01, 0x40}}, {0xA4, 0x00, 0x20, 0x01, 0x40},
            SDO_WRONG_MESSAGE, "645: 80 00 20 01 00 00 00 08"},
        {"subcommand 3", {{0xA4, 0x00, 0x20, 0x01, 0x40}}, {0xA3}, SDO_WRONG_MESSAGE,
            "645: 80 00 20 01 00 00 00 08"},
        // Confirms a segment that has not been sent yet.
        {"ackseq ahead", {{0xA4, 0x00, 0x20, 0x01, 0x40}}, {0xA2, 0x01, 0x40}, SDO_SEQUENCE_ERROR,
            "645: 80 00 20 01 03 00 04 05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdoBlockDownloadClient client(access, data.data(), 20, CLIENT_ID, MUX);
        client.sendInitialMessage();
        for (const std::vector<uint8_t>& bytes : c.before) {
            ASSERT_EQ(receive(client, bytes), SDO_IN_PROGRESS);
        }
        access.sent.clear();
        EXPECT_EQ(receive(client, c.frame), c.state);
        EXPECT_EQ(access.takeTexts(), Texts{c.abort});
    }
    // An abort from the server ends the transfer without an answer.
    SdoBlockDownloadClient client(access, data.data(), 20, CLIENT_ID, MUX);
    start(client);
    access.sent.clear();
    EXPECT_EQ(receive(client, {0x80, 0x00, 0x20, 0x01, 0x03, 0x00, 0x04, 0x05}), SDO_ABORTED_BY_PEER);
    EXPECT_TRUE(access.sent.empty());
}

TEST_F(SdoBlockDownloadClientTest, SizesAroundSegmentsAndBlocks)
{
    struct Case {
        unsigned int size;
        unsigned int segments;
        uint8_t lastCommand; // byte 0 of the last segment of the first block
        uint8_t endCommand;
    };
    const Case cases[] = {
        {0, 1, 0x81, 0xDD},       // one empty segment, 7 unused
        {1, 1, 0x81, 0xD9},       // 6 unused
        {7, 1, 0x81, 0xC1},
        {8, 2, 0x82, 0xD9},
        {63 * 7, 63, 0xBF, 0xC1},
        {64 * 7, 64, 0xC0, 0xC1}, // the 64th segment is the last: 0x80 + 64
        {64 * 7 + 1, 64, 0x40, 0xD9}, // the block ends before the data
    };
    std::vector<uint8_t> source = oxtest::blockTestData(64 * 7 + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        access.settings.busRate = CAN_BUS_RATE_500K;
        SdoBlockDownloadClient client(access, source.data(), c.size, CLIENT_ID, MUX);
        start(client);
        tick(client, 200);
        ASSERT_EQ(access.sent.size(), c.segments);
        EXPECT_EQ(access.sent.back().byte(0), c.lastCommand);
        access.sent.clear();
        ASSERT_EQ(receive(client, {0xA2, static_cast<uint8_t>(c.segments), 0x40}), SDO_IN_PROGRESS);
        if (c.size == 64 * 7 + 1) {
            tick(client, 1);
            ASSERT_EQ(access.sent.size(), 1u);
            EXPECT_EQ(access.sent.back().byte(0), 0x81);
            EXPECT_EQ(access.sent.back().byte(1), source[64 * 7]);
            access.sent.clear();
            ASSERT_EQ(receive(client, {0xA2, 0x01, 0x40}), SDO_IN_PROGRESS);
        }
        ASSERT_EQ(access.sent.size(), 1u);
        EXPECT_EQ(access.sent[0].byte(0), c.endCommand);
        uint16_t crc = client.crc();
        EXPECT_EQ(access.sent[0].byte(1), crc & 0xFF);
        EXPECT_EQ(access.sent[0].byte(2), crc >> 8);
        access.sent.clear();
    }
}

} // namespace
