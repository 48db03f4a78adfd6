/*
 * Drives the SDO server side through a test CAN interface. A client first sends a connection
 * request on 0x400 plus its node; after that, its requests on 0x640 plus its node are answered on
 * 0x5C0 plus its node. The fixture installs the SDO services, registers a 3-byte object and an
 * 8-byte object, and collects the frames sent as text. The tests cover connection bookkeeping, the
 * limit on concurrent server channels, transfers dropped on reset or release, aborts for requests
 * that start no transfer, a segmented download with a CRC, event logging, and the noting of other
 * servers' connection responses.
 */
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/can_server_container.h"
#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_services.h"
#include "support/can_test_interface.h"
#include "support/log_capture.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

// Node number of the server under test. Requests name it in byte 0 as 0x80 plus this value, and
// again in byte 4.
constexpr unsigned char OWN = 32;

can_msg connectRequest(unsigned char client, unsigned char server = OWN)
{
    // Byte 1 is 0x00 here and 0x01 in releaseRequest; this is the only byte in which the two
    // frames differ.
    return frame(0x400 + client, {static_cast<uint8_t>(0x80 + server), 0x00, 0x1F, 0x00, server, client, 0x80, 0x12});
}
can_msg releaseRequest(unsigned char client, unsigned char server = OWN)
{
    return frame(0x400 + client, {static_cast<uint8_t>(0x80 + server), 0x01, 0x1F, 0x00, server, client, 0x80, 0x12});
}
can_msg request(unsigned char client, std::initializer_list<uint8_t> bytes) { return frame(0x640 + client, bytes); }

class CanServerContainerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(can.setCanSettings(CanSettings(oxio::DeviceCode::UNKNOWN, "gateway", OWN, CAN_BUS_RATE_50K)), 0);
        sdo = installSdoServices(can);
        can.objectDictionary().addObject(0x2003, std::make_unique<CanRefObject>(three, sizeof three));
        can.objectDictionary().addObject(0x2008, std::make_unique<CanRefObject>(eight, sizeof eight));
    }
    Texts sent()
    {
        // Returns the frames sent since the last call and empties the record, so each expectation
        // sees only the answers to its own requests.
        Texts texts = oxtest::frameTexts(can.sent);
        can.sent.clear();
        return texts;
    }
    void connect(unsigned char client)
    {
        can.receive(connectRequest(client));
        // Discards the connection response, so the test's next expectation starts from an empty
        // record.
        can.sent.clear();
    }

    oxtest::LogCapture log;
    oxtest::TestCanInterface can;
    SdoServices sdo;
    unsigned char three[3] = {'a', 'b', 'c'};
    unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(CanServerContainerTest, OnlyConnectedClientsAreServed)
{
    can.receive(request(9, {0x40, 0x03, 0x20, 0x00}));
    EXPECT_TRUE(sent().empty());

    can.receive(connectRequest(9));
    // Once connected, the server answers with the connection response and notes 0x640 + 9 as the
    // client's request identifier. Only after that is the upload of the 3-byte object answered.
    EXPECT_EQ(sent(), Texts{"420: 89 80 12 01 49 06 00 00"});
    EXPECT_EQ(sdo.servers->connection(9).requestId, 0x649u);
    can.receive(request(9, {0x40, 0x03, 0x20, 0x00}));
    EXPECT_EQ(sent(), Texts{"5C9: 47 03 20 00 61 62 63 00"});

    // A connection request sent on another node's identifier serves that node's identifier only.
    can.receive(frame(0x40A, {0xA0, 0x00, 0x1F, 0x00, OWN, 11, 0x80, 0x12}));
    // Throws away whatever the foreign connection request produced, so only the answer to client
    // 11's upload is checked.
    sent();
    can.receive(request(11, {0x40, 0x03, 0x20, 0x00}));
    EXPECT_TRUE(sent().empty());
    // A connection request for another server is none for us.
    can.receive(connectRequest(12, 5));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(sdo.servers->connection(12).requestId, 0u);
}

TEST_F(CanServerContainerTest, FifthConcurrentClientIsAborted)
{
    // Five clients connect and each starts an upload, but only four uploads run at once. The
    // fifth, from client 13, gets an abort and produces a single "busy" log line.
    for (unsigned char client = 9; client <= 13; ++client) {
        connect(client);
    }
    for (unsigned char client = 9; client <= 13; ++client) {
        can.receive(request(client, {0x40, 0x08, 0x20, 0x00}));
    }
    EXPECT_EQ(sent(), (Texts{"5C9: 41 08 20 00 08 00 00 00", "5CA: 41 08 20 00 08 00 00 00",
                          "5CB: 41 08 20 00 08 00 00 00", "5CC: 41 08 20 00 08 00 00 00",
                          "5CD: 80 08 20 00 00 00 00 08"}));
    EXPECT_EQ(log.count("server: all server handlers busy\n"), 1u);

    // Client 9 finishes; its channel takes the next client.
    can.receive(request(9, {0x60}));
    can.receive(request(9, {0x70}));
    EXPECT_EQ(sent(), (Texts{"5C9: 00 01 02 03 04 05 06 07", "5C9: 1D 08 00 00 00 00 00 00"}));
    can.receive(request(13, {0x40, 0x03, 0x20, 0x00}));
    EXPECT_EQ(sent(), Texts{"5CD: 47 03 20 00 61 62 63 00"});
}

TEST_F(CanServerContainerTest, ResetOrReleaseOfTheClientDropsItsTransfer)
{
    connect(9);
    can.receive(request(9, {0x40, 0x08, 0x20, 0x00}));
    sent();
    ASSERT_EQ(sdo.servers->channel(0).getClientId(), 9u);
    // A boot-up of node 9 clears the channel's client, ends its transfer and drops its connection,
    // so the next segment request is ignored.
    can.nodeBootUpEvent(9);
    EXPECT_EQ(sdo.servers->channel(0).getClientId(), 0u);
    EXPECT_FALSE(sdo.servers->channel(0).transferActive());
    can.receive(request(9, {0x60}));
    EXPECT_TRUE(sent().empty()) << "no connection any more";

    connect(9);
    can.receive(request(9, {0x40, 0x08, 0x20, 0x00}));
    sent();
    // The release is answered with the connection response with its last byte set to 0x80 and no
    // longer 0x00. Both the transfer and the stored request identifier are cleared.
    can.receive(releaseRequest(9));
    EXPECT_EQ(sent(), Texts{"420: 89 80 12 01 49 06 00 80"});
    EXPECT_FALSE(sdo.servers->channel(0).transferActive());
    EXPECT_EQ(sdo.servers->connection(9).requestId, 0u);

    // Turning to another server ends the connection with us as well.
    connect(9);
    can.receive(request(9, {0x40, 0x08, 0x20, 0x00}));
    can.receive(connectRequest(9, 5));
    EXPECT_FALSE(sdo.servers->channel(0).transferActive());
    EXPECT_EQ(sdo.servers->connection(9).requestId, 0u);
}

TEST_F(CanServerContainerTest, RequestsWithoutHandler)
{
    connect(9);
    // Specifier 3 (0x60 >> 5) cannot open a transfer, so no handler is created: the reply is an
    // abort and an error line is logged.
    can.receive(request(9, {0x60, 0x03, 0x20, 0x00}));
    EXPECT_EQ(sent(), Texts{"5C9: 80 03 20 00 01 00 04 05"});
    EXPECT_EQ(log.count("error server: new sdo handler could not be created\n"), 1u);
    // Specifier 4 (0x80) is an abort from the client. It gets no reply and leaves the channel
    // without a client.
    can.receive(request(9, {0x80, 0x03, 0x20, 0x00}));
    EXPECT_TRUE(sent().empty()) << "an abort is not answered";
    EXPECT_EQ(sdo.servers->channel(0).getClientId(), 0u);
    // Specifier 7 has no transfer; block requests (5 and 6) have theirs.
    can.receive(request(9, {0xE0, 0x03, 0x20, 0x00}));
    EXPECT_EQ(sent(), Texts{"5C9: 80 03 20 00 01 00 04 05"});
    // 0xC6 carries specifier 6, a block request, which starts its own handler and gets its own
    // reply, not the abort.
    can.receive(request(9, {0xC6, 0x03, 0x20, 0x00, 3}));
    EXPECT_EQ(sent(), Texts{"5C9: A4 03 20 00 40 00 00 00"});
}

TEST_F(CanServerContainerTest, DownloadIntoTheDictionary)
{
    connect(9);
    // The announced size, 10, covers the eight data bytes plus the two CRC bytes that close the
    // last segment (7 + 3 bytes sent).
    can.receive(request(9, {0x21, 0x08, 0x20, 0x00, 10}));
    EXPECT_EQ(sent(), Texts{"5C9: 60 08 20 00 00 00 00 00"});
    const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // The CRC is taken over the data alone and follows the last data byte, low byte first.
    uint16_t crc = oxcan::sdoCrc16(data, 8);
    can.receive(request(9, {0x00, 9, 8, 7, 6, 5, 4, 3}));
    can.receive(request(9, {0x19, 2, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}));
    EXPECT_EQ(sent(), (Texts{"5C9: 20 00 00 00 00 00 00 00", "5C9: 30 00 00 00 00 00 00 00"}));
    EXPECT_EQ(std::vector<unsigned char>(eight, eight + 8), std::vector<unsigned char>(data, data + 8));
    EXPECT_FALSE(sdo.servers->channel(0).transferActive());
}

TEST_F(CanServerContainerTest, EventTexts)
{
    // Raises the logging level so the server's handler events appear as log lines.
    can.setLoggingLvl(0x0100, oxcan::ID_MAPPING_ALL);
    connect(9);
    log.clear();
    can.receive(request(9, {0x40, 0x03, 0x20, 0x00}));
    EXPECT_EQ(log.count("\nserver: new sdo handler created\nserver: sdo handler finished transfer with state (2) "
                        "end finished successful"),
        1u);
}

TEST_F(CanServerContainerTest, ConnectionResponsesOfOtherClientsAreNotedInTheNodeTable)
{
    CanNodeInfo* info = can.getCanNodeInfo(12);
    info->remainingTime = 22;
    // A connection response from another server for client 12: a last byte of 0x00 sets node 12's
    // mpdoConnection, and 0x80 clears it. This happens only because node 12 is monitored
    // (remainingTime is non-zero).
    can.receive(frame(0x405, {0x8C, 0x80, 0x12, 0x01, 0x4C, 0x06, 0x00, 0x00}));
    EXPECT_EQ(info->mpdoConnection, 1u);
    can.receive(frame(0x405, {0x8C, 0x80, 0x12, 0x01, 0x4C, 0x06, 0x00, 0x80}));
    EXPECT_EQ(info->mpdoConnection, 0u);
    // Not monitored: not noted.
    can.getCanNodeInfo(13)->remainingTime = 0;
    can.receive(frame(0x405, {0x8D, 0x80, 0x12, 0x01, 0x4D, 0x06, 0x00, 0x00}));
    EXPECT_EQ(can.getCanNodeInfo(13)->mpdoConnection, 0u);
    // This node sends no answer to any of these responses.
    EXPECT_TRUE(sent().empty());
}

} // namespace
