// The simulated SDO server, frame in -> frames out.
#include "tools/ctrlsim/sim_sdo_frames.h"
#include "tools/ctrlsim/sim_sdo_server.h"

#include <gtest/gtest.h>

namespace {

using namespace SimSdoFrame;

// The fixture connects CLIENT to SERVER in SetUp, so the fixture tests start with a connected
// client.
constexpr uint8_t SERVER = 5;
constexpr uint8_t CLIENT = 10;

can_msg bytes8(uint32_t id, std::initializer_list<uint8_t> bytes)
{
    // Every frame is 8 bytes long. The given bytes fill it from byte 0 and the rest stay zero, so
    // {0x60} becomes a full frame.
    can_msg msg(8, id, 0, 0);
    unsigned int i = 0;
    for (uint8_t b : bytes) {
        msg.setByte(i++, b);
    }
    return msg;
}

void expectFrame(const can_msg& actual, uint32_t id, std::initializer_list<uint8_t> bytes)
{
    // The expected frame is built the same way, so trailing bytes of the actual frame must be
    // zero. Both 32-bit halves are compared, and a mismatch prints the actual value in hex.
    can_msg expected = bytes8(id, bytes);
    EXPECT_EQ(actual.msg_id, expected.msg_id);
    EXPECT_EQ(actual.frame, 8);
    EXPECT_EQ(actual.data_a, expected.data_a) << std::hex << actual.data_a;
    EXPECT_EQ(actual.data_b, expected.data_b) << std::hex << actual.data_b;
}

class SimSdoServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 0x2512/0 is empty and writable: a download target whose upload is refused. 0x2000/1
        // holds three bytes and goes expedited; 0x2000/2 holds eight and goes in segments. The
        // false argument makes 0x23E2/1 read-only.
        server.setObject(0x2512, 0, {});
        server.setObject(0x2000, 1, {1, 2, 3});
        server.setObject(0x2000, 2, {1, 2, 3, 4, 5, 6, 7, 8});
        server.setObject(0x23E2, 1, {136}, false);
        // Without this connection the server would answer none of the requests below.
        ASSERT_EQ(server.handleFrame(connectRequest(CLIENT, SERVER)).size(), 1u);
    }
    std::vector<can_msg> request(std::initializer_list<uint8_t> bytes)
    {
        // Sends the bytes on the client's request id, padded to 8 with zeros.
        return server.handleFrame(bytes8(requestId(CLIENT), bytes));
    }
    void expectAbort(const std::vector<can_msg>& out, uint16_t index, uint8_t sub, uint32_t code)
    {
        // An abort is one frame to the client's response id with command 0x80, the index and
        // subindex, and the code in bytes 4 to 7.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].msg_id, responseId(CLIENT));
        EXPECT_EQ(out[0].byte(0), 0x80);
        EXPECT_EQ(SimSdoFrame::index(out[0]), index);
        EXPECT_EQ(subindex(out[0]), sub);
        EXPECT_EQ(data(out[0]), code) << std::hex << data(out[0]);
    }

    SimSdoServer server{SERVER};
};

TEST(SimSdoFrameTest, Crc16OfAbcIs9738)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(crc16(abc, 3), 0x9738);
    // Zero length gives 0.
    EXPECT_EQ(crc16(abc, 0), 0);
}

TEST(SimSdoFrameTest, ConnectionFramesFollowTheTable)
{
    // Release differs from connect only in byte 1. The release response differs from the connect
    // response only in byte 7.
    expectFrame(connectRequest(CLIENT, SERVER), 0x40A, {0x85, 0x00, 0x1F, 0x00, 0x05, 0x0A, 0x80, 0x12});
    expectFrame(releaseRequest(CLIENT, SERVER), 0x40A, {0x85, 0x01, 0x1F, 0x00, 0x05, 0x0A, 0x80, 0x12});
    expectFrame(connectResponse(SERVER, CLIENT), 0x405, {0x8A, 0x80, 0x12, 0x01, 0x4A, 0x06, 0x00, 0x00});
    expectFrame(releaseResponse(SERVER, CLIENT), 0x405, {0x8A, 0x80, 0x12, 0x01, 0x4A, 0x06, 0x00, 0x80});
}

TEST(SimSdoServerHandshakeTest, ServesOnlyConnectedClients)
{
    SimSdoServer server(SERVER);
    server.setObject(0x2000, 1, {7});
    can_msg upload = make(requestId(CLIENT), 0x40, 0x2000, 1, 0);
    // Before a connection, an upload gets no answer at all, not an abort.
    EXPECT_TRUE(server.handleFrame(upload).empty());

    // A request for another server is not answered.
    EXPECT_TRUE(server.handleFrame(connectRequest(CLIENT, 6)).empty());
    std::vector<can_msg> out = server.handleFrame(connectRequest(CLIENT, SERVER));
    ASSERT_EQ(out.size(), 1u);
    expectFrame(out[0], 0x405, {0x8A, 0x80, 0x12, 0x01, 0x4A, 0x06, 0x00, 0x00});
    EXPECT_TRUE(server.isConnected(CLIENT));
    EXPECT_EQ(server.handleFrame(upload).size(), 1u);

    // Turning to another server ends the connection here.
    EXPECT_TRUE(server.handleFrame(connectRequest(CLIENT, 6)).empty());
    EXPECT_FALSE(server.isConnected(CLIENT));
    EXPECT_TRUE(server.handleFrame(upload).empty());

    ASSERT_EQ(server.handleFrame(connectRequest(CLIENT, SERVER)).size(), 1u);
    // A release is answered with the release response and ends the connection.
    out = server.handleFrame(releaseRequest(CLIENT, SERVER));
    ASSERT_EQ(out.size(), 1u);
    expectFrame(out[0], 0x405, {0x8A, 0x80, 0x12, 0x01, 0x4A, 0x06, 0x00, 0x80});
    EXPECT_FALSE(server.isConnected(CLIENT));

    // A client that boots up starts over.
    ASSERT_EQ(server.handleFrame(connectRequest(CLIENT, SERVER)).size(), 1u);
    // A 1-byte frame with byte 0 on 0x700 plus the client's node number clears that client's
    // connection.
    server.handleFrame(can_msg(1, 0x700 + CLIENT, 0, 0));
    EXPECT_FALSE(server.isConnected(CLIENT));
}

TEST_F(SimSdoServerTest, UploadsSmallObjectsExpedited)
{
    std::vector<can_msg> out = request({0x40, 0x00, 0x20, 0x01});
    ASSERT_EQ(out.size(), 1u);
    // 0x47 is expedited with size indicated and one unused byte, so three data bytes follow and
    // the last byte is zero.
    expectFrame(out[0], responseId(CLIENT), {0x47, 0x00, 0x20, 0x01, 1, 2, 3, 0});
    // The upload is counted once, when its answer carries all the data.
    EXPECT_EQ(server.stats().uploads, 1u);
}

TEST_F(SimSdoServerTest, UploadsLargerObjectsInSegments)
{
    std::vector<can_msg> out = request({0x40, 0x00, 0x20, 0x02});
    ASSERT_EQ(out.size(), 1u);
    // 0x41 announces a segmented upload, with the size 8 in bytes 4 to 7.
    expectFrame(out[0], responseId(CLIENT), {0x41, 0x00, 0x20, 0x02, 8, 0, 0, 0});
    out = request({0x60});
    ASSERT_EQ(out.size(), 1u);
    // The first segment, with the toggle clear, carries the first seven bytes.
    expectFrame(out[0], responseId(CLIENT), {0x00, 1, 2, 3, 4, 5, 6, 7});
    out = request({0x70});
    ASSERT_EQ(out.size(), 1u);
    // 0x1D has the toggle set, six unused bytes and the last flag, so it carries only the eighth
    // byte.
    expectFrame(out[0], responseId(CLIENT), {0x1D, 8, 0, 0, 0, 0, 0, 0});
    // Only the finished transfer counts, not each segment.
    EXPECT_EQ(server.stats().uploads, 1u);
    // The transfer is over: a further segment request is unexpected.
    expectAbort(request({0x60}), 0, 0, ABORT_COMMAND);
}

TEST_F(SimSdoServerTest, UploadSegmentWithWrongToggleIsAborted)
{
    request({0x40, 0x00, 0x20, 0x02});
    // The first segment request must have the toggle clear; 0x70 has it set. The abort names the
    // object being uploaded.
    expectAbort(request({0x70}), 0x2000, 2, ABORT_TOGGLE);
}

TEST_F(SimSdoServerTest, DownloadOfFiveBytesIsOneSegmentWithTheCrc)
{
    std::vector<uint8_t> written;
    // The handler gets the index, the subindex and the payload without its CRC.
    server.setWriteHandler([&](uint16_t index, uint8_t sub, const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(index, 0x2512);
        EXPECT_EQ(sub, 0);
        written = bytes;
    });
    // Size 7 is the five payload bytes plus the 2-byte CRC.
    std::vector<can_msg> out = request({0x21, 0x12, 0x25, 0x00, 7, 0, 0, 0});
    ASSERT_EQ(out.size(), 1u);
    expectFrame(out[0], responseId(CLIENT), {0x60, 0x12, 0x25, 0x00, 0, 0, 0, 0});
    const uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
    uint16_t crc = crc16(payload, 5);
    // 0x01 is the last segment with the toggle clear and no unused bytes. It holds five payload
    // bytes, then the CRC low and high bytes.
    out = request({0x01, 'h', 'e', 'l', 'l', 'o', static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)});
    ASSERT_EQ(out.size(), 1u);
    // 0x20 confirms the segment. By then the handler has run and the object holds the payload.
    expectFrame(out[0], responseId(CLIENT), {0x20, 0x12, 0x25, 0x00, 0, 0, 0, 0});
    EXPECT_EQ(written, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(server.object(0x2512, 0), written);
    EXPECT_EQ(server.stats().downloads, 1u);
}

TEST_F(SimSdoServerTest, DownloadOfSixBytesEndsWithASegmentHoldingTheCrcHighByte)
{
    const uint8_t payload[] = {1, 2, 3, 4, 5, 6};
    uint16_t crc = crc16(payload, 6);
    // Size 8 is the six payload bytes plus the CRC, which spill into a second segment.
    request({0x21, 0x12, 0x25, 0x00, 8, 0, 0, 0});
    std::vector<can_msg> out = request({0x00, 1, 2, 3, 4, 5, 6, static_cast<uint8_t>(crc)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].byte(0), 0x20);
    out = request({0x1D, static_cast<uint8_t>(crc >> 8)});
    ASSERT_EQ(out.size(), 1u);
    // 0x30 confirms the second segment with the toggle set.
    EXPECT_EQ(out[0].byte(0), 0x30);
    EXPECT_EQ(server.object(0x2512, 0), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SimSdoServerTest, DownloadWithWrongCrcWritesNothing)
{
    request({0x21, 0x12, 0x25, 0x00, 5, 0, 0, 0});
    // 0x05 is the last segment with two unused bytes. That leaves five bytes: payload 1, 2, 3 and
    // 0xAA 0xBB in place of the CRC, which do not match.
    std::vector<can_msg> out = request({0x05, 1, 2, 3, 0xAA, 0xBB});
    ASSERT_EQ(out.size(), 1u); // the last segment is confirmed before the check
    EXPECT_EQ(server.object(0x2512, 0), std::vector<uint8_t>{});
    // The mismatch is counted as a CRC error and not as a download.
    EXPECT_EQ(server.stats().crcErrors, 1u);
    EXPECT_EQ(server.stats().downloads, 0u);
}

TEST_F(SimSdoServerTest, ExpeditedDownloadIsCheckedAndAnswered)
{
    const uint8_t payload[] = {0x42, 0x43};
    uint16_t crc = crc16(payload, 2);
    // e and s set, 0 unused bytes: two data bytes and the CRC.
    std::vector<can_msg> out = request({0x23, 0x12, 0x25, 0x00, 0x42, 0x43, static_cast<uint8_t>(crc),
        static_cast<uint8_t>(crc >> 8)});
    // 0x60 confirms it, and the object holds the two data bytes without the CRC.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].byte(0), 0x60);
    EXPECT_EQ(server.object(0x2512, 0), (std::vector<uint8_t>{0x42, 0x43}));
    // The same frame with a zero CRC is refused with ABORT_GENERAL.
    expectAbort(request({0x23, 0x12, 0x25, 0x00, 0x42, 0x43, 0, 0}), 0x2512, 0, ABORT_GENERAL);
}

TEST_F(SimSdoServerTest, DownloadSegmentWithWrongToggleIsAborted)
{
    request({0x21, 0x12, 0x25, 0x00, 20, 0, 0, 0});
    // A 20-byte download needs several segments, and the first must have the toggle clear; 0x10
    // has it set.
    expectAbort(request({0x10, 1, 2, 3, 4, 5, 6, 7}), 0x2512, 0, ABORT_TOGGLE);
    // The transfer is gone.
    expectAbort(request({0x00, 1, 2, 3, 4, 5, 6, 7}), 0, 0, ABORT_COMMAND);
}

// One refused request: a name for the trace, the request bytes (padded to 8), and the index,
// subindex and code the abort must carry.
struct AbortCase {
    const char* name;
    std::vector<uint8_t> request;
    uint16_t index;
    uint8_t subindex;
    uint32_t code;
};

TEST_F(SimSdoServerTest, RefusedRequestsAreAbortedWithTheirCode)
{
    // The block initiations 0xC6 and 0xA4 also check that the object exists. 0xE0 is not a known
    // command. The last case shows the abort echoes the index and subindex found in the request
    // bytes, which is why a bare {0x60} elsewhere yields 0 and 0.
    const AbortCase cases[] = {
        {"upload of a missing object", {0x40, 0x00, 0x30, 0x00}, 0x3000, 0, ABORT_NO_OBJECT},
        {"upload of an empty object", {0x40, 0x12, 0x25, 0x00}, 0x2512, 0, ABORT_NO_OBJECT},
        {"download to a missing object", {0x21, 0x00, 0x30, 0x00, 5, 0, 0, 0}, 0x3000, 0, ABORT_NO_OBJECT},
        {"download to a read-only object", {0x21, 0xE2, 0x23, 0x01, 3, 0, 0, 0}, 0x23E2, 1, ABORT_READ_ONLY},
        {"download above the limit", {0x21, 0x12, 0x25, 0x00, 0x93, 0xD0, 0x03, 0x00}, 0x2512, 0, ABORT_NO_MEMORY},
        {"block download to a missing object", {0xC6, 0x00, 0x30, 0x00, 8, 0, 0, 0}, 0x3000, 0, ABORT_NO_OBJECT},
        {"block upload of a missing object", {0xA4, 0x00, 0x30, 0x00, 64, 0, 0, 0}, 0x3000, 0, ABORT_NO_OBJECT},
        {"unknown command", {0xE0, 0x12, 0x25, 0x00}, 0x2512, 0, ABORT_COMMAND},
        {"segment without a transfer", {0x60, 0x12, 0x25, 0x00}, 0x2512, 0, ABORT_COMMAND},
    };
    for (const AbortCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built here because the cases hold vectors, not initializer lists. Bytes not set stay
        // zero.
        can_msg frame(8, requestId(CLIENT), 0, 0);
        for (unsigned int i = 0; i < c.request.size(); ++i) {
            frame.setByte(i, c.request[i]);
        }
        expectAbort(server.handleFrame(frame), c.index, c.subindex, c.code);
    }
}

TEST_F(SimSdoServerTest, AbortFromTheClientEndsTheTransferWithoutAnswer)
{
    request({0x40, 0x00, 0x20, 0x02});
    // The client's abort carries the index, the subindex and a code. It gets no reply but is
    // counted.
    EXPECT_TRUE(request({0x80, 0x00, 0x20, 0x02, 0x00, 0x00, 0x04, 0x05}).empty());
    EXPECT_EQ(server.stats().abortsReceived, 1u);
    // The upload was dropped, so a segment request now has no transfer to belong to.
    expectAbort(request({0x60}), 0, 0, ABORT_COMMAND);
}

} // namespace
