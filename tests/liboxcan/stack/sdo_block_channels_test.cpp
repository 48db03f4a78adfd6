// The block transfers as the channels run them on the interface: frames from and to the
// bus through TestCanInterface, time through its millisecond tick.
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_services.h"
#include "support/can_test_interface.h"
#include "support/log_capture.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;
using Timeline = std::vector<std::pair<unsigned int, std::string>>;

constexpr unsigned char OWN = 32; // client requests on 0x660, answers to it on 0x5E0
constexpr unsigned char CLIENT = 9; // a client of the gateway's servers: 0x649 / 0x5C9
constexpr unsigned int ADDRESS = 0x012000;

const can_msg CONNECTED_5 = frame(0x405, {0xA0, 0x80, 0x12, 0x01, 0x60, 0x06, 0x00, 0x00});
const can_msg RELEASED_5 = frame(0x405, {0xA0, 0x80, 0x12, 0x01, 0x60, 0x06, 0x00, 0x80});

class SdoBlockChannelsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::iota(twenty.begin(), twenty.end(), 1);
        ASSERT_EQ(can.setCanSettings(CanSettings(oxio::DeviceCode::UNKNOWN, "gateway", OWN, CAN_BUS_RATE_50K)), 0);
        sdo = installSdoServices(can);
        CanNodeInfo* info = can.getCanNodeInfo(5);
        info->remainingTime = 22;
        info->state = DEVICE_CAN_STATE_OPERATIONAL;
    }
    Texts sent()
    {
        Texts texts = oxtest::frameTexts(can.sent);
        can.sent.clear();
        return texts;
    }
    Timeline ticks(unsigned int count)
    {
        Timeline timeline;
        for (unsigned int t = 1; t <= count; ++t) {
            can.driver_handleMsTimer();
            for (const std::string& text : sent()) {
                timeline.emplace_back(t, text);
            }
        }
        return timeline;
    }
    // A request of the client channel to node 5, connected; its initiate frame is taken.
    std::shared_ptr<oxtest::RecordingSdoCallback> request(SdoProtocol protocol, unsigned char* data, unsigned int len)
    {
        EXPECT_TRUE(sdo.client->canlock().try_acquire());
        auto callback = std::make_shared<oxtest::RecordingSdoCallback>();
        sdo.client->createSdoTransfer(ADDRESS, 5, protocol, callback, data, len, nullptr);
        EXPECT_EQ(sent(), Texts{"420: 85 00 1F 00 05 20 80 12"});
        can.receive(CONNECTED_5);
        return callback;
    }
    void fromServer(std::initializer_list<uint8_t> bytes) { can.receive(frame(0x5E0, bytes)); }
    void fromClient(std::initializer_list<uint8_t> bytes) { can.receive(frame(0x640 + CLIENT, bytes)); }
    void connectClient()
    {
        can.receive(frame(0x400 + CLIENT, {0x80 + OWN, 0x00, 0x1F, 0x00, OWN, CLIENT, 0x80, 0x12}));
        can.sent.clear();
    }

    oxtest::LogCapture log;
    oxtest::TestCanInterface can;
    SdoServices sdo;
    std::vector<uint8_t> twenty = std::vector<uint8_t>(20); // 01 .. 14, CRC 0x70F4
};

TEST_F(SdoBlockChannelsTest, ClientDownloadsTwentyBytesAtFiftyKilobit)
{
    auto callback = request(SDO_PROTOCOL_BLOCK_DOWNLOAD, twenty.data(), 20);
    EXPECT_EQ(sent(), Texts{"660: C6 00 20 01 14 00 00 00"});
    fromServer({0xA4, 0x00, 0x20, 0x01, 0x40});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ticks(30), (Timeline{{1, "660: 01 01 02 03 04 05 06 07"}, {6, "660: 02 08 09 0A 0B 0C 0D 0E"},
                             {11, "660: 83 0F 10 11 12 13 14 00"}}));
    // Segment 2 missed: ackseq 1, and the rest again as sequence 1 and 2 of the next block.
    fromServer({0xA2, 0x01, 0x40});
    EXPECT_EQ(ticks(10), (Timeline{{1, "660: 01 08 09 0A 0B 0C 0D 0E"}, {6, "660: 82 0F 10 11 12 13 14 00"}}));
    fromServer({0xA2, 0x02, 0x40});
    EXPECT_EQ(sent(), Texts{"660: C5 F4 70 00 00 00 00 00"});
    fromServer({0xA1});
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_FINISHED);
    EXPECT_EQ(callback->finishes[0].count, 20u);
    EXPECT_EQ(oxtest::takeLockReleases(sdo.client->canlock()), 1u);
}

// No segment of the open block: one re-confirmation after 1000 ms, then the transfer ends
// with its time-out (no abort), the channel lets the server go and the request ends.
TEST_F(SdoBlockChannelsTest, ClientUploadReconfirmsOnceThenTimesOut)
{
    auto callback = request(SDO_PROTOCOL_BLOCK_UPLOAD, nullptr, 0);
    EXPECT_EQ(sent(), Texts{"660: A4 00 20 01 40 00 00 00"});
    fromServer({0xC6, 0x00, 0x20, 0x01, 0x0A});
    EXPECT_EQ(sent(), Texts{"660: A3 00 00 00 00 00 00 00"});
    EXPECT_EQ(ticks(1000), (Timeline{{1000, "660: A2 00 40 00 00 00 00 00"}}));
    EXPECT_EQ(ticks(1000), (Timeline{{1000, "420: 85 01 1F 00 05 20 80 12"}}));
    EXPECT_TRUE(callback->finishes.empty());
    can.receive(RELEASED_5);
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_CONNECTION_FAILED);
}

TEST_F(SdoBlockChannelsTest, ClientUploadsTenBytes)
{
    auto callback = request(SDO_PROTOCOL_BLOCK_UPLOAD, nullptr, 0);
    can.sent.clear();
    fromServer({0xC6, 0x00, 0x20, 0x01, 0x0A});
    fromServer({0x01, 1, 2, 3, 4, 5, 6, 7});
    fromServer({0x82, 8, 9, 10});
    EXPECT_EQ(sent(), (Texts{"660: A3 00 00 00 00 00 00 00", "660: A2 02 40 00 00 00 00 00"}));
    fromServer({0xD1, 0xC3, 0xC4});
    EXPECT_EQ(sent(), Texts{"660: A1 00 00 00 00 00 00 00"});
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_FINISHED);
    EXPECT_EQ(callback->finishes[0].data, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(SdoBlockChannelsTest, ServerUploadsTenBytesPacedByTheBusRate)
{
    unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    can.objectDictionary().addObject(ADDRESS, std::make_unique<CanRefObject>(ten, sizeof ten));
    connectClient();
    fromClient({0xA4, 0x00, 0x20, 0x01, 0x40, 0x00});
    EXPECT_EQ(sent(), Texts{"5C9: C6 00 20 01 0A 00 00 00"});
    fromClient({0xA3});
    EXPECT_EQ(ticks(20), (Timeline{{4, "5C9: 01 01 02 03 04 05 06 07"}, {9, "5C9: 82 08 09 0A 00 00 00 00"}}));
    fromClient({0xA2, 0x02, 0x40});
    EXPECT_EQ(sent(), Texts{"5C9: D1 C3 C4 00 00 00 00 00"});
    fromClient({0xA1});
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sdo.servers->channel(0).getClientId(), 0u);
}

TEST_F(SdoBlockChannelsTest, ServerDownloadWithGapSequenceAndCrcErrors)
{
    std::vector<uint8_t> target(20);
    can.objectDictionary().addObject(ADDRESS, std::make_unique<CanRefObject>(target.data(), 20));
    connectClient();

    // Segment 2 of 3 missed: ackseq 1 at the last segment, the rest as the next block.
    fromClient({0xC6, 0x00, 0x20, 0x01, 0x14});
    EXPECT_EQ(sent(), Texts{"5C9: A4 00 20 01 40 00 00 00"});
    fromClient({0x01, 1, 2, 3, 4, 5, 6, 7});
    fromClient({0x83, 15, 16, 17, 18, 19, 20});
    EXPECT_EQ(sent(), Texts{"5C9: A2 01 40 00 00 00 00 00"});
    fromClient({0x01, 8, 9, 10, 11, 12, 13, 14});
    fromClient({0x82, 15, 16, 17, 18, 19, 20});
    EXPECT_EQ(sent(), Texts{"5C9: A2 02 40 00 00 00 00 00"});
    fromClient({0xC5, 0xF4, 0x70});
    EXPECT_EQ(sent(), Texts{"5C9: A1 00 00 00 00 00 00 00"});
    EXPECT_TRUE(target == twenty);

    // Sequence 65.
    fromClient({0xC6, 0x00, 0x20, 0x01, 0x14});
    sent();
    fromClient({0x41, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(sent(), Texts{"5C9: 80 00 20 01 03 00 04 05"});
    EXPECT_EQ(sdo.servers->channel(0).getClientId(), 0u);

    // CRC mismatch: aborted, the object keeps its data.
    std::fill(target.begin(), target.end(), 0);
    fromClient({0xC6, 0x00, 0x20, 0x01, 0x14});
    sent();
    fromClient({0x01, 1, 2, 3, 4, 5, 6, 7});
    fromClient({0x02, 8, 9, 10, 11, 12, 13, 14});
    fromClient({0x83, 15, 16, 17, 18, 19, 20});
    EXPECT_EQ(sent(), Texts{"5C9: A2 03 40 00 00 00 00 00"});
    fromClient({0xC5, 0xF4, 0x71});
    EXPECT_EQ(sent(), Texts{"5C9: 80 00 20 01 04 00 04 05"});
    EXPECT_TRUE(target == std::vector<uint8_t>(20));
}

// The decoded log lines of a block download as the client channel writes them: while the
// client streams, its segments are block output.
TEST_F(SdoBlockChannelsTest, DecodedTextsOfABlockDownload)
{
    can.setLoggingLvl(0x0102, oxcan::ID_MAPPING_ALL);
    auto callback = request(SDO_PROTOCOL_BLOCK_DOWNLOAD, twenty.data(), 20);
    fromServer({0xA4, 0x00, 0x20, 0x01, 0x40});
    ticks(11);
    fromServer({0xA2, 0x03, 0x40});
    fromServer({0xA1});
    can.driver_handleMsTimer(); // prints the stream
    ASSERT_EQ(callback->finishes.size(), 1u);
    const std::pair<const char*, size_t> expected[] = {
        {" block_download init crc:1 s:1 m:73728 size:20", 1},
        {" block _download init response crc:1 m:73728 blk:64", 1},
        {" client block output", 3},
        {" client block output end", 1},
        {" block_download confirm ack:3 blk:64", 1},
        {" block_download end n: 1 crc:28916", 1},
        {" block_download end", 2}, // in the end frame's text and as the end response
    };
    for (auto [text, count] : expected) {
        EXPECT_EQ(log.count(text), count) << text;
    }
}

} // namespace
