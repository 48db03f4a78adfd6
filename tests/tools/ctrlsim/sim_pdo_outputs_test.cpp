// The outputs and the heartbeat of a simulated node, driven by ticks.
#include "tools/ctrlsim/sim_heartbeat.h"
#include "tools/ctrlsim/sim_pdo_frames.h"
#include "tools/ctrlsim/sim_pdo_outputs.h"

#include <gtest/gtest.h>

namespace {

using namespace SimPdoFrame;

// Keeps only the identifiers, so a test can compare the sequence of frames sent.
std::vector<uint32_t> ids(const std::vector<can_msg>& frames)
{
    std::vector<uint32_t> out;
    for (const can_msg& frame : frames) {
        out.push_back(frame.msg_id);
    }
    return out;
}

// On its first tick, a short-format node sends unit frames, then value groups, then digital
// states; later ticks send only what changed on the bus, until the period comes round.
TEST(SimPdoOutputsTest, ShortNodeSendsUnitsThenGroupsThenChangesOnly)
{
    SimPdoOutputs outputs(5, SimAnalogFormat::Short, 1000, 10000);
    EXPECT_TRUE(outputs.setAnalog(1, 21.5, 1));
    EXPECT_TRUE(outputs.setAnalog(18, 55.0, 8));
    EXPECT_FALSE(outputs.setAnalog(33, 1.0, 1)); // the short format ends at 32
    EXPECT_TRUE(outputs.setDigital(2, true));

    std::vector<can_msg> first = outputs.tick(0);
    // Unit groups 0 (outputs 1-6), 2 (13-18) and 6 (digital 1-6), then groups 0 and 4, digital.
    EXPECT_EQ(ids(first), (std::vector<uint32_t>{0x1C5, 0x1C5, 0x1C5, 0x205, 0x245, 0x185}));
    // Bytes 2 to 7 of a unit frame hold six units: output 1's unit 1 at byte 2, output 18's unit 8
    // at byte 7, and digital 2's unit 43 at byte 3.
    EXPECT_EQ(first[0].byte(1), 0);
    EXPECT_EQ(first[0].byte(2), 1);
    EXPECT_EQ(first[1].byte(1), 2);
    EXPECT_EQ(first[1].byte(7), 8); // output 18 is the sixth of group 2
    EXPECT_EQ(first[2].byte(1), 6);
    EXPECT_EQ(first[2].byte(3), 43);
    // 21.5 with unit 1 gives 215 in the low half of group 0; output 18 is second of group 4
    // (outputs 17 to 20), so 55.0 with unit 8 gives 550 in the high half.
    EXPECT_EQ(first[3].data_a & 0xFFFF, 215u);
    EXPECT_EQ(first[4].data_a >> 16, 550u);
    // Digital output 2 is bit 1, so data_a is 2.
    EXPECT_EQ(first[5].data_a, 2u);

    EXPECT_TRUE(outputs.tick(100).empty());
    // Change is judged on the raw value: 21.52 truncates to 215, just as 21.5 does.
    outputs.setAnalog(1, 21.52, 1); // the same on the bus: nothing to send
    EXPECT_TRUE(outputs.tick(100).empty());
    outputs.setAnalog(2, 30.0, 1); // new output of a known unit group: units again
    std::vector<can_msg> changed = outputs.tick(100);
    // All three unit frames go out again, followed only by group 0, which holds the new value.
    EXPECT_EQ(ids(changed), (std::vector<uint32_t>{0x1C5, 0x1C5, 0x1C5, 0x205}));
    outputs.setDigital(2, false);
    EXPECT_EQ(ids(outputs.tick(100)), std::vector<uint32_t>{0x185});
    // The period: all values again (700 ms after the last full send).
    EXPECT_EQ(ids(outputs.tick(600)), (std::vector<uint32_t>{0x205, 0x245, 0x185}));
}

// In the long format, each analog output gets a frame of its own, with its unit inside.
TEST(SimPdoOutputsTest, LongNodeSendsOneFrameEachWithItsUnit)
{
    SimPdoOutputs outputs(7, SimAnalogFormat::Long, 1000, 10000);
    EXPECT_TRUE(outputs.setAnalog(40, -2.5, 1));
    EXPECT_TRUE(outputs.setDigital(40, true));
    std::vector<can_msg> first = outputs.tick(0);
    // No analog unit frames in the long format; digital group 12 holds outputs 37-42.
    ASSERT_EQ(ids(first), (std::vector<uint32_t>{0x1C7, 0x1C7, 0x187}));
    // Digital unit groups start at 6, six outputs each, so outputs 37 to 42 fall in group 12, and
    // output 40, the fourth of them, has its unit 43 at byte 5.
    EXPECT_EQ(first[0].byte(0), 1);
    EXPECT_EQ(first[0].byte(1), 12);
    EXPECT_EQ(first[0].byte(5), 43);
    EXPECT_EQ(first[1].byte(0), 2);
    EXPECT_EQ(first[1].byte(1), 39);
    EXPECT_EQ(first[1].byte(2), 1);
    // -2.5 with one decimal gives -25, stored as a signed 32-bit value in data_b.
    EXPECT_EQ(static_cast<int32_t>(first[1].data_b), -25);
    EXPECT_EQ(first[2].byte(4), 0x80);
    outputs.setAnalog(40, -2.6, 1);
    // Only the frame of the changed output is sent.
    std::vector<can_msg> changed = outputs.tick(10);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(changed[0].data_b), -26);
}

// A request for another node gets no answer; this node answers with one info frame per output that
// has been set, including a digital output set to false.
TEST(SimPdoOutputsTest, InformationRequestIsAnsweredForEveryOutputWithAValue)
{
    SimPdoOutputs outputs(5, SimAnalogFormat::Short);
    outputs.setAnalog(3, 21.5, 1);
    outputs.setDigital(1, true);
    outputs.setDigital(2, false);
    EXPECT_TRUE(outputs.handleFrame(mpdoRequest(6)).empty());
    std::vector<can_msg> info = outputs.handleFrame(mpdoRequest(5));
    ASSERT_EQ(info.size(), 3u);
    std::vector<Value> a = decode(info[0]);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(describe(a[0]), "node 5 analog 3 = 215 unit 1 (info)");
    EXPECT_EQ(describe(decode(info[1]).at(0)), "node 5 digital 1 = 1 unit 43 (info)");
    EXPECT_EQ(describe(decode(info[2]).at(0)), "node 5 digital 2 = 0 unit 43 (info)");
}

// The first tick sends at once; after that, nothing goes out until another 10000 ms have passed.
TEST(SimHeartbeatTest, SendsAtOnceThenEveryPeriod)
{
    SimHeartbeat heartbeat(5, 136, 0, 10000);
    std::vector<can_msg> first = heartbeat.tick(0);
    ASSERT_EQ(first.size(), 1u);
    // 0x700 plus node 5.
    EXPECT_EQ(first[0].msg_id, 0x705u);
    EXPECT_EQ(first[0].frame, 8);
    EXPECT_EQ(first[0].data_a, 0x00018805u); // operational, 136, sub-generation 1, features 0
    EXPECT_EQ(first[0].data_b, 0u);
    EXPECT_TRUE(heartbeat.tick(9999).empty());
    EXPECT_EQ(heartbeat.tick(1).size(), 1u);

    // The authorisation value goes into data_b of later heartbeats, and the boot-up message is a
    // single zero byte.
    heartbeat.setAuthorisation(0x01020304);
    can_msg boot = heartbeat.bootUp();
    EXPECT_EQ(boot.frame, 1);
    EXPECT_EQ(boot.byte(0), 0);
    EXPECT_TRUE(heartbeat.tick(9999).empty());
    std::vector<can_msg> next = heartbeat.tick(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].data_b, 0x01020304u);

    // A silent heartbeat sends nothing, even after a full period.
    heartbeat.setSilent(true);
    EXPECT_TRUE(heartbeat.tick(10000).empty());
    // v2 puts its second argument in byte 0 and its third in byte 1 (138 is 0x8A), while a v1
    // frame is one byte long.
    EXPECT_EQ(SimHeartbeat::v2(7, 5, 138, 1, 1).data_a, 0x01018A05u);
    EXPECT_EQ(SimHeartbeat::v1(7, 5).frame, 1);
}

} // namespace
