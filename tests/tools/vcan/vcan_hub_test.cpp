/*
 * Tests the in-process VcanHub with VcanNode clients and raw SEQPACKET sockets. Frames go to every
 * client but the sender, in order. Malformed messages are counted and logged once per client.
 * Clients may join and leave while frames flow. A client's last frame is still forwarded when it
 * arrives together with the hang-up. The socket file is removed only when the hub is destroyed.
 */
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

class VcanHubTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(path));
        ASSERT_TRUE(hub.start());
    }
    // Polls clientCount every 10 ms for up to about 5 seconds, since the hub accepts connections
    // on its own thread; the final assertion fails the test if the count never matches.
    void waitForClients(size_t count)
    {
        for (int i = 0; i < 500 && hub.clientCount() != count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(hub.clientCount(), count);
    }

    oxtest::TempDir dir;
    std::string path;
    VcanHub hub;
};

TEST_F(VcanHubTest, FramesGoToEveryOtherClientInOrder)
{
    VcanNode a, b, c;
    ASSERT_TRUE(a.connect(path));
    ASSERT_TRUE(b.connect(path));
    ASSERT_TRUE(c.connect(path));
    waitForClients(3);

    for (uint32_t i = 0; i < 200; ++i) {
        // 200 frames cycle through 64 ids, 0x180 to 0x1BF, and carry i and ~i. For example, frame
        // 65 has id 0x181 with data_a 65.
        ASSERT_TRUE(a.send(can_msg(8, 0x180 + (i % 0x40), i, ~i)));
    }
    for (VcanNode* receiver : {&b, &c}) {
        for (uint32_t i = 0; i < 200; ++i) {
            auto got = receiver->expectFrame(CanFramePattern::withId(0x180 + (i % 0x40)).len(8), 5000ms);
            ASSERT_TRUE(got) << got.message;
            // Ids repeat every 64 frames, so the data words are what prove the frames arrive in
            // the order sent.
            ASSERT_EQ(got.frame.data_a, i);
            ASSERT_EQ(got.frame.data_b, ~i);
        }
    }
    // The sender does not hear itself.
    EXPECT_TRUE(a.collectFrames(100ms).empty());

    ASSERT_TRUE(c.send(can_msg(1, 0x725, 5, 0)));
    // can_msg(1, 0x725, 5, 0) has length 1 and data_a 5; byte 0 is the low byte of data_a, hence
    // byte(0, 5).
    EXPECT_TRUE(a.expectFrame(CanFramePattern::withId(0x725).byte(0, 5), 5000ms));
    EXPECT_TRUE(b.expectFrame(CanFramePattern::withId(0x725), 5000ms));
}

TEST_F(VcanHubTest, ExpectationNamesTheFramesSeen)
{
    VcanNode a, b;
    ASSERT_TRUE(a.connect(path));
    ASSERT_TRUE(b.connect(path));
    waitForClients(2);
    ASSERT_TRUE(a.send(can_msg(2, 0x185, 0xCDAB, 0)));
    // The hub thread may be slow to forward on a busy machine: wait again until the frame
    // has been seen, so that the message can name it.
    VcanExpectation got;
    // Up to 20 waits of 500 ms each. The loop stops early once the message lists frame 0x185, or
    // if 0x186 did arrive.
    for (int i = 0; i < 20; ++i) {
        got = b.expectFrame(CanFramePattern::withId(0x186), 500ms);
        if (got || got.message.find(" 0x185") != std::string::npos) {
            break;
        }
    }
    EXPECT_FALSE(got);
    EXPECT_NE(got.message.find("id=0x186"), std::string::npos) << got.message;
    // data_a 0xCDAB prints as "abcd0000" because the bytes are listed lowest first.
    EXPECT_NE(got.message.find(" 0x185 abcd0000 00000000 len 2"), std::string::npos) << got.message;
}

TEST_F(VcanHubTest, InvalidMessagesAreRefusedAndReportedOncePerClient)
{
    oxtest::LogCapture log;
    int raw = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(raw, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    VcanNode listener;
    ASSERT_TRUE(listener.connect(path));
    waitForClients(2);

    // Only messages of a can_frame's 16 bytes are accepted. The 8-byte and 24-byte messages are
    // refused for their size, and the third for a length byte of 9, above the 8 data bytes. Only
    // the fourth reaches the listener, so three are refused.
    unsigned char shortMessage[8] = {};
    unsigned char longMessage[24] = {};
    unsigned char badLength[16] = {0x85, 0x01, 0, 0, 9}; // length byte 9
    ASSERT_EQ(send(raw, shortMessage, sizeof(shortMessage), 0), 8);
    ASSERT_EQ(send(raw, longMessage, sizeof(longMessage), 0), 24);
    ASSERT_EQ(send(raw, badLength, sizeof(badLength), 0), 16);
    unsigned char good[16] = {0x85, 0x01, 0, 0, 1, 0, 0, 0, 0x42};
    ASSERT_EQ(send(raw, good, sizeof(good), 0), 16);

    auto got = listener.expectFrame(CanFramePattern::withId(0x185), 5000ms);
    ASSERT_TRUE(got) << got.message;
    EXPECT_EQ(got.frame.byte(0), 0x42);
    EXPECT_TRUE(listener.collectFrames(100ms).empty());
    EXPECT_EQ(hub.refusedMessages(), 3u);
    // All three refusals come from one client, yet the hub logs a single line.
    EXPECT_EQ(log.count("sent an invalid frame"), 1u);
    close(raw);
}

TEST_F(VcanHubTest, ClientsComeAndGoWhileTheBusRuns)
{
    VcanNode steady;
    ASSERT_TRUE(steady.connect(path));
    for (int round = 0; round < 20; ++round) {
        VcanNode talker;
        ASSERT_TRUE(talker.connect(path));
        ASSERT_TRUE(talker.send(can_msg(1, 0x700 + round, 5, 0)));
        // gone before the hub may have served it
    }
    // Frames of different clients have no order among each other; each arrives once.
    std::multiset<uint32_t> ids;
    // Collects in 10 ms slices, up to 500 rounds, until all 20 ids are in. The multiset would also
    // show an id delivered twice.
    for (int i = 0; i < 500 && ids.size() < 20; ++i) {
        for (const can_msg& msg : steady.collectFrames(10ms)) {
            ids.insert(msg.msg_id);
        }
    }
    std::multiset<uint32_t> expected;
    for (uint32_t round = 0; round < 20; ++round) {
        expected.insert(0x700 + round);
    }
    EXPECT_EQ(ids, expected);
    // Each talker was destroyed at the end of its round, so only steady remains connected.
    waitForClients(1);

    VcanNode late;
    ASSERT_TRUE(late.connect(path));
    waitForClients(2);
    ASSERT_TRUE(late.send(can_msg(1, 0x701, 5, 0)));
    EXPECT_TRUE(steady.expectFrame(CanFramePattern::withId(0x701), 5000ms));
}

TEST_F(VcanHubTest, LastFramesOfAClientThatLeavesWithFramesUnreadStillGoOut)
{
    VcanNode a;
    ASSERT_TRUE(a.connect(path));
    int b = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(b, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    waitForClients(2);

    // b leaves a frame from the bus unread ...
    ASSERT_TRUE(a.send(can_msg(1, 0x181, 1, 0)));
    // Once b has data, the hub has surely forwarded 0x181 before it is stopped, and that frame
    // stays unread in b's socket.
    pollfd pfd{b, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    // ... and sends and leaves while the hub is not looking, so that the hub finds the
    // frame, the reset and the hang-up together.
    hub.stop();
    can_frame last{};
    last.can_id = 0x182;
    last.len = 1;
    ASSERT_EQ(send(b, &last, sizeof(last), 0), static_cast<ssize_t>(sizeof(last)));
    close(b);
    ASSERT_TRUE(hub.start());

    auto got = a.expectFrame(CanFramePattern::withId(0x182), 5000ms);
    EXPECT_TRUE(got) << got.message;
    waitForClients(1);
}

TEST(VcanHubStandalone, StopsOnRequestAndRemovesItsSocket)
{
    oxtest::TempDir dir;
    std::string path = dir.file("hub.sock");
    {
        VcanHub hub;
        ASSERT_TRUE(hub.open(path));
        // run() blocks this thread until stop() is called, then returns 0.
        std::thread loop([&] { EXPECT_EQ(hub.run(), 0); });
        VcanNode node;
        EXPECT_TRUE(node.connect(path));
        hub.stop();
        loop.join();
        // The socket file outlives run(); it goes only when the hub is destroyed at the end of
        // this block.
        EXPECT_EQ(access(path.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    VcanHub bad;
    // A 200-character name is longer than sun_path's 108 bytes on Linux, so open refuses it.
    EXPECT_FALSE(bad.open(dir.file(std::string(200, 'x'))));
}

} // namespace
