// End to end on the virtual bus: the gateway's client channel against a simulated node's
// SDO server, and a simulated client against the gateway's server channels.
#include "liboxcan/stack/can_ref_object.h"
#include "support/sdo_vcan_gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

const size_t SIZES[] = {1, 4, 5, 7, 8, 100, 100000};

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(seed + i * 13 + i / 256);
    }
    return data;
}

using SdoVcanTest = oxtest::SdoVcanGateway;

TEST_F(SdoVcanTest, GatewayClientWritesAndReadsObjectsOfASimulatedNode)
{
    for (size_t size : SIZES) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data = pattern(size, static_cast<uint8_t>(size));
        server5.setObject(0x2512, 1, {}); // the node's objects exist before they are written
        SdoCallbackInfo written = request(SDO_PROTOCOL_DOWNLOAD, 5, 0x12512, data.data(), static_cast<unsigned int>(size));
        EXPECT_EQ(written.state, SDO_FINISHED) << sdoTransferStateToString(written.state);
        EXPECT_EQ(server5.object(0x2512, 1), data);

        SdoCallbackInfo read = request(SDO_PROTOCOL_UPLOAD, 5, 0x12512, nullptr, 0);
        ASSERT_EQ(read.state, SDO_FINISHED) << sdoTransferStateToString(read.state);
        ASSERT_EQ(read.done, size);
        ASSERT_NE(read.data, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(read.data.get(), read.data.get() + size), data);
    }
    EXPECT_EQ(server5.stats().crcErrors, 0u);
    EXPECT_EQ(server5.stats().abortsReceived, 0u);
}

TEST_F(SdoVcanTest, GatewayClientMovesBetweenNodesAndReportsTheirRefusals)
{
    server5.setObject(0x2000, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    server6.setObject(0x2000, 0, {9, 8, 7});
    unsigned char buffer[16] = {};
    for (int round = 0; round < 2; ++round) {
        SdoCallbackInfo from5 = request(SDO_PROTOCOL_UPLOAD, 5, 0x2000, buffer, sizeof buffer);
        EXPECT_EQ(from5.state, SDO_FINISHED);
        EXPECT_EQ(from5.done, 9u);
        EXPECT_EQ(from5.data, nullptr) << "read into the caller's buffer";
        EXPECT_EQ(buffer[8], 9);
        SdoCallbackInfo from6 = request(SDO_PROTOCOL_UPLOAD, 6, 0x2000, nullptr, 0);
        EXPECT_EQ(from6.state, SDO_FINISHED);
        EXPECT_EQ(from6.done, 3u);
    }
    EXPECT_EQ(request(SDO_PROTOCOL_UPLOAD, 6, 0x2999, nullptr, 0).state, SDO_ABORTED_BY_PEER);
    unsigned char tooSmall[4] = {};
    EXPECT_EQ(request(SDO_PROTOCOL_UPLOAD, 5, 0x2000, tooSmall, sizeof tooSmall).state, SDO_BUFFER_TOO_SMALL);
    // A node without heartbeat is refused at once.
    EXPECT_EQ(request(SDO_PROTOCOL_UPLOAD, 7, 0x2000, nullptr, 0).state, SDO_NODE_RESET);
}

TEST_F(SdoVcanTest, SimulatedClientWritesAndReadsTheGatewayDictionary)
{
    std::vector<std::vector<unsigned char>> objects;
    for (size_t size : SIZES) {
        objects.emplace_back(size);
    }
    onDriverThread([&] {
        for (size_t i = 0; i < objects.size(); ++i) {
            can->objectDictionary().addObject(static_cast<unsigned int>(0x12600 + i),
                std::make_unique<CanRefObject>(objects[i].data(), static_cast<unsigned int>(objects[i].size())));
        }
        return 0;
    });
    for (size_t i = 0; i < objects.size(); ++i) {
        size_t size = objects[i].size();
        SCOPED_TRACE(size);
        std::vector<uint8_t> data = pattern(size, 0x40);
        runner.send(client9.startDownload(GATEWAY, static_cast<uint16_t>(0x2600 + i), 1, data), &client9);
        ASSERT_TRUE(runner.pumpUntil([&] { return !client9.busy(); }, WAIT));
        EXPECT_EQ(client9.result().status, SimSdoStatus::Done) << simSdoStatusText(client9.result().status);
        bool same = onDriverThread([&] { return std::vector<uint8_t>(objects[i].begin(), objects[i].end()) == data; });
        EXPECT_TRUE(same);

        runner.send(client9.startUpload(GATEWAY, static_cast<uint16_t>(0x2600 + i), 1), &client9);
        ASSERT_TRUE(runner.pumpUntil([&] { return !client9.busy(); }, WAIT));
        EXPECT_EQ(client9.result().status, SimSdoStatus::Done) << simSdoStatusText(client9.result().status);
        EXPECT_EQ(client9.result().data, data);
    }
    runner.send(client9.startUpload(GATEWAY, 0x2999, 0), &client9);
    ASSERT_TRUE(runner.pumpUntil([&] { return !client9.busy(); }, WAIT));
    EXPECT_EQ(client9.result().status, SimSdoStatus::Aborted);
    EXPECT_EQ(client9.result().abortCode, 0x06020000u);
}

// The limits of the gateway's server channels, each one below, at and one above: the size a
// segmented download may announce (data and CRC in one channel buffer of 250000 bytes).
TEST_F(SdoVcanTest, ServerChannelTakesADownloadUpToItsBufferSize)
{
    constexpr size_t CHANNEL_BUFFER = 250000;
    std::vector<unsigned char> object(CHANNEL_BUFFER + 16); // the object takes more than the channel
    onDriverThread([&] {
        can->objectDictionary().addObject(0x12700,
            std::make_unique<CanRefObject>(object.data(), static_cast<unsigned int>(object.size())));
        return 0;
    });
    struct Row {
        size_t announced; // data + the two CRC bytes
        SimSdoStatus status;
        uint32_t abortCode;
    };
    const Row rows[] = {
        {CHANNEL_BUFFER - 1, SimSdoStatus::Done, 0},
        {CHANNEL_BUFFER, SimSdoStatus::Done, 0},
        {CHANNEL_BUFFER + 1, SimSdoStatus::Aborted, 0x05040005},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.announced);
        std::vector<uint8_t> data = pattern(row.announced - 2, static_cast<uint8_t>(row.announced));
        runner.send(client9.startDownload(GATEWAY, 0x2700, 1, data), &client9);
        ASSERT_TRUE(runner.pumpUntil([&] { return !client9.busy(); }, WAIT));
        EXPECT_EQ(client9.result().status, row.status) << simSdoStatusText(client9.result().status);
        EXPECT_EQ(client9.result().abortCode, row.abortCode);
        if (row.status == SimSdoStatus::Done) {
            bool written = onDriverThread([&] { return std::equal(data.begin(), data.end(), object.begin()); });
            EXPECT_TRUE(written);
        }
    }
}

// How the upload server cuts an object into frames at the two limits of the plain protocol:
// up to 4 bytes expedited in the initiate response, then segments of 7 bytes whose last one
// (c set) says how many it holds.
TEST_F(SdoVcanTest, UploadServerFramesAtTheExpeditedAndSegmentLimits)
{
    std::vector<std::vector<unsigned char>> objects;
    struct Row {
        size_t size;
        std::vector<uint8_t> commands; // byte 0 of every frame of the gateway's server, in order
    };
    const Row rows[] = {
        {3, {0x47}},
        {4, {0x43}},
        {5, {0x41, 0x05}},           // one segment of 5: (7 - 5) * 2 + 1
        {6, {0x41, 0x03}},
        {7, {0x41, 0x01}},           // exactly 7 in one, the last segment
        {8, {0x41, 0x00, 0x1D}},
        {13, {0x41, 0x00, 0x13}},
        {14, {0x41, 0x00, 0x11}},    // the last segment holds exactly 7
        {15, {0x41, 0x00, 0x10, 0x0D}},
    };
    for (const Row& row : rows) {
        objects.emplace_back(pattern(row.size, 0x11));
    }
    onDriverThread([&] {
        for (size_t i = 0; i < objects.size(); ++i) {
            can->objectDictionary().addObject(static_cast<unsigned int>(0x12800 + i),
                std::make_unique<CanRefObject>(objects[i].data(), static_cast<unsigned int>(objects[i].size())));
        }
        return 0;
    });
    std::vector<uint8_t> commands;
    runner.setObserver([&](const can_msg& frame, bool sent) {
        if (!sent && frame.msg_id == 0x5C0u + client9.node()) {
            commands.push_back(frame.byte(0));
        }
    });
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.size);
        commands.clear();
        runner.send(client9.startUpload(GATEWAY, static_cast<uint16_t>(0x2800 + i), 1), &client9);
        ASSERT_TRUE(runner.pumpUntil([&] { return !client9.busy(); }, WAIT));
        EXPECT_EQ(client9.result().status, SimSdoStatus::Done) << simSdoStatusText(client9.result().status);
        EXPECT_EQ(client9.result().data, std::vector<uint8_t>(objects[i].begin(), objects[i].end()));
        EXPECT_EQ(commands, row.commands);
    }
    runner.setObserver(nullptr);
}

// The client nodes a server channel serves: the connection table ends at node 62, so a
// client on node 63 is answered at the handshake but its SDO requests are not.
TEST_F(SdoVcanTest, ServerChannelsServeClientNodesUpTo62)
{
    unsigned char value[3] = {7, 8, 9};
    onDriverThread([&] {
        can->objectDictionary().addObject(0x2900, std::make_unique<CanRefObject>(value, sizeof value));
        return 0;
    });
    struct Row {
        uint8_t client;
        SimSdoStatus status;
    };
    const Row rows[] = {
        {61, SimSdoStatus::Done},
        {62, SimSdoStatus::Done},
        {63, SimSdoStatus::Timeout},
    };
    // Every participant stays with the runner to the end; each answers only its own frames.
    SimSdoClient clients[] = {SimSdoClient(61), SimSdoClient(62), SimSdoClient(63)};
    for (SimSdoClient& client : clients) {
        runner.add(client);
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SimSdoClient& client = clients[i];
        SCOPED_TRACE(int(row.client));
        bool answered = false;
        runner.setObserver([&](const can_msg& frame, bool sent) {
            answered = answered || (!sent && frame.msg_id == 0x5C0u + row.client);
        });
        runner.send(client.startUpload(GATEWAY, 0x2900, 0), &client);
        ASSERT_TRUE(runner.pumpUntil([&] { return !client.busy(); }, WAIT));
        EXPECT_EQ(client.result().status, row.status) << simSdoStatusText(client.result().status);
        EXPECT_EQ(answered, row.status == SimSdoStatus::Done);
        if (row.status == SimSdoStatus::Done) {
            EXPECT_EQ(client.result().data, (std::vector<uint8_t>{7, 8, 9}));
        }
        runner.setObserver(nullptr);
    }
}

// The nodes the gateway's client channel may ask: 1 to 62 when their heartbeat is followed,
// and 63, which has no record and passes; 0 and 64 end at once with 14 (node error). A node
// that never answers the handshake is asked twice, then the request ends with 5.
TEST_F(SdoVcanTest, ClientChannelAsksNodesUpTo63AndTriesTheHandshakeTwice)
{
    SimHeartbeat heartbeat62{62, 0x8A, 0, 1000};
    SimSdoServer server62{62};
    server62.setObject(0x2000, 0, {1, 2, 3});
    runner.add(heartbeat62);
    runner.add(server62);
    ASSERT_TRUE(runner.pumpUntil(
        [this] { return onDriverThread([this] { return can->getCanNodeInfo(62)->remainingTime != 0; }); }, WAIT));
    struct Row {
        unsigned int node;
        SdoTransferState state;
        unsigned int connectionRequests;
    };
    const Row rows[] = {
        {0, SDO_NODE_RESET, 0},
        {62, SDO_FINISHED, 1},
        {63, SDO_CONNECTION_FAILED, 2},
        {64, SDO_NODE_RESET, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.node);
        unsigned int requests = 0;
        runner.setObserver([&](const can_msg& frame, bool sent) {
            // Connection requests of the gateway: index 0x1F00 on 0x400 + its node.
            if (!sent && frame.msg_id == 0x400u + GATEWAY && frame.byte(1) == 0x00 && frame.byte(2) == 0x1F) {
                ++requests;
            }
        });
        SdoCallbackInfo info = request(SDO_PROTOCOL_UPLOAD, static_cast<unsigned char>(row.node), 0x2000, nullptr, 0);
        EXPECT_EQ(info.state, row.state) << sdoTransferStateToString(info.state);
        EXPECT_EQ(requests, row.connectionRequests);
        runner.setObserver(nullptr);
    }
}

} // namespace
