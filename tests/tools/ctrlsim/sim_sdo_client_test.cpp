// The simulated SDO client, alone and against the simulated server.
#include "tools/ctrlsim/sim_sdo_client.h"
#include "tools/ctrlsim/sim_sdo_frames.h"
#include "tools/ctrlsim/sim_sdo_server.h"

#include <gtest/gtest.h>

namespace {

using namespace SimSdoFrame;

// With CLIENT 10 and SERVER 5, the first test expects the connect request on id 0x40A. The server
// test expects the connect response on 0x405.
constexpr uint8_t CLIENT = 10;
constexpr uint8_t SERVER = 5;

// Carries frames between the two until neither has anything more to say; returns the
// number of frames exchanged.
size_t shuttle(SimSdoClient& client, SimSdoServer& server, std::vector<can_msg> fromClient)
{
    // Frames in both directions are counted, so each request and each answer adds one.
    size_t count = 0;
    // A round ends once every client frame has been handed to the server and every server answer
    // back to the client. The loop stops as soon as the client has nothing further to send,
    // including when the server stayed silent.
    while (!fromClient.empty()) {
        std::vector<can_msg> fromServer;
        for (const can_msg& frame : fromClient) {
            ++count;
            for (const can_msg& answer : server.handleFrame(frame)) {
                fromServer.push_back(answer);
            }
        }
        // Frames already delivered are dropped here, so the next round carries only the client's
        // newest answers.
        fromClient.clear();
        for (const can_msg& frame : fromServer) {
            ++count;
            for (const can_msg& answer : client.handleFrame(frame)) {
                fromClient.push_back(answer);
            }
        }
    }
    return count;
}

std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The value is truncated to a byte. For example, i=0 gives 1, i=1 gives 8 and i=40 gives
        // 281, which becomes 25. Neighbouring bytes differ, so a dropped, repeated or shifted byte
        // shows up in the comparison.
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

TEST(SimSdoClientTest, ConnectsBeforeTheFirstTransferOnly)
{
    SimSdoClient client(CLIENT);
    // The first request to a server sends only the connect handshake. The transfer frame waits
    // until the connect response arrives.
    std::vector<can_msg> out = client.startUpload(SERVER, 0x2512, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].msg_id, 0x40Au);
    EXPECT_EQ(out[0].data_a, connectRequest(CLIENT, SERVER).data_a);
    EXPECT_EQ(out[0].data_b, connectRequest(CLIENT, SERVER).data_b);
    EXPECT_TRUE(client.busy());

    // Answers for other clients change nothing.
    EXPECT_TRUE(client.handleFrame(connectResponse(SERVER, 11)).empty());
    // Once the client is connected, the pending request goes out at once. 0x40 is the upload
    // initiate.
    out = client.handleFrame(connectResponse(SERVER, CLIENT));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].msg_id, requestId(CLIENT));
    EXPECT_EQ(out[0].byte(0), 0x40);
    EXPECT_EQ(SimSdoFrame::index(out[0]), 0x2512);
    EXPECT_EQ(client.connectedServer(), SERVER);

    // 0x4B is an expedited upload response with two unused bytes. Only the low two bytes of 0x1234
    // count, and they arrive low byte first as {0x34, 0x12}.
    client.handleFrame(make(responseId(CLIENT), 0x4B, 0x2512, 0, 0x1234));
    EXPECT_EQ(client.result().status, SimSdoStatus::Done);
    EXPECT_EQ(client.result().data, (std::vector<uint8_t>{0x34, 0x12}));

    // Second request to the same server: straight to the transfer.
    out = client.startDownload(SERVER, 0x2512, 0, {1});
    // The connection outlives the finished upload, so no new handshake is needed.
    ASSERT_EQ(out.size(), 1u);
    // 0x21 is a segmented download that states its size. Size 3 is the one data byte plus the two
    // CRC bytes the client appends; six bytes give 8 in the test below.
    EXPECT_EQ(out[0].byte(0), 0x21);
    EXPECT_EQ(data(out[0]), 3u);
}

TEST(SimSdoClientTest, AnotherServerIsReachedAfterReleasingTheFirst)
{
    SimSdoServer first(SERVER), second(6);
    first.setObject(0x2000, 0, {1});
    second.setObject(0x2000, 0, {2});
    SimSdoClient client(CLIENT);
    shuttle(client, first, client.startUpload(SERVER, 0x2000, 0));
    ASSERT_EQ(client.result().data, std::vector<uint8_t>{1});

    // Turning to another server first releases the current one. The connect request to server 6
    // waits for the release answer.
    std::vector<can_msg> out = client.startUpload(6, 0x2000, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(SimSdoFrame::index(out[0]), RELEASE_INDEX);
    // The first server's one answer to the release is what makes the client send its connect
    // request to the second server.
    out = client.handleFrame(first.handleFrame(out[0]).at(0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(SimSdoFrame::index(out[0]), CONNECT_INDEX);
    EXPECT_FALSE(first.isConnected(CLIENT));
    shuttle(client, second, out);
    EXPECT_EQ(client.result().status, SimSdoStatus::Done);
    EXPECT_EQ(client.result().data, std::vector<uint8_t>{2});
    EXPECT_EQ(client.connectedServer(), 6);
}

TEST(SimSdoClientTest, UploadsAndDownloadsOfEverySizeArriveIntact)
{
    // The sizes straddle the points where the framing changes. Small uploads go expedited, larger
    // ones in 7-byte segments. Downloads carry two extra CRC bytes, so 5 against 6 and 12 against
    // 13 change the number of segments.
    for (size_t size : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 13u, 14u, 15u, 100u, 2000u}) {
        SCOPED_TRACE(size);
        SimSdoServer server(SERVER);
        server.setObject(0x2100, 3, pattern(size));
        // A download needs an existing object to write into. An empty one is accepted as a target.
        server.setObject(0x2100, 4, {});
        SimSdoClient client(CLIENT);

        shuttle(client, server, client.startUpload(SERVER, 0x2100, 3));
        EXPECT_EQ(client.result().status, SimSdoStatus::Done);
        EXPECT_EQ(client.result().data, pattern(size));

        shuttle(client, server, client.startDownload(SERVER, 0x2100, 4, pattern(size)));
        EXPECT_EQ(client.result().status, SimSdoStatus::Done);
        EXPECT_EQ(server.object(0x2100, 4), pattern(size));
        // No size made the server reject the client's CRC.
        EXPECT_EQ(server.stats().crcErrors, 0u);
    }
}

TEST(SimSdoClientTest, DownloadOfSixBytesSendsTwoSegments)
{
    SimSdoClient client(CLIENT);
    // A connect response while no handshake is pending changes nothing, so the download below
    // still starts with a handshake.
    client.handleFrame(connectResponse(SERVER, CLIENT)); // not connecting: ignored
    client.startDownload(SERVER, 0x2512, 0, {1, 2, 3, 4, 5, 6});
    std::vector<can_msg> out = client.handleFrame(connectResponse(SERVER, CLIENT));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].byte(0), 0x21);
    // 8 is the six payload bytes plus the 2-byte CRC.
    EXPECT_EQ(data(out[0]), 8u);
    // 0x60 confirms the download initiation, which makes the client send its first segment.
    out = client.handleFrame(make(responseId(CLIENT), 0x60, 0x2512, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    const uint8_t payload[] = {1, 2, 3, 4, 5, 6};
    uint16_t crc = crc16(payload, 6);
    // 0x00 is a full 7-byte segment with the toggle clear and not the last. It holds the six
    // payload bytes, and byte 7 holds the CRC's low byte.
    EXPECT_EQ(out[0].byte(0), 0x00);
    EXPECT_EQ(out[0].byte(7), static_cast<uint8_t>(crc));
    // 0x20 confirms a segment with the toggle clear.
    out = client.handleFrame(make(responseId(CLIENT), 0x20, 0x2512, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    // 0x1D has the toggle set (0x10), six unused bytes (6 shifted left by 1 gives 0x0C) and the
    // last flag. Its single byte is the CRC's high byte.
    EXPECT_EQ(out[0].byte(0), 0x1D);
    EXPECT_EQ(out[0].byte(1), static_cast<uint8_t>(crc >> 8));
    // 0x30 confirms the last segment with the toggle set. Nothing is left to send, and the request
    // is done.
    EXPECT_TRUE(client.handleFrame(make(responseId(CLIENT), 0x30, 0x2512, 0, 0)).empty());
    EXPECT_EQ(client.result().status, SimSdoStatus::Done);
}

TEST(SimSdoClientTest, ServerAbortEndsTheRequest)
{
    SimSdoServer server(SERVER);
    SimSdoClient client(CLIENT);
    // A server without objects answers with an abort, and the client ends the request with the
    // server's code.
    shuttle(client, server, client.startUpload(SERVER, 0x3000, 0));
    EXPECT_EQ(client.result().status, SimSdoStatus::Aborted);
    EXPECT_EQ(client.result().abortCode, ABORT_NO_OBJECT);
    // After an abort the client is free, so a new start is accepted.
    EXPECT_FALSE(client.busy());
}

TEST(SimSdoClientTest, SilentServerTimesOutWithAnAbort)
{
    SimSdoClient client(CLIENT);
    client.startUpload(SERVER, 0x2512, 0);
    client.handleFrame(connectResponse(SERVER, CLIENT));
    // Tick amounts add up: 999 and then 1 reach 1000, which is when the request times out. The
    // client then sends the abort (0x80) with ABORT_TIMEOUT itself.
    EXPECT_TRUE(client.tick(999).empty());
    std::vector<can_msg> out = client.tick(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].byte(0), 0x80);
    EXPECT_EQ(data(out[0]), ABORT_TIMEOUT);
    // A timeout is reported as Timeout, not Aborted, which the previous test shows is reserved for
    // a server's abort.
    EXPECT_EQ(client.result().status, SimSdoStatus::Timeout);
}

TEST(SimSdoClientTest, UnansweredHandshakeIsTriedTwiceThenFails)
{
    SimSdoClient client(CLIENT);
    ASSERT_EQ(client.startUpload(SERVER, 0x2512, 0).size(), 1u);
    EXPECT_TRUE(client.tick(999).empty());
    // Without a connect response, the connect request is repeated once after 1000.
    std::vector<can_msg> out = client.tick(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(SimSdoFrame::index(out[0]), CONNECT_INDEX);
    EXPECT_TRUE(client.busy());
    // After another 1000 without an answer the client gives up without sending anything and is no
    // longer busy.
    EXPECT_TRUE(client.tick(1000).empty());
    EXPECT_EQ(client.result().status, SimSdoStatus::ConnectFailed);
    // A new request is possible afterwards.
    EXPECT_EQ(client.startUpload(SERVER, 0x2512, 0).size(), 1u);
}

TEST(SimSdoClientTest, SegmentWithWrongToggleIsAborted)
{
    SimSdoClient client(CLIENT);
    client.startUpload(SERVER, 0x2000, 0);
    client.handleFrame(connectResponse(SERVER, CLIENT));
    // 0x41 announces a segmented upload of 20 bytes, so the client expects segments starting with
    // the toggle clear.
    client.handleFrame(make(responseId(CLIENT), 0x41, 0x2000, 0, 20));
    // 0x10 has the toggle set on the first segment. The client answers with ABORT_TOGGLE and
    // reports Failed, not Aborted.
    std::vector<can_msg> out = client.handleFrame(make(responseId(CLIENT), 0x10, 0, 0, 0));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(data(out[0]), ABORT_TOGGLE);
    EXPECT_EQ(client.result().status, SimSdoStatus::Failed);
}

TEST(SimSdoClientTest, StartWhileBusyChangesNothing)
{
    SimSdoClient client(CLIENT);
    client.startUpload(SERVER, 0x2512, 0);
    // While busy, a second start returns no frames and does not replace the pending request.
    EXPECT_TRUE(client.startDownload(6, 0x2512, 0, {1}).empty());
    std::vector<can_msg> out = client.handleFrame(connectResponse(SERVER, CLIENT));
    ASSERT_EQ(out.size(), 1u);
    // The pending upload is still the one served: the connect response leads to 0x40, not to a
    // download.
    EXPECT_EQ(out[0].byte(0), 0x40);
}

} // namespace
