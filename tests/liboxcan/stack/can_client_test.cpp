/*
 * Drives the SDO client channel over a recording CAN interface. Each test puts requests in through
 * createSdoTransfer, feeds server frames with receive, and moves time with millisecond timer
 * ticks. It then checks the frames sent, the callback's finish records and the lock releases. A
 * request to a node the channel is not bound to first sends a connection handshake, and the
 * transfer starts only after that node answers; a switch to another node first releases the old
 * one. SetUp configures the interface as node 32 and marks nodes 5 and 6 operational with
 * heartbeat time left, so both are accepted as targets. The helpers sent() and lockReleases()
 * clear what they return.
 */
#include "liboxcan/stack/can_client.h"
#include "liboxcan/stack/sdo_services.h"
#include "support/can_test_interface.h"
#include "support/log_capture.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using oxtest::frame;
using oxtest::RecordingSdoCallback;
using Texts = std::vector<std::string>;

constexpr unsigned char OWN = 32; // requests on 0x660, responses on 0x5E0, handshake on 0x420
// Object index of every upload here; in decimal it is 8195, as the decoded log text at the end
// shows.
constexpr unsigned int OBJECT = 0x2003;

const can_msg CONNECTED_5 = frame(0x405, {0xA0, 0x80, 0x12, 0x01, 0x60, 0x06, 0x00, 0x00});
const can_msg RELEASED_5 = frame(0x405, {0xA0, 0x80, 0x12, 0x01, 0x60, 0x06, 0x00, 0x80});
const can_msg CONNECTED_6 = frame(0x406, {0xA0, 0x80, 0x12, 0x01, 0x60, 0x06, 0x00, 0x00});
// The expedited answer carrying the three bytes 'a', 'b', 'c' with which each upload here
// completes.
const can_msg EXPEDITED_ABC = frame(0x5E0, {0x47, 0x03, 0x20, 0x00, 'a', 'b', 'c'});
const char* const CONNECT_5 = "420: 85 00 1F 00 05 20 80 12";
const char* const RELEASE_5 = "420: 85 01 1F 00 05 20 80 12";
const char* const CONNECT_6 = "420: 86 00 1F 00 06 20 80 12";
const char* const INITIATE_UPLOAD = "660: 40 03 20 00 00 00 00 00";

class CanClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(can.setCanSettings(CanSettings(oxio::DeviceCode::UNKNOWN, "gateway", OWN, CAN_BUS_RATE_50K)), 0);
        // Installs the SDO services on the interface; sdo.client is the channel under test.
        sdo = installSdoServices(can);
        monitor(5);
        monitor(6);
    }
    void monitor(unsigned char node)
    {
        // A target is accepted only when its entry shows operational state with heartbeat time
        // left; node 8 in the invalid-node test is never set up this way and is refused.
        CanNodeInfo* info = can.getCanNodeInfo(node);
        info->remainingTime = 22;
        info->state = DEVICE_CAN_STATE_OPERATIONAL;
    }
    // A request as a requester makes it: lock first, then the request.
    std::shared_ptr<RecordingSdoCallback> upload(unsigned char node, bool takeLock = true)
    {
        if (takeLock) {
            EXPECT_TRUE(sdo.client->canlock().try_acquire()) << "lock free before the request";
        }
        auto callback = std::make_shared<RecordingSdoCallback>();
        sdo.client->createSdoTransfer(OBJECT, node, SDO_PROTOCOL_UPLOAD, callback, nullptr, 0, nullptr);
        return callback;
    }
    void ticks(unsigned int count)
    {
        for (unsigned int i = 0; i < count; ++i) {
            // Each call is one millisecond of the driver's timer; all time-outs in these tests are
            // counted in these ticks.
            can.driver_handleMsTimer();
        }
    }
    Texts sent()
    {
        // Returns and clears what was sent, so each check sees only frames sent since the previous
        // check.
        Texts texts = oxtest::frameTexts(can.sent);
        can.sent.clear();
        return texts;
    }
    // Takes the count of lock releases since the last call, as the consecutive 1 and 0 checks in
    // the reset test show.
    uint64_t lockReleases() { return oxtest::takeLockReleases(sdo.client->canlock()); }
    // A completed upload from node 5 leaves the channel connected to it.
    void connectTo5()
    {
        auto callback = upload(5);
        can.receive(CONNECTED_5);
        can.receive(EXPEDITED_ABC);
        ASSERT_EQ(callback->finishes.size(), 1u);
        ASSERT_EQ(lockReleases(), 1u);
        // This release is counted as well and shows up in the next lockReleases call.
        ASSERT_TRUE(sdo.client->canlock().release());
        // The handshake and initiate frames are dropped so that each test starts from an empty
        // record.
        can.sent.clear();
    }

    oxtest::LogCapture log;
    oxtest::TestCanInterface can;
    SdoServices sdo;
};

TEST_F(CanClientTest, FirstRequestConnectsAndStartsOnlyAfterTheResponse)
{
    auto callback = upload(5);
    // The first request sends only the handshake; the initiate upload waits for the node's answer,
    // even 500 ticks later.
    EXPECT_EQ(sent(), Texts{CONNECT_5});
    ticks(500);
    EXPECT_TRUE(sent().empty());
    can.receive(CONNECTED_5);
    EXPECT_EQ(sent(), Texts{INITIATE_UPLOAD});
    can.receive(EXPEDITED_ABC);
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_FINISHED);
    EXPECT_EQ(callback->finishes[0].count, 3u);
    EXPECT_EQ(callback->finishes[0].data, (std::vector<unsigned char>{'a', 'b', 'c'}));
    EXPECT_EQ(lockReleases(), 1u);
    // After success the channel stays bound to node 5 for later requests.
    EXPECT_EQ(sdo.client->channelState(), CanClient::ChannelState::Connected);
    EXPECT_EQ(sdo.client->connectedNode(), 5u);
}

TEST_F(CanClientTest, SameNodeNeedsNoHandshakeAnotherNodeReleasesTheFirst)
{
    connectTo5();
    auto second = upload(5);
    // Already connected to 5, so the initiate goes out at once with no handshake.
    EXPECT_EQ(sent(), Texts{INITIATE_UPLOAD});
    can.receive(EXPEDITED_ABC);
    ASSERT_EQ(second->finishes.size(), 1u);
    EXPECT_EQ(second->finishes[0].state, SDO_FINISHED);
    ASSERT_EQ(lockReleases(), 1u);
    sdo.client->canlock().release();

    auto third = upload(6);
    // A request for node 6 first releases node 5; only the release answer from 5 lets the
    // handshake to 6 go out.
    EXPECT_EQ(sent(), Texts{RELEASE_5});
    can.receive(CONNECTED_6); // not what we are waiting for
    EXPECT_TRUE(sent().empty());
    can.receive(RELEASED_5);
    EXPECT_EQ(sent(), Texts{CONNECT_6});
    can.receive(CONNECTED_6);
    EXPECT_EQ(sent(), Texts{INITIATE_UPLOAD});
    EXPECT_EQ(sdo.client->connectedNode(), 6u);
}

TEST_F(CanClientTest, WithoutResponseTheConnectionRequestGoesTwiceThenTheRequestEnds)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round); // the retry is there again for the next request
        auto callback = upload(5);
        EXPECT_EQ(sent(), Texts{CONNECT_5});
        // The handshake is resent at tick 1000, not 999; another 1000 ticks without an answer end
        // the request as SDO_CONNECTION_FAILED.
        ticks(999);
        EXPECT_TRUE(sent().empty());
        ticks(1);
        EXPECT_EQ(sent(), Texts{CONNECT_5});
        ticks(999);
        EXPECT_TRUE(callback->finishes.empty());
        ticks(1);
        ASSERT_EQ(callback->finishes.size(), 1u);
        EXPECT_EQ(callback->finishes[0].state, SDO_CONNECTION_FAILED);
        EXPECT_EQ(lockReleases(), 1u);
        sdo.client->canlock().release();
        // After the failure nothing more is sent, and the channel is back to idle.
        ticks(3000);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(sdo.client->channelState(), CanClient::ChannelState::Idle);
    }
}

TEST_F(CanClientTest, InvalidNodesEndAtOnce)
{
    // Node 7 is then made operational with time left, so only its generation makes it invalid.
    can.getCanNodeInfo(7)->subGeneration = 2;
    monitor(7);
    // Each of these ends at once as SDO_NODE_RESET, with no frame sent and one node error logged,
    // four in all.
    for (unsigned char node : {0, 8 /* heartbeat lapsed */, 7 /* unknown generation */, 64}) {
        SCOPED_TRACE(int(node));
        auto callback = upload(node);
        ASSERT_EQ(callback->finishes.size(), 1u);
        EXPECT_EQ(callback->finishes[0].state, SDO_NODE_RESET);
        EXPECT_EQ(lockReleases(), 1u);
        sdo.client->canlock().release();
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(log.count("error client: sdo transfer node error\n"), 4u);
}

TEST_F(CanClientTest, SecondRequestWhileOneRunsIsRefusedAloneAndKeepsTheLockOfTheFirst)
{
    auto first = upload(5);
    can.receive(CONNECTED_5);
    sent();
    auto second = upload(5, false); // a requester that could not have the lock
    ASSERT_EQ(second->finishes.size(), 1u);
    // The refusal touches only the second request: the first keeps running, and the lock is not
    // released for the refusal.
    EXPECT_EQ(second->finishes[0].state, SDO_CLIENT_BUSY);
    EXPECT_TRUE(first->finishes.empty());
    EXPECT_EQ(lockReleases(), 0u);
    EXPECT_EQ(log.count("error client: starting sdo transfer in spite of already active transfer\n"), 1u);

    // The first request still finishes normally and gives back the lock once.
    can.receive(EXPEDITED_ABC);
    ASSERT_EQ(first->finishes.size(), 1u);
    EXPECT_EQ(first->finishes[0].state, SDO_FINISHED);
    EXPECT_EQ(lockReleases(), 1u);
}

TEST_F(CanClientTest, ResetOfTheConnectedNodeEndsTheRequestAndReleasesTheLockOnce)
{
    connectTo5();
    auto callback = upload(5);
    sent();
    // A bootup of the connected node ends the running request, sends the release and unbinds the
    // channel.
    can.nodeBootUpEvent(5);
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_NODE_RESET);
    EXPECT_EQ(sent(), Texts{RELEASE_5});
    EXPECT_EQ(lockReleases(), 1u);
    EXPECT_EQ(sdo.client->connectedNode(), 0u);

    // Connected without a request: the node is released, nobody is told, the lock stays.
    sdo.client->canlock().release();
    connectTo5();
    // A timeout of the connected node with no request running also sends the release, but calls no
    // callback and releases no lock.
    can.nodeTimeoutEvent(5);
    EXPECT_EQ(sent(), Texts{RELEASE_5});
    EXPECT_EQ(lockReleases(), 1u) << "only the release of connectTo5";
    EXPECT_EQ(lockReleases(), 0u);
    sdo.client->canlock().release();

    // Another node's reset does not concern the channel.
    connectTo5();
    can.nodeBootUpEvent(6);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sdo.client->connectedNode(), 5u);
}

TEST_F(CanClientTest, TransferTimeoutReconnectsOnceThenGivesUp)
{
    connectTo5();
    auto callback = upload(5);
    EXPECT_EQ(sent(), Texts{INITIATE_UPLOAD});
    // 1000 ticks are not yet a time-out; tick 1001 sends an abort followed by the release of node
    // 5.
    ticks(1000);
    EXPECT_TRUE(sent().empty());
    ticks(1);
    EXPECT_EQ(sent(), (Texts{"660: 80 03 20 00 00 00 04 05", RELEASE_5}));
    can.receive(RELEASED_5);
    // After the release answer the channel reconnects and restarts the same transfer; the callback
    // is told nothing.
    EXPECT_EQ(sent(), Texts{CONNECT_5});
    can.receive(CONNECTED_5);
    EXPECT_EQ(sent(), Texts{INITIATE_UPLOAD}); // the same transfer from the start
    EXPECT_TRUE(callback->finishes.empty());

    // The second time-out ends the request as SDO_CONNECTION_FAILED once node 5 answers the
    // release, and the channel is left idle.
    ticks(1001);
    EXPECT_EQ(sent(), (Texts{"660: 80 03 20 00 00 00 04 05", RELEASE_5}));
    can.receive(RELEASED_5);
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_CONNECTION_FAILED);
    EXPECT_EQ(lockReleases(), 1u);
    EXPECT_EQ(sdo.client->channelState(), CanClient::ChannelState::Idle);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CanClientTest, ReleaseWithoutAnswerAfterAFailedTransferEndsTheRequest)
{
    connectTo5();
    auto callback = upload(5);
    // The first time-out and reconnect run as in the test above; the release after the second
    // time-out is then never answered.
    ticks(1001);
    can.receive(RELEASED_5);
    can.receive(CONNECTED_5);
    ticks(1001);
    sent();
    // The unanswered release gives up after 1000 more ticks and ends the request.
    ticks(999);
    EXPECT_TRUE(callback->finishes.empty());
    ticks(1);
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_CONNECTION_FAILED);
    EXPECT_EQ(lockReleases(), 1u);
}

TEST_F(CanClientTest, ServerThatLetsGoDuringATransferIsConnectedAgain)
{
    connectTo5();
    auto callback = upload(5);
    EXPECT_EQ(sent(), Texts{INITIATE_UPLOAD});
    // Node 5 letting go in the middle of a transfer makes the channel send the handshake again.
    can.receive(RELEASED_5);
    EXPECT_EQ(sent(), Texts{CONNECT_5});
    can.receive(EXPEDITED_ABC); // not while connecting
    EXPECT_TRUE(callback->finishes.empty());
    can.receive(CONNECTED_5);
    // Once reconnected, the transfer starts over and completes.
    EXPECT_EQ(sent(), Texts{INITIATE_UPLOAD});
    can.receive(EXPEDITED_ABC);
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_FINISHED);
    EXPECT_EQ(lockReleases(), 1u);

    // Without a transfer the channel just forgets the server.
    can.receive(RELEASED_5);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sdo.client->channelState(), CanClient::ChannelState::Idle);
    EXPECT_EQ(sdo.client->connectedNode(), 0u);
    // A connection response nobody asked for binds nothing.
    can.receive(CONNECTED_5);
    EXPECT_EQ(sdo.client->connectedNode(), 0u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CanClientTest, ResetOfTheNodeBeingLeftGoesOnToTheNewNode)
{
    connectTo5();
    // The channel is leaving 5 for 6; a bootup of 5 stands in for its release answer, and the
    // handshake to 6 follows.
    auto callback = upload(6);
    EXPECT_EQ(sent(), Texts{RELEASE_5});
    can.nodeBootUpEvent(5);
    EXPECT_EQ(sent(), Texts{CONNECT_6});
    can.receive(CONNECTED_6);
    EXPECT_EQ(sent(), Texts{INITIATE_UPLOAD});
    can.receive(EXPEDITED_ABC);
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_FINISHED);
    EXPECT_EQ(lockReleases(), 1u);
}

TEST_F(CanClientTest, UnexpectedFramesWhileIdle)
{
    // A response while no transfer runs is answered with an abort on the request identifier.
    can.receive(frame(0x5E0, {0x60, 0x03, 0x20, 0x00}));
    EXPECT_EQ(sent(), Texts{"660: 80 00 00 00 00 00 00 08"});
    can.receive(frame(0x5E0, {0x80, 0x03, 0x20, 0x00, 0, 0, 0, 8})); // an abort is never answered
    can.receive(frame(0x5C5, {0x60})); // another client's response
    can.receive(frame(0x585, {0x60}));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(lockReleases(), 1u) << "the lock was never taken";
}

TEST_F(CanClientTest, DownloadThroughTheChannel)
{
    connectTo5();
    unsigned char data[5] = {1, 2, 3, 4, 5};
    // The lock is taken by hand because upload() is used only for uploads.
    ASSERT_TRUE(sdo.client->canlock().try_acquire());
    auto callback = std::make_shared<RecordingSdoCallback>();
    sdo.client->createSdoTransfer(0x12280, 5, SDO_PROTOCOL_DOWNLOAD, callback, data, 5, nullptr);
    EXPECT_EQ(sent(), Texts{"660: 21 80 22 01 07 00 00 00"});
    can.receive(frame(0x5E0, {0x60, 0x80, 0x22, 0x01}));
    // After the initiate response the client sends one segment; only its first byte is checked.
    ASSERT_EQ(can.sent.size(), 1u);
    EXPECT_EQ(can.sent[0].byte(0), 0x01);
    sent();
    // The server's segment response completes the download; the finish reports 5 bytes and no
    // received data.
    can.receive(frame(0x5E0, {0x20}));
    ASSERT_EQ(callback->finishes.size(), 1u);
    EXPECT_EQ(callback->finishes[0].state, SDO_FINISHED);
    EXPECT_EQ(callback->finishes[0].count, 5u);
    EXPECT_FALSE(callback->finishes[0].hadData);
    EXPECT_EQ(lockReleases(), 1u);
}

TEST_F(CanClientTest, RequestsWithoutHandlerEndWithSixteen)
{
    // Protocols 0 and 9 have no handler; each of the three requests ends at once as
    // SDO_NOT_STARTED, with one lock release and nothing sent.
    for (SdoProtocol protocol : {SdoProtocol(0), SdoProtocol(9), SDO_PROTOCOL_DOWNLOAD}) {
        ASSERT_TRUE(sdo.client->canlock().try_acquire());
        auto callback = std::make_shared<RecordingSdoCallback>();
        // A download needs data.
        sdo.client->createSdoTransfer(OBJECT, 5, protocol, callback, nullptr, 4, nullptr);
        ASSERT_EQ(callback->finishes.size(), 1u);
        EXPECT_EQ(callback->finishes[0].state, SDO_NOT_STARTED);
        EXPECT_EQ(lockReleases(), 1u);
        sdo.client->canlock().release();
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(CanClientTest, EventAndDecodedTexts)
{
    can.setLoggingLvl(0x0102, oxcan::ID_MAPPING_ALL);
    // Cleared so that each count sees only this request's texts.
    log.clear();
    upload(5);
    can.driver_handleMsTimer(); // prints the stream
    EXPECT_EQ(log.count(" mpdo connection request cli:32 to cli:5"), 1u);
    can.receive(CONNECTED_5);
    EXPECT_EQ(log.count(" mpdo connection established srv:5 to cli:32"), 1u);
    // m:8195 is OBJECT, 0x2003, in decimal.
    EXPECT_EQ(log.count(" init upload_seg  m:8195"), 1u);
    can.receive(EXPEDITED_ABC);
    // d:6513249 is 0x636261, the bytes 'a', 'b', 'c' read little-endian: 97 + 98·256 + 99·65536.
    EXPECT_EQ(log.count(" init upload_seg response n:1 e:1 s:1 m:8195 d:6513249"), 1u);
    can.receive(frame(0x5E0, {0x60}));
    EXPECT_EQ(log.count("\nclient: no sdo handler active, nor any data was awaited"), 1u);
    can.nodeBootUpEvent(5);
    // The reset text is counted only after the next timer tick has printed the log stream.
    can.driver_handleMsTimer();
    EXPECT_EQ(log.count("\nclient: node reset, node 5"), 1u);
}

} // namespace
