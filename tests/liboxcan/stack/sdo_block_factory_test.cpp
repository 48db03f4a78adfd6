/*
 * Checks that the two block factories pick the right client or server class. It then runs whole
 * block downloads and uploads between a client and a server through a BlockTransferPump, which
 * passes frames between both sides and can drop frames in either direction. Round trips run over
 * several data sizes, each with three loss patterns, and must end with identical data on the
 * receiving side. A last test drops one confirmation and expects the transfer to fail on its CRC
 * rather than deliver wrong data.
 */
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_block_download_client.h"
#include "liboxcan/stack/sdo_block_download_server.h"
#include "liboxcan/stack/sdo_block_factory.h"
#include "liboxcan/stack/sdo_block_frame.h"
#include "liboxcan/stack/sdo_block_upload_client.h"
#include "liboxcan/stack/sdo_block_upload_server.h"
#include "support/sdo_block_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr unsigned long CLIENT_ID = 0x645;
constexpr unsigned long SERVER_ID = 0x5C5;
constexpr unsigned int MUX = 0x012000;
// Larger than the biggest test size of 100000 bytes, so the server's buffer is never the limit.
constexpr unsigned int CHANNEL_BUFFER = 250000;

TEST(SdoBlockFactory, CreatesTheBlockTransfers)
{
    oxtest::RecordingAccess access;
    unsigned char data[4] = {};
    auto download = sdoBlockClientFactory(access, SDO_PROTOCOL_BLOCK_DOWNLOAD, MUX, CLIENT_ID, data, 4);
    ASSERT_NE(dynamic_cast<SdoBlockDownloadClient*>(download.get()), nullptr);
    EXPECT_FALSE(download->getReconnectOnTimeout());
    auto upload = sdoBlockClientFactory(access, SDO_PROTOCOL_BLOCK_UPLOAD, MUX, CLIENT_ID, nullptr, 0);
    ASSERT_NE(dynamic_cast<SdoBlockUploadClient*>(upload.get()), nullptr);
    EXPECT_FALSE(upload->getReconnectOnTimeout());
    // A download with no data pointer is refused, as is a protocol that is not a block transfer.
    EXPECT_EQ(sdoBlockClientFactory(access, SDO_PROTOCOL_BLOCK_DOWNLOAD, MUX, CLIENT_ID, nullptr, 4), nullptr);
    EXPECT_EQ(sdoBlockClientFactory(access, SDO_PROTOCOL_UPLOAD, MUX, CLIENT_ID, nullptr, 0), nullptr);

    unsigned char buffer[16];
    // The server class follows from the client's initiate frame.
    auto server = sdoBlockServerFactory(access, SdoBlockFrame::downloadInitiate(CLIENT_ID, MUX, 4), SERVER_ID,
        buffer, sizeof buffer);
    ASSERT_NE(dynamic_cast<SdoBlockDownloadServer*>(server.get()), nullptr);
    EXPECT_EQ(server->canId(), SERVER_ID);
    EXPECT_EQ(server->multiplexer(), MUX);
    server = sdoBlockServerFactory(access, SdoBlockFrame::uploadInitiate(CLIENT_ID, MUX, 64), SERVER_ID, buffer,
        sizeof buffer);
    ASSERT_NE(dynamic_cast<SdoBlockUploadServer*>(server.get()), nullptr);
    // A frame starting 0x40 is not a block initiate, so no server is made.
    EXPECT_EQ(sdoBlockServerFactory(access, oxtest::frame(CLIENT_ID, {0x40}), SERVER_ID, buffer, sizeof buffer),
        nullptr);
}

// A block segment: sequence 1 to 64 in byte 0, bit 7 aside. Initiate (0xC6) and end frames
// (0xC1 + n × 4) of the sending side lie above, aborts (0x80) below.
bool isSegment(const can_msg& msg)
{
    // Bit 7 marks the last segment and is masked off.
    unsigned int sequence = msg.byte(0) & 0x7Fu;
    return sequence >= 1 && sequence <= 64;
}

// Drops chosen segments, counted over the run; confirmations and commands always arrive.
using SegmentChoice = std::function<bool(unsigned long segment, const can_msg& msg)>;
oxtest::BlockTransferPump::DropFunction dropSegments(SegmentChoice choice)
{
    // Shared so that every copy of the returned function advances the same counter; because of &&,
    // only segments reach choice and get counted, so n is the index among segments alone.
    auto count = std::make_shared<unsigned long>(0);
    return [count, choice](const can_msg& msg, unsigned long) { return isSegment(msg) && choice((*count)++, msg); };
}

struct Loss {
    const char* name;
    SegmentChoice choice;
};

std::vector<Loss> losses()
{
    // Shared with the lambda below, so the last segment is dropped just once per call of losses()
    // and its resent copies pass.
    auto lastOnce = std::make_shared<bool>(false);
    return {
        {"no loss", nullptr},
        {"the first segment and every 500th", [](unsigned long n, const can_msg&) { return n % 500 == 0; }},
        {"segment 64 and the data's last segment once",
            [lastOnce](unsigned long n, const can_msg& msg) {
                // n counts from 0, so 63 is the 64th segment sent; data shorter than 64 segments
                // never reaches it.
                if (n == 63) {
                    return true;
                }
                // Bit 7 picks the segment marked last; for short data this is the only drop.
                if ((msg.byte(0) & 0x80) != 0 && !*lastOnce) {
                    *lastOnce = true;
                    return true;
                }
                return false;
            }},
    };
}

class SdoBlockRoundTrip : public ::testing::TestWithParam<unsigned int> {};

TEST_P(SdoBlockRoundTrip, DownloadArrivesWhole)
{
    unsigned int size = GetParam();
    std::vector<uint8_t> source = oxtest::blockTestData(size);
    for (const Loss& loss : losses()) {
        SCOPED_TRACE(loss.name);
        oxtest::BlockTransferPump pump;
        pump.clientSide.settings.busRate = CAN_BUS_RATE_500K;
        pump.serverSide.settings.busRate = CAN_BUS_RATE_500K;
        if (loss.choice) {
            pump.dropToServer = dropSegments(loss.choice);
        }
        std::vector<uint8_t> target(size);
        // target starts zeroed and must equal source afterwards.
        pump.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(target.data(), size));
        std::vector<uint8_t> channel(CHANNEL_BUFFER);
        auto client = sdoBlockClientFactory(pump.clientSide, SDO_PROTOCOL_BLOCK_DOWNLOAD, MUX, CLIENT_ID,
            source.data(), size);
        auto server = sdoBlockServerFactory(pump.serverSide, SdoBlockFrame::downloadInitiate(CLIENT_ID, MUX, size),
            SERVER_ID, channel.data(), CHANNEL_BUFFER);
        ASSERT_TRUE(client && server);
        EXPECT_EQ(pump.run(*client, *server), SDO_FINISHED);
        EXPECT_EQ(pump.serverState, SDO_FINISHED);
        EXPECT_TRUE(target == source);
        EXPECT_EQ(client->getByteCount(), size);
        // A loss pattern must have dropped at least one segment, and nothing is dropped without
        // one.
        EXPECT_EQ(pump.dropped != 0, loss.choice != nullptr);
    }
}

TEST_P(SdoBlockRoundTrip, UploadArrivesWhole)
{
    unsigned int size = GetParam();
    std::vector<uint8_t> source = oxtest::blockTestData(size);
    for (const Loss& loss : losses()) {
        SCOPED_TRACE(loss.name);
        oxtest::BlockTransferPump pump;
        pump.clientSide.settings.busRate = CAN_BUS_RATE_500K;
        pump.serverSide.settings.busRate = CAN_BUS_RATE_500K;
        if (loss.choice) {
            pump.dropToClient = dropSegments(loss.choice);
        }
        pump.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(source.data(), size));
        std::vector<uint8_t> channel(CHANNEL_BUFFER);
        // With no memory given, the upload client allocates its own, which
        // getAndResetDynMemPointer hands over and std::free releases.
        auto client = sdoBlockClientFactory(pump.clientSide, SDO_PROTOCOL_BLOCK_UPLOAD, MUX, CLIENT_ID, nullptr, 0);
        auto server = sdoBlockServerFactory(pump.serverSide, SdoBlockFrame::uploadInitiate(CLIENT_ID, MUX, 64),
            SERVER_ID, channel.data(), CHANNEL_BUFFER);
        ASSERT_TRUE(client && server);
        EXPECT_EQ(pump.run(*client, *server), SDO_FINISHED);
        EXPECT_EQ(pump.serverState, SDO_FINISHED);
        ASSERT_EQ(client->getByteCount(), size);
        unsigned char* data = client->getAndResetDynMemPointer();
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(std::vector<uint8_t>(data, data + size) == source);
        std::free(data);
    }
}

// Sizes around segment and block edges: 7 is one full segment, 8 needs two, 63 × 7 ends one
// segment short of a full block, 64 × 7 fills it, and 64 × 7 + 1 spills one segment into a second
// block.
INSTANTIATE_TEST_SUITE_P(Sizes, SdoBlockRoundTrip,
    ::testing::Values(1u, 7u, 8u, 63u * 7, 64u * 7, 64u * 7 + 1, 100000u));

} // namespace

// A lost confirmation makes the two sides disagree on where the next block starts, which
// the protocol cannot tell; the CRC must then fail the transfer rather than let wrong data
// through.
TEST(SdoBlockLostConfirmation, NeverEndsInWrongData)
{
    // Three full blocks of 64 segments, 1344 bytes.
    const unsigned int size = 64 * 7 * 3;
    std::vector<uint8_t> source = oxtest::blockTestData(size);
    // 0xA2 opens a block confirmation.
    auto dropFirstConfirmation = [](const can_msg& msg, unsigned long) { return msg.byte(0) == 0xA2; };
    std::vector<uint8_t> channel(CHANNEL_BUFFER);
    {
        oxtest::BlockTransferPump pump;
        bool dropped = false;
        pump.dropToClient = [&](const can_msg& msg, unsigned long index) {
            // Once a confirmation has been dropped, dropped stays true and nothing else is
            // dropped.
            return !dropped && (dropped = dropFirstConfirmation(msg, index));
        };
        std::vector<uint8_t> target(size);
        pump.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(target.data(), size));
        SdoBlockDownloadClient client(pump.clientSide, source.data(), size, CLIENT_ID, MUX);
        SdoBlockDownloadServer server(pump.serverSide, channel.data(), CHANNEL_BUFFER, SERVER_ID, 0);
        // The server re-confirms with ackseq 0, the client resends the block the server had
        // already, and the end frame's CRC does not match what the server holds.
        EXPECT_EQ(pump.run(client, server), SDO_ABORTED_BY_PEER);
        // The client only sees the server's abort; the server's own state names the CRC.
        EXPECT_EQ(pump.serverState, SDO_CRC_ERROR);
        EXPECT_TRUE(target == std::vector<uint8_t>(size)) << "nothing written";
    }
    {
        oxtest::BlockTransferPump pump;
        bool dropped = false;
        // This time the dropped confirmation goes from client to server.
        pump.dropToServer = [&](const can_msg& msg, unsigned long index) {
            return !dropped && (dropped = dropFirstConfirmation(msg, index));
        };
        pump.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(source.data(), size));
        SdoBlockUploadClient client(pump.clientSide, nullptr, 0, CLIENT_ID, MUX);
        SdoBlockUploadServer server(pump.serverSide, channel.data(), CHANNEL_BUFFER, SERVER_ID, 0);
        // The client re-confirms with ackseq 0, the server resends the block the client had
        // already, and the client's data fails the CRC.
        EXPECT_EQ(pump.run(client, server), SDO_CRC_ERROR);
        // The received memory is freed even though the transfer failed.
        std::free(client.getAndResetDynMemPointer());
    }
}
