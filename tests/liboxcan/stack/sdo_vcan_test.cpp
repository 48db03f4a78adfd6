// End to end on the virtual bus: the gateway's client channel against a simulated node's
// SDO server, and a simulated client against the gateway's server channels.
#include "liboxcan/stack/can_ref_object.h"
#include "support/sdo_vcan_gateway.h"

#include <gtest/gtest.h>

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

} // namespace
