/*
 * Drives the heartbeat handling of a test CAN interface set up as node 55 of an RVK device, using
 * simulated seconds and injected frames. Each second tick counts down the own 10 s send period and
 * every monitored node's 22 s timeout. Received heartbeats update the node records, which are
 * reported to a recording callback when a node appears, changes device or is lost. Represented
 * nodes are announced once when activated and then repeated with every own heartbeat. Log output
 * is captured so that the level, facility and decoded text can be checked.
 */
#include "liboxcan/stack/can_heartbeat.h"
#include "support/can_test_interface.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oxtest::RecordingCanCallback;
using oxtest::TestCanInterface;

class CanHeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a fresh callback and interface, so the counters of the events and sent
        // frames start at zero.
        callback = std::make_shared<RecordingCanCallback>();
        can = std::make_unique<TestCanInterface>(callback);
        ASSERT_TRUE(can->setup(CanSettings(oxio::DeviceCode::RVK, "RVK", 55, CAN_BUS_RATE_50K)));
    }

    // Short heartbeat: a 1-byte frame on 0x700 plus the node number, carrying only the state byte.
    static can_msg v1(unsigned int node, uint8_t state) { return can_msg(1, 0x700 + node, state, 0); }
    // Long heartbeat: an 8-byte frame with state 5 in byte 0, the device in byte 1, the
    // sub-generation in byte 2, the features in byte 3, and the authorisation word in data_b.
    static can_msg v2(unsigned int node, uint8_t device, uint8_t subGen = 1, uint8_t features = 1, uint32_t auth = 0)
    {
        return can_msg(8, 0x700 + node, 5u | (device << 8) | (subGen << 16) | (static_cast<uint32_t>(features) << 24), auth);
    }

    std::shared_ptr<RecordingCanCallback> callback;
    std::unique_ptr<TestCanInterface> can;
    oxtest::LogCapture log;
};

TEST_F(CanHeartbeatTest, OwnHeartbeatEveryTenSecondsInBothFormats)
{
    // Nine seconds are one short of the 10 s period, so nothing has been sent yet.
    can->seconds(9);
    EXPECT_TRUE(can->sent.empty());
    can->seconds(1);
    // One period produces two frames on the same identifier: the 1-byte form followed by the
    // 8-byte form.
    ASSERT_EQ(can->sent.size(), 2u);
    EXPECT_EQ(can->sent[0].msg_id, 0x700u + 55);
    EXPECT_EQ(can->sent[0].frame, 1);
    EXPECT_EQ(can->sent[0].data_a, 5u);
    EXPECT_EQ(can->sent[1].msg_id, 0x737u);
    EXPECT_EQ(can->sent[1].frame, 8);
    // 0x0101A405 read byte by byte from the low end gives 05, A4, 01, 01.
    EXPECT_EQ(can->sent[1].data_a, 0x0101A405u); // state 5, device 164, sub-generation 1, long analog format
    EXPECT_EQ(can->sent[1].data_b, 0u);

    // The period restarts after each send, so again nine seconds pass silently and the tenth
    // sends.
    can->seconds(9);
    EXPECT_EQ(can->sent.size(), 2u);
    can->seconds(1);
    ASSERT_EQ(can->sent.size(), 4u);
    EXPECT_EQ(can->sent[2].frame, 1);
    EXPECT_EQ(can->sent[3].frame, 8);
}

TEST_F(CanHeartbeatTest, OwnHeartbeatFollowsTheCurrentNodeNumber)
{
    ASSERT_EQ(can->setCanSettings(CanSettings(oxio::DeviceCode::GWX2, "GWX2", 12, CAN_BUS_RATE_50K)), 0);
    can->seconds(10);
    ASSERT_EQ(can->sent.size(), 2u);
    // 0x70C is 0x700 + 12, so the new node number is used from the next heartbeat on without a new
    // setup.
    EXPECT_EQ(can->sent[0].msg_id, 0x70Cu);
    // The device byte follows the device code: 164 for RVK, 165 for GWX2.
    EXPECT_EQ(can->sent[1].byte(1), 165);
}

TEST_F(CanHeartbeatTest, NodeIsLost22SecondsAfterItsLastHeartbeatOnce)
{
    // A heartbeat every 10 s keeps restarting the 22 s timeout, so no loss is reported during
    // these 50 s.
    for (int period = 0; period < 5; ++period) {
        can->receive(v1(9, 5));
        can->seconds(10);
    }
    ASSERT_EQ(callback->nodeEvents.size(), 1u); // the first heartbeat made the node known
    EXPECT_EQ(callback->nodeEvents[0].node, 9);
    EXPECT_EQ(callback->nodeEvents[0].state, DEVICE_CAN_STATE_OPERATIONAL);
    EXPECT_FALSE(callback->nodeEvents[0].timeout);

    // Last heartbeat 10 s ago; lost 12 s from now.
    can->seconds(11);
    EXPECT_EQ(callback->nodeEvents.size(), 1u);
    // 21 of the 22 s have passed since the last heartbeat, leaving 1 s.
    EXPECT_EQ(can->getCanNodeInfo(9)->remainingTime, 1);
    can->seconds(1);
    ASSERT_EQ(callback->nodeEvents.size(), 2u);
    EXPECT_TRUE(callback->nodeEvents[1].timeout);
    EXPECT_EQ(callback->nodeEvents[1].node, 9);
    EXPECT_TRUE(can->getCanNodeInfo(9)->hasTimeout());
    // The loss is also written to the log exactly once.
    EXPECT_EQ(log.count("CAN bus node error, node number: 9\n"), 1u);
    EXPECT_EQ(log.matching("CAN bus node error")[0].facility, oxio::Log::FACILITY_USER);
    EXPECT_EQ(log.matching("CAN bus node error")[0].priority, 4);

    // Once a node is marked lost, further ticks report nothing more for it.
    can->seconds(60);
    EXPECT_EQ(callback->nodeEvents.size(), 2u);

    // A heartbeat after the loss brings the node back with one report.
    can->receive(v1(9, 5));
    ASSERT_EQ(callback->nodeEvents.size(), 3u);
    EXPECT_FALSE(callback->nodeEvents[2].timeout);
    EXPECT_EQ(can->getCanNodeInfo(9)->heartbeatMark, 3);
}

TEST_F(CanHeartbeatTest, RegistrationAndDeviceChange)
{
    // A first long heartbeat registers the device, its sub-generation and its features, and stores
    // its authorisation word.
    can->receive(v2(20, 0x80, 1, 1, 0xDEADBEEF));
    ASSERT_EQ(callback->nodeEvents.size(), 1u);
    EXPECT_EQ(callback->nodeEvents[0].deviceId, 0x80);
    EXPECT_EQ(callback->nodeEvents[0].subGeneration, 1);
    EXPECT_EQ(callback->nodeEvents[0].features, 1);
    EXPECT_FALSE(callback->nodeEvents[0].deviceChanged);
    const CanNodeInfo* info = can->getCanNodeInfo(20);
    EXPECT_EQ(info->deviceId, 0x80);
    EXPECT_EQ(info->heartbeatMark, 3);
    // Right after a heartbeat the full 22 s remain.
    EXPECT_EQ(info->remainingTime, 22);
    EXPECT_EQ(info->controller, 1);
    berechtigung_struct auth;
    can->getNodeBerechtigung(&auth, 20);
    // The long heartbeat's data_b lands in the second field of the stored record.
    EXPECT_EQ(auth, (berechtigung_struct{0, 0xDEADBEEF, 0}));

    // An identical heartbeat changes nothing, so no new report is made.
    can->receive(v2(20, 0x80, 1, 1, 0xDEADBEEF));
    EXPECT_EQ(callback->nodeEvents.size(), 1u);

    // Another device under the same number.
    can->receive(v2(20, 0x81));
    // A different device byte under a known number is reported as a change, with the device id
    // cleared to 0 and the authorisation record zeroed.
    ASSERT_EQ(callback->nodeEvents.size(), 2u);
    EXPECT_TRUE(callback->nodeEvents[1].deviceChanged);
    EXPECT_EQ(callback->nodeEvents[1].deviceId, 0);
    EXPECT_EQ(callback->nodeEvents[1].state, DEVICE_CAN_STATE_OPERATIONAL);
    can->getNodeBerechtigung(&auth, 20);
    EXPECT_EQ(auth, berechtigung_struct{});

    // Only the next heartbeat registers the new device, here with features 0, so the long analog
    // format is not supported.
    can->receive(v2(20, 0x81, 1, 0));
    ASSERT_EQ(callback->nodeEvents.size(), 3u);
    EXPECT_EQ(callback->nodeEvents[2].deviceId, 0x81);
    EXPECT_FALSE(callback->nodeEvents[2].deviceChanged);
    EXPECT_FALSE(can->getCanNodeInfo(20)->supports(CAN_FEATURE_LONG_ANALOG));
}

TEST_F(CanHeartbeatTest, BootUpClearsTheDeviceAndResetsTheSdoChannelsOfThatNode)
{
    // This probe records every node reset that the interface passes to the two SDO services.
    struct ResetProbe : CanService {
        using CanService::CanService;
        std::vector<unsigned int> resets;
        void handleRecvCanMsg(can_msg*) override {}
        void canNodeReset(unsigned int node) override { resets.push_back(node); }
    };
    auto client = std::make_shared<ResetProbe>(*can);
    auto server = std::make_shared<ResetProbe>(*can);
    can->setService(CanInterface::Service::Client, client);
    can->setService(CanInterface::Service::ServerContainer, server);

    can->receive(v2(7, 0x88, 1, 1, 0x1234));
    ASSERT_EQ(callback->nodeEvents.size(), 1u);
    // A 1-byte frame with state 0 on 0x707 is a boot-up of node 7.
    can->receive(can_msg(1, 0x707, 0, 0));
    ASSERT_EQ(callback->nodeEvents.size(), 2u);
    EXPECT_EQ(callback->nodeEvents[1].node, 7);
    EXPECT_EQ(callback->nodeEvents[1].state, DEVICE_CAN_STATE_OPERATIONAL); // the state stays as it was
    // The boot-up clears the device id and the authorisation record and resets both SDO channels
    // for that node.
    EXPECT_EQ(callback->nodeEvents[1].deviceId, 0);
    EXPECT_EQ(client->resets, std::vector<unsigned int>{7});
    EXPECT_EQ(server->resets, std::vector<unsigned int>{7});
    berechtigung_struct auth;
    can->getNodeBerechtigung(&auth, 7);
    EXPECT_EQ(auth, berechtigung_struct{});

    // A second boot-up has nothing to clear: resets, no report.
    can->receive(can_msg(1, 0x707, 0, 0));
    EXPECT_EQ(callback->nodeEvents.size(), 2u);
    EXPECT_EQ(client->resets.size(), 2u);

    // A lost node resets the channels as well.
    can->seconds(22);
    EXPECT_EQ(client->resets.size(), 3u);
    EXPECT_EQ(server->resets.back(), 7u);
}

TEST_F(CanHeartbeatTest, OtherStatesAndLengthsLeaveTheRecordAlone)
{
    // State 127 and a 4-byte frame are neither a heartbeat nor a boot-up that the record accepts,
    // so the state stays unknown and no countdown starts.
    can->receive(v1(3, 127));
    can->receive(can_msg(4, 0x703, 5, 0));
    const CanNodeInfo* info = can->getCanNodeInfo(3);
    EXPECT_EQ(info->state, DEVICE_CAN_STATE_UNKNOWN);
    EXPECT_EQ(info->remainingTime, 0);
    EXPECT_TRUE(callback->nodeEvents.empty());
    EXPECT_EQ(info->controller, 1); // the controller byte is kept from every heartbeat
}

TEST_F(CanHeartbeatTest, NodeZeroHasARecordAndNode63None)
{
    // Node 0 has its own record, so its heartbeat is accepted and reported.
    can->receive(v2(0, 0x85));
    EXPECT_EQ(can->getCanNodeInfo(0)->deviceId, 0x85);
    // The records cover nodes 0 to 62, so number 63 has no record and its heartbeat produces no
    // report.
    EXPECT_EQ(can->getCanNodeInfo(63), nullptr);
    can->receive(v2(63, 0x85));
    EXPECT_EQ(callback->nodeEvents.size(), 1u);
}

TEST_F(CanHeartbeatTest, RepresentedCoeNodes)
{
    CanHeartbeat* heartbeat = can->heartbeat();
    // Numbers 63 and 0 fall outside the range 1 to 62 that can be represented, so nothing is sent.
    heartbeat->activateBroadcastForCoeNode(63);
    heartbeat->activateBroadcastForCoeNode(0);
    EXPECT_TRUE(can->sent.empty());

    heartbeat->activateBroadcastForCoeNode(5);
    ASSERT_EQ(can->sent.size(), 1u);
    EXPECT_EQ(can->sent[0].msg_id, 0x705u);
    EXPECT_EQ(can->sent[0].frame, 8);
    // A represented node is announced as device 127 (0x7F), state 5, sub-generation 1 and features
    // 1, with a zero data_b.
    EXPECT_EQ(can->sent[0].data_a, 0x01017F05u);
    EXPECT_EQ(can->sent[0].data_b, 0u);
    const CanNodeInfo* info = can->getCanNodeInfo(5);
    // The announcement also fills that node's own record and reports it like any received
    // heartbeat.
    EXPECT_EQ(info->state, DEVICE_CAN_STATE_OPERATIONAL);
    EXPECT_EQ(info->deviceId, 127);
    ASSERT_EQ(callback->nodeEvents.size(), 1u);
    EXPECT_EQ(callback->nodeEvents[0].deviceId, 127);

    // Activating the same node again sends nothing more.
    heartbeat->activateBroadcastForCoeNode(5);
    EXPECT_EQ(can->sent.size(), 1u);
    // Activating node 55 still sends its announcement once.
    heartbeat->activateBroadcastForCoeNode(55); // the gateway's own number: represented but not repeated
    EXPECT_EQ(can->sent.size(), 2u);

    can->sent.clear();
    can->seconds(10);
    // The repeat for node 5 follows the own two frames in the same period.
    ASSERT_EQ(can->sent.size(), 3u); // own V1, own V2, node 5
    EXPECT_EQ(can->sent[2].msg_id, 0x705u);
    // Repeated with each own heartbeat, the represented node never times out.
    can->seconds(60);
    EXPECT_FALSE(can->getCanNodeInfo(5)->hasTimeout());
    for (const CanNodeInfoEvent& event : callback->nodeEvents) {
        EXPECT_FALSE(event.node == 5 && event.timeout);
    }
    // Under the gateway's own number nothing is repeated, so that record runs out.
    EXPECT_TRUE(can->getCanNodeInfo(55)->hasTimeout());
}

// Every represented node of the range 1 to 62 is repeated with each own heartbeat, in
// node order, except one under the gateway's own number: the gateway's own frames already
// speak for that number.
TEST(CanHeartbeatRepresented, RepeatedForTheWholeRangeExceptTheOwnNode)
{
    // ownNode is the gateway's number; represented lists the activation order; repeated is the
    // expected send order after the own frames.
    struct Case {
        unsigned int ownNode;
        std::vector<unsigned int> represented;
        std::vector<unsigned int> repeated;
    };
    // Cases cover both ends of the range, the own node at 62 and at 1, and an unsorted list that
    // must come out in node order without 30.
    const Case cases[] = {
        {55, {62}, {62}},
        {55, {1, 62}, {1, 62}},
        {62, {61, 62}, {61}},
        {1, {2, 1}, {2}},
        {30, {62, 30, 1, 31}, {1, 31, 62}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("own node " + std::to_string(c.ownNode));
        auto callback = std::make_shared<RecordingCanCallback>();
        TestCanInterface can(callback);
        ASSERT_TRUE(can.setup(CanSettings(oxio::DeviceCode::RVK, "RVK", c.ownNode, CAN_BUS_RATE_50K)));
        for (unsigned int node : c.represented) {
            can.heartbeat()->activateBroadcastForCoeNode(node);
        }
        // Each activation sends its announcement immediately, including the one under the own
        // number.
        ASSERT_EQ(can.sent.size(), c.represented.size()); // each one once, at once

        // Three periods show that the repeat list stays the same from one period to the next.
        for (int period = 0; period < 3; ++period) {
            can.sent.clear();
            can.seconds(10);
            ASSERT_EQ(can.sent.size(), 2 + c.repeated.size()) << "period " << period;
            EXPECT_EQ(can.sent[0].msg_id, 0x700u + c.ownNode);
            EXPECT_EQ(can.sent[1].msg_id, 0x700u + c.ownNode);
            // Both the own long frame and a represented frame under the own number would use 0x700
            // + ownNode; device byte 164 rather than 127 tells them apart.
            EXPECT_EQ(can.sent[1].byte(1), 164); // the own frame, not a represented one
            for (size_t i = 0; i < c.repeated.size(); ++i) {
                EXPECT_EQ(can.sent[2 + i].msg_id, 0x700u + c.repeated[i]);
                EXPECT_EQ(can.sent[2 + i].data_a, 0x01017F05u);
                EXPECT_EQ(can.sent[2 + i].data_b, 0u);
            }
        }
        // The repeats keep the records of the represented nodes alive.
        for (unsigned int node : c.repeated) {
            EXPECT_FALSE(can.getCanNodeInfo(static_cast<unsigned char>(node))->hasTimeout()) << node;
            EXPECT_EQ(can.getCanNodeInfo(static_cast<unsigned char>(node))->deviceId, 127) << node;
        }
        for (const CanNodeInfoEvent& event : callback->nodeEvents) {
            // Only a record under the own number may time out, since nothing repeats it.
            EXPECT_FALSE(event.timeout && event.node != c.ownNode) << "node " << int(event.node);
        }
    }
}

TEST_F(CanHeartbeatTest, DecodedLogLine)
{
    // Frame and decoded logging are switched on for every function code.
    can->setLoggingLvl(oxcan::LOG_FRAME | oxcan::LOG_DECODED, oxcan::ID_MAPPING_ALL);
    log.clear();
    can->receive(v2(37, 0x8A));
    // 0x8A is printed as a lower-case hex device id after the node number and the state name.
    auto lines = log.matching(" node:37 operational device_id:0x8a");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 7);
    // Each data word is printed in bus byte order, so data_a 0x01018A05 becomes 058a0101, and the
    // raw frame appears twice before the decoded text.
    EXPECT_NE(lines[0].text.find(" 0x725 058a0101 00000000 0x725 058a0101 00000000 node:37"), std::string::npos)
        << lines[0].text;

    log.clear();
    // Filtering on the heartbeat function code is enough for the decoded line of a boot-up frame.
    can->setLoggingLvl(oxcan::LOG_DECODED, CanHeartbeat::FUNCTION_CODE);
    can->receive(can_msg(1, 0x725, 0, 0));
    EXPECT_EQ(log.count(" node:37 bootup"), 1u);
}

TEST_F(CanHeartbeatTest, OnlyTheFirstFrameOfARepresentedNodeIsLogged)
{
    // Only decoded logging is on, and only for heartbeat frames.
    can->setLoggingLvl(oxcan::LOG_DECODED, CanHeartbeat::FUNCTION_CODE);
    log.clear();
    can->heartbeat()->activateBroadcastForCoeNode(5);
    // Decoded text is collected while sending and is flushed by the next millisecond tick.
    can->driver_handleMsTimer(); // the stream is printed with the next tick
    EXPECT_EQ(log.count(" node:5 operational device_id:0x7f"), 1u);

    can->seconds(10);
    // The first frame for node 5 is the announcement; the fourth is its repeat after the own
    // frames.
    ASSERT_EQ(can->sent.size(), 4u); // node 5 at once, then own V1, own V2 and node 5 again
    EXPECT_EQ(can->sent[3].msg_id, 0x705u);
    // The repeat of node 5 adds no second log line.
    EXPECT_EQ(log.count(" node:5 operational"), 1u);
    EXPECT_EQ(log.count(" node:55 operational"), 1u); // one debug line carries both own frames
    // The own short frame and the own long frame are joined into one line instead of two.
    EXPECT_EQ(log.count(" node:55 operational node:55 operational device_id:0xa4"), 1u);
}

} // namespace
