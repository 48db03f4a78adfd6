// The simulated block transfers, frame in -> frames out, against the frame tables.
#include "tools/ctrlsim/sim_sdo_block.h"
#include "tools/ctrlsim/sim_sdo_frames.h"
#include "tools/ctrlsim/sim_sdo_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace SimSdoFrame;

constexpr uint8_t SERVER = 5;
constexpr uint8_t CLIENT = 10;

std::string text(const can_msg& msg)
{
    char out[40];
    std::snprintf(out, sizeof out, "%03X: %02X %02X %02X %02X %02X %02X %02X %02X", msg.msg_id, msg.byte(0),
        msg.byte(1), msg.byte(2), msg.byte(3), msg.byte(4), msg.byte(5), msg.byte(6), msg.byte(7));
    return out;
}

std::vector<std::string> texts(const std::vector<can_msg>& frames)
{
    std::vector<std::string> out;
    for (const can_msg& msg : frames) {
        out.push_back(text(msg));
    }
    return out;
}

can_msg bytes8(std::initializer_list<uint8_t> values)
{
    can_msg msg(8, requestId(CLIENT), 0, 0);
    unsigned int i = 0;
    for (uint8_t value : values) {
        msg.setByte(i++, value);
    }
    return msg;
}

using Texts = std::vector<std::string>;

class SimSdoBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<uint8_t> ten;
        for (uint8_t i = 1; i <= 10; ++i) {
            ten.push_back(i);
        }
        server.setObject(0x2000, 1, ten);
        ASSERT_EQ(server.handleFrame(connectRequest(CLIENT, SERVER)).size(), 1u);
    }
    Texts request(std::initializer_list<uint8_t> values) { return texts(server.handleFrame(bytes8(values))); }
    // Ticks `count` ms; the frames sent with the tick they went out on.
    std::vector<std::pair<unsigned int, std::string>> ticks(unsigned int count)
    {
        std::vector<std::pair<unsigned int, std::string>> out;
        for (unsigned int t = 1; t <= count; ++t) {
            for (const can_msg& msg : server.tick(1)) {
                out.emplace_back(t, text(msg));
            }
        }
        return out;
    }

    SimSdoServer server{SERVER};
};

// Twenty bytes with segment 2 of 3 missing: confirmed up to the gap, then the rest as the
// next block, the end frame with the CRC low byte first, and the object written.
TEST_F(SimSdoBlockTest, DownloadWithAGap)
{
    EXPECT_EQ(request({0xC6, 0x00, 0x20, 0x01, 20}), Texts{"5CA: A4 00 20 01 40 00 00 00"});
    EXPECT_TRUE(request({0x01, 1, 2, 3, 4, 5, 6, 7}).empty());
    EXPECT_EQ(request({0x83, 15, 16, 17, 18, 19, 20}), Texts{"5CA: A2 01 40 00 00 00 00 00"});
    EXPECT_TRUE(request({0x01, 8, 9, 10, 11, 12, 13, 14}).empty());
    EXPECT_EQ(request({0x82, 15, 16, 17, 18, 19, 20}), Texts{"5CA: A2 02 40 00 00 00 00 00"});
    EXPECT_EQ(request({0xC5, 0xF4, 0x70}), Texts{"5CA: A1 00 00 00 00 00 00 00"});
    std::vector<uint8_t> expected;
    for (uint8_t i = 1; i <= 20; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(server.object(0x2000, 1), expected);
    EXPECT_EQ(server.blocks().stats().downloads, 1u);
}

TEST_F(SimSdoBlockTest, DownloadWithAWrongCrcIsAbortedAndNotWritten)
{
    request({0xC6, 0x00, 0x20, 0x01, 20});
    request({0x01, 1, 2, 3, 4, 5, 6, 7});
    request({0x02, 8, 9, 10, 11, 12, 13, 14});
    request({0x83, 15, 16, 17, 18, 19, 20});
    EXPECT_EQ(request({0xC5, 0xF4, 0x71}), Texts{"5CA: 80 00 20 01 04 00 04 05"});
    EXPECT_EQ(server.object(0x2000, 1)->size(), 10u);
    EXPECT_EQ(server.blocks().stats().crcErrors, 1u);
}

// Ten bytes: the size, two segments (4 ms after the start, then 1 ms apart), and on ackseq
// 2 the end frame with 4 unused bytes.
TEST_F(SimSdoBlockTest, UploadOfTenBytes)
{
    EXPECT_EQ(request({0xA4, 0x00, 0x20, 0x01, 64, 0}), Texts{"5CA: C6 00 20 01 0A 00 00 00"});
    EXPECT_TRUE(request({0xA3}).empty());
    using Timeline = std::vector<std::pair<unsigned int, std::string>>;
    EXPECT_EQ(ticks(10), (Timeline{{4, "5CA: 01 01 02 03 04 05 06 07"}, {5, "5CA: 82 08 09 0A 00 00 00 00"}}));
    EXPECT_EQ(request({0xA2, 0x01, 64}), Texts{});
    EXPECT_EQ(ticks(10), (Timeline{{4, "5CA: 81 08 09 0A 00 00 00 00"}}));
    EXPECT_EQ(request({0xA2, 0x01, 64}), Texts{"5CA: D1 C3 C4 00 00 00 00 00"});
    EXPECT_TRUE(request({0xA1}).empty());
    EXPECT_EQ(server.blocks().stats().uploads, 1u);
}

// Chosen segments are not sent (upload) or are ignored (download).
TEST_F(SimSdoBlockTest, ChosenSegmentsAreLost)
{
    server.blocks().setLoss([](unsigned long n) { return n == 0; }, [](unsigned long n) { return n == 1; });
    request({0xA4, 0x00, 0x20, 0x01, 64, 0});
    request({0xA3});
    EXPECT_EQ(ticks(10).size(), 1u); // segment 1 lost, 0x82 sent
    request({0xA2, 0x00, 64});
    EXPECT_EQ(ticks(10).size(), 2u);
    EXPECT_EQ(server.blocks().stats().segmentsLost, 1u);
    request({0xA2, 0x02, 64});
    request({0xA1});

    request({0xC6, 0x00, 0x20, 0x01, 14});
    EXPECT_TRUE(request({0x01, 1, 2, 3, 4, 5, 6, 7}).empty());
    EXPECT_EQ(request({0x82, 8, 9, 10, 11, 12, 13, 14}), Texts{}); // ignored
    EXPECT_EQ(ticks(SimBlockReceiver::RECONFIRM_MS).back().second, "5CA: A2 01 40 00 00 00 00 00");
}

} // namespace
