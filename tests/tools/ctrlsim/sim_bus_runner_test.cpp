// Simulated nodes over the virtual bus.
#include "support/temp_dir.h"
#include "tools/ctrlsim/sim_bus_runner.h"
#include "tools/ctrlsim/sim_sdo_client.h"
#include "tools/ctrlsim/sim_sdo_frames.h"
#include "tools/ctrlsim/sim_sdo_server.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

class SimBusRunnerTest : public ::testing::Test {
protected:
    // Each test gets a fresh hub listening on a socket file inside its own temporary directory, so
    // no two tests share a bus.
    void SetUp() override
    {
        path = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(path));
        ASSERT_TRUE(hub.start());
    }
    // Connects each node, then polls the hub up to 500 times 10 ms, 5 s in all, until it counts
    // exactly as many clients as nodes were given; only then are all nodes known to be on the bus.
    void connectAll(std::initializer_list<VcanNode*> nodes)
    {
        for (VcanNode* node : nodes) {
            ASSERT_TRUE(node->connect(path));
        }
        for (int i = 0; i < 500 && hub.clientCount() != nodes.size(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(hub.clientCount(), nodes.size());
    }

    oxtest::TempDir dir;
    std::string path;
    VcanHub hub;
};

// The server pumps its own runner on a second thread, so every frame crosses the hub; an upload
// returns the stored eight bytes unchanged, and a 60-byte download then replaces them.
TEST_F(SimBusRunnerTest, ClientAndServerTalkAcrossTheHub)
{
    VcanNode serverBus, clientBus;
    connectAll({&serverBus, &clientBus});

    SimSdoServer server(5);
    server.setObject(0x2512, 0, {0x1F, 0, 'O', 0, 'K', 0, 0, 0});
    std::atomic<bool> stop{false};
    // The server thread pumps until `stop` is set, with a 20 s limit on its pumping.
    std::thread serverThread([&] {
        SimBusRunner runner(serverBus);
        runner.add(server);
        runner.pumpUntil([&] { return stop.load(); }, 20s);
    });

    SimSdoClient client(10);
    SimBusRunner runner(clientBus);
    runner.add(client);
    ASSERT_TRUE(runner.send(client.startUpload(5, 0x2512, 0)));
    EXPECT_TRUE(runner.pumpUntil([&] { return !client.busy(); }, 5s));
    EXPECT_EQ(client.result().status, SimSdoStatus::Done);
    EXPECT_EQ(client.result().data, (std::vector<uint8_t>{0x1F, 0, 'O', 0, 'K', 0, 0, 0}));

    // Sixty bytes cannot fit in one eight-byte frame, so this download takes more than one
    // exchange.
    std::vector<uint8_t> text(60, 'x');
    ASSERT_TRUE(runner.send(client.startDownload(5, 0x2512, 0, text)));
    EXPECT_TRUE(runner.pumpUntil([&] { return !client.busy(); }, 5s));
    EXPECT_EQ(client.result().status, SimSdoStatus::Done);
    // The thread is stopped and joined before the server's object and statistics are read, so
    // those reads do not run alongside the server thread.
    stop = true;
    serverThread.join();
    EXPECT_EQ(server.object(0x2512, 0), text);
    EXPECT_EQ(server.stats().downloads, 1u);
}

// Server and client share one runner and exchange frames directly; the observer records each frame
// with its `sent` flag, and a second node on the hub must still receive every one of them.
TEST_F(SimBusRunnerTest, ParticipantsOfOneRunnerHearEachOtherAndTheBusHearsThemAll)
{
    VcanNode simBus, listener;
    connectAll({&simBus, &listener});

    SimSdoServer server(5);
    server.setObject(0x2000, 0, {42});
    SimSdoClient client(10);
    SimBusRunner runner(simBus);
    runner.add(server);
    runner.add(client);
    std::vector<std::pair<uint32_t, bool>> seen;
    runner.setObserver([&](const can_msg& frame, bool sent) { seen.emplace_back(frame.msg_id, sent); });

    // Everything happens within send(): request, response, initiate, expedited answer.
    ASSERT_TRUE(runner.send(client.startUpload(5, 0x2000, 0), &client));
    EXPECT_EQ(client.result().status, SimSdoStatus::Done);
    EXPECT_EQ(client.result().data, std::vector<uint8_t>{42});
    EXPECT_EQ(runner.framesSent(), 4u);
    ASSERT_EQ(seen.size(), 4u);
    // The observer sees the frames in the order they occur within send().
    EXPECT_EQ(seen[0].first, 0x40Au);
    EXPECT_EQ(seen[1].first, 0x405u);
    EXPECT_EQ(seen[2].first, 0x64Au);
    EXPECT_EQ(seen[3].first, 0x5CAu);

    // The listener checks each identifier separately, waiting up to 2 s, and does not check their
    // order.
    for (uint32_t id : {0x40Au, 0x405u, 0x64Au, 0x5CAu}) {
        VcanExpectation frame = listener.expectFrame(CanFramePattern::withId(id), 2s);
        EXPECT_TRUE(frame) << frame.message;
    }
}

// No server is on the bus, so only the client's own timing ends the transfer.
TEST_F(SimBusRunnerTest, TicksFollowTheClock)
{
    VcanNode simBus, listener;
    connectAll({&simBus, &listener});
    SimSdoClient client(10);
    SimBusRunner runner(simBus);
    runner.add(client);
    ASSERT_TRUE(runner.send(client.startUpload(5, 0x2000, 0)));
    // Nobody answers: the retry goes out after one second, the failure after two.
    EXPECT_TRUE(runner.pumpUntil([&] { return !client.busy(); }, 5s));
    EXPECT_EQ(client.result().status, SimSdoStatus::ConnectFailed);
    // Exactly two frames, both carrying the request identifier: the first attempt and its one
    // retry.
    std::vector<can_msg> frames = listener.collectFrames(300ms);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].msg_id, 0x40Au);
    EXPECT_EQ(frames[1].msg_id, 0x40Au);
}

} // namespace
