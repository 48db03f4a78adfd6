// Block transfers end to end on the virtual CAN bus: the gateway's SDO channels on one bus
// node, a simulated controller (its SDO server and client written from the frame tables) on
// another. Time passes in lockstep: every frame sent is received on the other side before
// both sides get their next millisecond tick.
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_services.h"
#include "support/sdo_block_test_support.h"
#include "support/sdo_test_support.h"
#include "support/temp_dir.h"
#include "tools/ctrlsim/sim_sdo_client.h"
#include "tools/ctrlsim/sim_sdo_server.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned char GATEWAY = 32;
constexpr uint8_t SIM_SERVER = 5;
constexpr uint8_t SIM_CLIENT = 10;
constexpr uint16_t INDEX = 0x2200;
constexpr uint8_t SUBINDEX = 3;
constexpr unsigned int ADDRESS = INDEX | (SUBINDEX << 16);

// The gateway's interface with its frames going to a bus node.
class VcanCanInterface : public CanInterface {
public:
    explicit VcanCanInterface(VcanNode& node) : CanInterface(nullptr), m_node(node) {}
    int sendCanMsg(can_msg* msg) override
    {
        if (!m_node.send(*msg)) {
            return -1;
        }
        ++inFlight;
        return 16;
    }
    int driver_setCanBaudRate(CanBusRate) override { return 0; }
    unsigned long inFlight = 0; // sent, not yet taken by the simulated side

private:
    VcanNode& m_node;
};

class SdoBlockVcanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string path = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(path));
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(gatewayNode.connect(path));
        ASSERT_TRUE(simNode.connect(path));
        for (int i = 0; i < 500 && hub.clientCount() != 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(hub.clientCount(), 2u);
        ASSERT_EQ(can.setCanSettings(CanSettings(oxio::DeviceCode::UNKNOWN, "gateway", GATEWAY, CAN_BUS_RATE_500K)),
            0);
        sdo = installSdoServices(can);
        CanNodeInfo* info = can.getCanNodeInfo(SIM_SERVER);
        info->remainingTime = 22;
        info->state = DEVICE_CAN_STATE_OPERATIONAL;
    }
    void TearDown() override { hub.stop(); }

    void simSend(const std::vector<can_msg>& frames)
    {
        for (const can_msg& msg : frames) {
            ASSERT_TRUE(simNode.send(msg));
            ++simInFlight;
        }
    }
    // Carries every frame in flight to the other side, and the answers, until none is left.
    void settle()
    {
        while (can.inFlight != 0 || simInFlight != 0) {
            while (can.inFlight != 0) {
                std::optional<can_msg> msg = simNode.receive(5000ms);
                ASSERT_TRUE(msg) << "a gateway frame did not arrive";
                --can.inFlight;
                simSend(simServer.handleFrame(*msg));
                simSend(simClient.handleFrame(*msg));
            }
            while (simInFlight != 0) {
                std::optional<can_msg> msg = gatewayNode.receive(5000ms);
                ASSERT_TRUE(msg) << "a simulated frame did not arrive";
                --simInFlight;
                msg->setController(1);
                can.driver_handleRecvCanMsg(*msg);
            }
        }
    }
    void tick()
    {
        settle();
        can.driver_handleMsTimer();
        simSend(simServer.tick(1));
        simSend(simClient.tick(1));
        settle();
    }
    // Ticks until `done` holds; false after `limit` ticks.
    template <typename Done> bool tickUntil(Done done, unsigned long limit = 2'000'000)
    {
        settle();
        for (unsigned long i = 0; i < limit && !done(); ++i) {
            tick();
            ++ticks;
        }
        return done();
    }
    // A block request of the gateway's client, as a requester makes it.
    std::shared_ptr<oxtest::RecordingSdoCallback> request(SdoProtocol protocol, std::vector<uint8_t>* data)
    {
        EXPECT_TRUE(sdo.client->canlock().try_acquire());
        auto callback = std::make_shared<oxtest::RecordingSdoCallback>();
        sdo.client->createSdoTransfer(ADDRESS, SIM_SERVER, protocol, callback, data ? data->data() : nullptr,
            data ? static_cast<unsigned int>(data->size()) : 0, nullptr);
        return callback;
    }

    oxtest::TempDir dir;
    VcanHub hub;
    VcanNode gatewayNode;
    VcanNode simNode;
    VcanCanInterface can{gatewayNode};
    SdoServices sdo;
    SimSdoServer simServer{SIM_SERVER};
    SimSdoClient simClient{SIM_CLIENT};
    unsigned long simInFlight = 0;
    unsigned long ticks = 0;
};

const unsigned int SIZES[] = {1, 7, 8, 63 * 7, 64 * 7, 64 * 7 + 1, 100000};

// Lost segments, counted over one transfer: the first, the 151st and every 997th. (The
// gateway's upload client re-confirms a stalled block once; only a re-confirmation that
// acknowledges a segment renews that retry, so a second loss in the block resent after an
// ackseq of 0 ends the transfer, as intended. The pattern avoids that.)
bool chosenSegment(unsigned long n)
{
    return n == 0 || n == 150 || n % 997 == 996;
}

TEST_F(SdoBlockVcanTest, GatewayDownloadsToTheSimulatedServer)
{
    for (bool lossy : {false, true}) {
        for (unsigned int size : SIZES) {
            SCOPED_TRACE(::testing::Message() << size << (lossy ? " with lost segments" : ""));
            std::vector<uint8_t> data = oxtest::blockTestData(size);
            simServer.setObject(INDEX, SUBINDEX, {});
            simServer.blocks().setLoss(nullptr, lossy ? chosenSegment : SimSegmentLoss{});
            auto callback = request(SDO_PROTOCOL_BLOCK_DOWNLOAD, &data);
            ASSERT_TRUE(tickUntil([&] { return !callback->finishes.empty(); }));
            EXPECT_EQ(callback->finishes[0].state, SDO_FINISHED);
            EXPECT_EQ(callback->finishes[0].count, size);
            EXPECT_TRUE(simServer.object(INDEX, SUBINDEX) == data);
            if (lossy) {
                EXPECT_GT(simServer.blocks().stats().segmentsLost, 0u);
            }
        }
    }
    EXPECT_EQ(simServer.blocks().stats().downloads, 2 * std::size(SIZES));
}

TEST_F(SdoBlockVcanTest, GatewayUploadsFromTheSimulatedServer)
{
    for (bool lossy : {false, true}) {
        for (unsigned int size : SIZES) {
            SCOPED_TRACE(::testing::Message() << size << (lossy ? " with lost segments" : ""));
            std::vector<uint8_t> data = oxtest::blockTestData(size);
            simServer.setObject(INDEX, SUBINDEX, data);
            simServer.blocks().setLoss(lossy ? chosenSegment : SimSegmentLoss{}, nullptr);
            auto callback = request(SDO_PROTOCOL_BLOCK_UPLOAD, nullptr);
            ASSERT_TRUE(tickUntil([&] { return !callback->finishes.empty(); }));
            EXPECT_EQ(callback->finishes[0].state, SDO_FINISHED);
            EXPECT_EQ(callback->finishes[0].count, size);
            EXPECT_TRUE(callback->finishes[0].data == data);
        }
    }
    EXPECT_EQ(simServer.blocks().stats().uploads, 2 * std::size(SIZES));
}

TEST_F(SdoBlockVcanTest, SimulatedClientDownloadsToTheGateway)
{
    for (bool lossy : {false, true}) {
        for (unsigned int size : SIZES) {
            SCOPED_TRACE(::testing::Message() << size << (lossy ? " with lost segments" : ""));
            std::vector<uint8_t> data = oxtest::blockTestData(size);
            std::vector<uint8_t> target(size);
            can.objectDictionary().removeObject(ADDRESS);
            can.objectDictionary().addObject(ADDRESS, std::make_unique<CanRefObject>(target.data(), size));
            simSend(simClient.startBlockDownload(GATEWAY, INDEX, SUBINDEX, data, 1,
                lossy ? chosenSegment : SimSegmentLoss{}));
            ASSERT_TRUE(tickUntil([&] { return !simClient.busy(); }));
            EXPECT_STREQ(simSdoStatusText(simClient.result().status), "done");
            EXPECT_TRUE(target == data);
            EXPECT_EQ(simClient.blockSegmentsLost() != 0, lossy);
        }
    }
}

TEST_F(SdoBlockVcanTest, SimulatedClientUploadsFromTheGateway)
{
    for (bool lossy : {false, true}) {
        for (unsigned int size : SIZES) {
            SCOPED_TRACE(::testing::Message() << size << (lossy ? " with lost segments" : ""));
            std::vector<uint8_t> data = oxtest::blockTestData(size);
            can.objectDictionary().removeObject(ADDRESS);
            can.objectDictionary().addObject(ADDRESS, std::make_unique<CanRefObject>(data.data(), size));
            simSend(simClient.startBlockUpload(GATEWAY, INDEX, SUBINDEX, lossy ? chosenSegment : SimSegmentLoss{}));
            ASSERT_TRUE(tickUntil([&] { return !simClient.busy(); }));
            EXPECT_STREQ(simSdoStatusText(simClient.result().status), "done");
            EXPECT_TRUE(simClient.result().data == data);
            EXPECT_EQ(simClient.blockSegmentsLost() != 0, lossy);
        }
    }
}

} // namespace
