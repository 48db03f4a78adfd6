// Retries, attempt counts and time-outs of the SDO channels on the virtual CAN bus, each at
// its count or time and one past it. A scripted peer on node 5 answers the gateway's
// handshakes and otherwise says exactly what the test tells it; time passes in lockstep
// millisecond ticks, so every frame of the gateway is seen with the tick it went out at.
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_services.h"
#include "support/sdo_test_support.h"
#include "support/temp_dir.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr unsigned char GATEWAY = 32;
constexpr uint8_t PEER = 5;
constexpr uint16_t INDEX = 0x2200;
constexpr uint8_t SUBINDEX = 3;
constexpr unsigned int ADDRESS = INDEX | (SUBINDEX << 16);

using oxtest::frame;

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
    unsigned long inFlight = 0;

private:
    VcanNode& m_node;
};

struct Seen {
    unsigned long tick;
    can_msg msg;
};

class SdoRetryVcanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string path = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(path));
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(gatewayNode.connect(path));
        ASSERT_TRUE(peerNode.connect(path));
        for (int i = 0; i < 500 && hub.clientCount() != 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(hub.clientCount(), 2u);
        ASSERT_EQ(can.setCanSettings(CanSettings(oxio::DeviceCode::UNKNOWN, "gateway", GATEWAY, CAN_BUS_RATE_500K)),
            0);
        sdo = installSdoServices(can);
        CanNodeInfo* info = can.getCanNodeInfo(PEER);
        info->remainingTime = 22;
        info->state = DEVICE_CAN_STATE_OPERATIONAL;
    }
    void TearDown() override { hub.stop(); }

    // A frame of the peer, over the bus to the gateway; then whatever the gateway answers.
    void send(const can_msg& msg)
    {
        ASSERT_TRUE(peerNode.send(msg));
        std::optional<can_msg> got = gatewayNode.receive(5000ms);
        ASSERT_TRUE(got) << "the peer's frame did not arrive";
        got->setController(1);
        can.driver_handleRecvCanMsg(*got);
        collect();
    }
    // Takes the gateway's frames off the bus. The peer answers handshakes by itself: a
    // connection or release request addressed to it (0x400 + gateway, byte 0 = 0x80 + peer).
    void collect()
    {
        while (can.inFlight != 0) {
            std::optional<can_msg> msg = peerNode.receive(5000ms);
            ASSERT_TRUE(msg) << "a gateway frame did not arrive";
            --can.inFlight;
            seen.push_back({ticks, *msg});
            if (msg->msg_id == 0x400u + GATEWAY && msg->byte(0) == 0x80 + PEER && msg->byte(2) == 0x1F) {
                ++handshakes;
                if (answerHandshakes) {
                    const bool release = msg->byte(1) == 0x01;
                    const uint32_t value = 0x640u + GATEWAY + (release ? 0x80000000u : 0);
                    send(frame(0x400 + PEER, {static_cast<uint8_t>(0x80 + GATEWAY), 0x80, 0x12, 0x01,
                        static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 24)}));
                }
            }
        }
    }
    void tick(unsigned long count = 1)
    {
        for (unsigned long i = 0; i < count; ++i) {
            ++ticks;
            can.driver_handleMsTimer();
            collect();
        }
    }
    // Ticks until the request has ended or `limit` ticks have passed; the tick it ended at.
    std::optional<unsigned long> tickUntilFinished(unsigned long limit)
    {
        for (unsigned long i = 0; i < limit && callback->finishes.empty(); ++i) {
            tick();
        }
        if (callback->finishes.empty()) {
            return std::nullopt;
        }
        return ticks;
    }
    void request(SdoProtocol protocol, std::vector<uint8_t>* data)
    {
        ASSERT_TRUE(sdo.client->canlock().try_acquire());
        callback = std::make_shared<oxtest::RecordingSdoCallback>();
        sdo.client->createSdoTransfer(ADDRESS, PEER, protocol, callback, data ? data->data() : nullptr,
            data ? static_cast<unsigned int>(data->size()) : 0, nullptr);
        collect();
    }
    // The SDO frames of the gateway's client (0x640 + gateway) since `from`, with their ticks.
    std::vector<Seen> clientFrames(size_t from = 0) const
    {
        std::vector<Seen> out;
        for (size_t i = from; i < seen.size(); ++i) {
            if (seen[i].msg.msg_id == 0x640u + GATEWAY) {
                out.push_back(seen[i]);
            }
        }
        return out;
    }
    // The last client frame whose byte 0 is `command`.
    std::optional<Seen> lastClient(uint8_t command) const
    {
        std::optional<Seen> found;
        for (const Seen& s : clientFrames()) {
            if (s.msg.byte(0) == command) {
                found = s;
            }
        }
        return found;
    }
    size_t countClient(uint8_t command) const
    {
        size_t n = 0;
        for (const Seen& s : clientFrames()) {
            n += s.msg.byte(0) == command ? 1 : 0;
        }
        return n;
    }
    // Ticks up to `limit` until the client has sent a frame with byte 0 `command` after `from`.
    std::optional<Seen> tickUntilClientSends(uint8_t command, size_t from, unsigned long limit)
    {
        for (unsigned long i = 0; i <= limit; ++i) {
            for (size_t k = from; k < seen.size(); ++k) {
                if (seen[k].msg.msg_id == 0x640u + GATEWAY && seen[k].msg.byte(0) == command) {
                    foundAt = k;
                    return seen[k];
                }
            }
            tick();
        }
        return std::nullopt;
    }

    oxtest::TempDir dir;
    VcanHub hub;
    VcanNode gatewayNode;
    VcanNode peerNode;
    VcanCanInterface can{gatewayNode};
    SdoServices sdo;
    std::shared_ptr<oxtest::RecordingSdoCallback> callback;
    std::vector<Seen> seen;
    unsigned long ticks = 0;
    unsigned int handshakes = 0;
    bool answerHandshakes = true;
    size_t foundAt = 0; // where in `seen` tickUntilClientSends found its frame
};

// The gateway's block upload client re-confirms a silent block once, 1000 ms after the
// start, and gives up 1000 ms later without an abort; a re-confirmation that acknowledges a
// segment renews that one retry.
TEST_F(SdoRetryVcanTest, BlockUploadClientReconfirmsASilentBlockOnce)
{
    struct Row {
        const char* what;
        std::vector<can_msg> segments; // what the peer sends after the start
        std::vector<uint8_t> reconfirmations; // ackseq of each, in order
    };
    const std::vector<Row> rows = {
        {"silent", {}, {0x00}},
        {"segment 2 of 3 lost", {frame(0x5C0 + GATEWAY, {0x01, 1, 2, 3, 4, 5, 6, 7}),
                                    frame(0x5C0 + GATEWAY, {0x83, 15, 16, 17, 18, 19, 20})},
            {0x01, 0x00}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        seen.clear();
        request(SDO_PROTOCOL_BLOCK_UPLOAD, nullptr);
        auto initiate = tickUntilClientSends(0xA4, 0, 10);
        ASSERT_TRUE(initiate);
        // Block upload initiate response: size indicated, 20 bytes.
        send(frame(0x5C0 + GATEWAY, {0xC6, INDEX & 0xFF, INDEX >> 8, SUBINDEX, 20, 0, 0, 0}));
        auto start = lastClient(0xA3);
        ASSERT_TRUE(start);
        for (const can_msg& segment : row.segments) {
            send(segment);
        }
        const unsigned long begin = start->tick;
        auto end = tickUntilFinished(10000);
        ASSERT_TRUE(end);
        std::vector<Seen> confirmations;
        for (const Seen& s : clientFrames()) {
            if (s.msg.byte(0) == 0xA2) {
                confirmations.push_back(s);
            }
        }
        ASSERT_EQ(confirmations.size(), row.reconfirmations.size());
        for (size_t i = 0; i < confirmations.size(); ++i) {
            EXPECT_EQ(confirmations[i].tick - begin, 1000 * (i + 1)) << "re-confirmation " << i;
            EXPECT_EQ(confirmations[i].msg.byte(1), row.reconfirmations[i]);
        }
        EXPECT_EQ(*end - begin, 1000 * (row.reconfirmations.size() + 1));
        EXPECT_EQ(countClient(0x80), 0u) << "no abort on a block time-out";
        EXPECT_NE(callback->finishes[0].state, SDO_FINISHED);
        EXPECT_EQ(callback->finishes.size(), 1u);
    }
}

// The gateway's block download client waits 1000 ms for the confirmation of a block and
// 6000 ms for the answer to its end frame; it sends no abort when they run out.
TEST_F(SdoRetryVcanTest, BlockDownloadClientWaitsForConfirmationAndEndResponse)
{
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    for (bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed, end unanswered" : "unconfirmed");
        seen.clear();
        request(SDO_PROTOCOL_BLOCK_DOWNLOAD, &data);
        ASSERT_TRUE(tickUntilClientSends(0xC6, 0, 10));
        send(frame(0x5C0 + GATEWAY, {0xA4, INDEX & 0xFF, INDEX >> 8, SUBINDEX, 64, 0, 0, 0}));
        auto last = tickUntilClientSends(0x83, 0, 1000);
        ASSERT_TRUE(last) << "three segments, the third marked last";
        unsigned long begin = last->tick;
        unsigned long wait = 1000;
        if (confirm) {
            send(frame(0x5C0 + GATEWAY, {0xA2, 3, 64}));
            auto endFrame = lastClient(0xC5); // 1 unused byte in the last segment
            ASSERT_TRUE(endFrame);
            begin = endFrame->tick;
            wait = 6000;
        }
        auto end = tickUntilFinished(20000);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end - begin, wait);
        EXPECT_EQ(countClient(0x80), 0u);
        EXPECT_NE(callback->finishes[0].state, SDO_FINISHED);
    }
}

// A plain transfer that times out (its counter of 1000 ms after the client's frame, or 200
// ms when the first segment of an upload does not follow the initiate response, has run
// down; the tick after that sends the abort) is aborted, the
// connection released and made again, and the transfer started once more; the second
// time-out ends the request. Block transfers are not started again.
TEST_F(SdoRetryVcanTest, PlainTransfersStartOnceMoreAfterATimeoutBlockTransfersDoNot)
{
    std::vector<uint8_t> data(10, 0x5A);
    struct Row {
        const char* what;
        SdoProtocol protocol;
        uint8_t initiate;               // byte 0 of the client's initiate frame
        std::optional<can_msg> answer;  // the peer's answer to it, then silence
        uint8_t waitingFor;             // byte 0 of the client's last frame before the silence
        unsigned long timeout;
        size_t attempts;
    };
    const std::vector<Row> rows = {
        {"upload, initiate unanswered", SDO_PROTOCOL_UPLOAD, 0x40, std::nullopt, 0x40, 1001, 2},
        {"upload, first segment missing", SDO_PROTOCOL_UPLOAD, 0x40,
            frame(0x5C0 + GATEWAY, {0x41, INDEX & 0xFF, INDEX >> 8, SUBINDEX, 10, 0, 0, 0}), 0x60, 201, 2},
        {"download, initiate unanswered", SDO_PROTOCOL_DOWNLOAD, 0x21, std::nullopt, 0x21, 1001, 2},
        {"block download, initiate unanswered", SDO_PROTOCOL_BLOCK_DOWNLOAD, 0xC6, std::nullopt, 0xC6, 1000, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        seen.clear();
        request(row.protocol, row.protocol == SDO_PROTOCOL_UPLOAD ? nullptr : &data);
        std::vector<unsigned long> silences;
        size_t from = 0;
        for (size_t attempt = 0; attempt < row.attempts; ++attempt) {
            auto initiate = tickUntilClientSends(row.initiate, from, 3000);
            ASSERT_TRUE(initiate) << "attempt " << attempt;
            if (row.answer) {
                send(*row.answer);
            }
            auto waiting = lastClient(row.waitingFor);
            ASSERT_TRUE(waiting);
            from = seen.size();
            auto abort = tickUntilClientSends(0x80, from, 3000);
            if (row.protocol == SDO_PROTOCOL_BLOCK_DOWNLOAD) {
                EXPECT_FALSE(abort) << "block transfers end without an abort";
                break;
            }
            ASSERT_TRUE(abort) << "attempt " << attempt;
            EXPECT_EQ(abort->tick - waiting->tick, row.timeout) << "attempt " << attempt;
            from = foundAt + 1;
            EXPECT_EQ(abort->msg.byte(4) | abort->msg.byte(5) << 8 | abort->msg.byte(6) << 16 |
                    static_cast<uint32_t>(abort->msg.byte(7)) << 24,
                0x05040000u);
        }
        ASSERT_TRUE(tickUntilFinished(5000));
        EXPECT_EQ(countClient(row.initiate), row.attempts);
        EXPECT_NE(callback->finishes[0].state, SDO_FINISHED);
        EXPECT_EQ(callback->finishes.size(), 1u);
        // Nothing more follows: the request has ended for good.
        const size_t after = seen.size();
        tick(3000);
        EXPECT_EQ(clientFrames(after).size(), 0u);
    }
}

// The gateway's handshake: a connection request that is not answered goes out twice, 1000
// ms apart, and the request ends 1000 ms after the second; a release that is not answered
// goes out twice as well before the channel turns to the new node.
TEST_F(SdoRetryVcanTest, HandshakeRequestsGoOutTwice)
{
    answerHandshakes = false;
    request(SDO_PROTOCOL_UPLOAD, nullptr);
    auto end = tickUntilFinished(10000);
    ASSERT_TRUE(end);
    std::vector<unsigned long> at;
    for (const Seen& s : seen) {
        if (s.msg.msg_id == 0x400u + GATEWAY) {
            at.push_back(s.tick);
        }
    }
    EXPECT_EQ(at, (std::vector<unsigned long>{0, 1000})) << "connection requests";
    EXPECT_EQ(*end, 2000u);
    EXPECT_EQ(callback->finishes[0].state, SDO_CONNECTION_FAILED);

    // Connected to the peer, then a request to node 6, whose release the peer leaves
    // unanswered: two releases to the peer, then the connection request to node 6.
    answerHandshakes = true;
    unsigned char value[2] = {1, 2};
    std::vector<uint8_t> bytes(value, value + 2);
    request(SDO_PROTOCOL_DOWNLOAD, &bytes);
    ASSERT_TRUE(tickUntilClientSends(0x21, 0, 10));
    send(frame(0x5C0 + GATEWAY, {0x60, INDEX & 0xFF, INDEX >> 8, SUBINDEX}));
    send(frame(0x5C0 + GATEWAY, {0x20}));
    ASSERT_TRUE(tickUntilFinished(10));
    ASSERT_EQ(callback->finishes[0].state, SDO_FINISHED);

    answerHandshakes = false;
    CanNodeInfo* six = can.getCanNodeInfo(6);
    six->remainingTime = 22;
    six->state = DEVICE_CAN_STATE_OPERATIONAL;
    seen.clear();
    const unsigned long begin = ticks;
    ASSERT_TRUE(sdo.client->canlock().try_acquire());
    callback = std::make_shared<oxtest::RecordingSdoCallback>();
    sdo.client->createSdoTransfer(ADDRESS, 6, SDO_PROTOCOL_UPLOAD, callback, nullptr, 0, nullptr);
    collect();
    tickUntilFinished(10000);
    std::vector<std::pair<unsigned long, uint8_t>> handshake; // tick, byte 0 (0x80 + addressee)
    std::vector<uint8_t> indexes;
    for (const Seen& s : seen) {
        if (s.msg.msg_id == 0x400u + GATEWAY) {
            handshake.emplace_back(s.tick - begin, s.msg.byte(0));
            indexes.push_back(s.msg.byte(1));
        }
    }
    ASSERT_GE(handshake.size(), 3u);
    EXPECT_EQ(handshake[0], std::make_pair(0ul, static_cast<uint8_t>(0x80 + PEER)));
    EXPECT_EQ(handshake[1], std::make_pair(1000ul, static_cast<uint8_t>(0x80 + PEER)));
    EXPECT_EQ(handshake[2], std::make_pair(2000ul, static_cast<uint8_t>(0x86)));
    EXPECT_EQ(indexes[0], 0x01) << "release";
    EXPECT_EQ(indexes[1], 0x01) << "release";
    EXPECT_EQ(indexes[2], 0x00) << "connection request";
}

// The gateway's block download server re-confirms a silent block every 100 ms and never
// ends the transfer by itself; the block upload server never times out either.
TEST_F(SdoRetryVcanTest, BlockDownloadServerReconfirmsEvery100Ms)
{
    std::vector<uint8_t> target(20);
    can.objectDictionary().addObject(ADDRESS, std::make_unique<CanRefObject>(target.data(), 20));
    // The peer as client: connect, then a block download of 20 bytes.
    send(frame(0x400 + PEER, {0x80 + GATEWAY, 0x00, 0x1F, 0x00, GATEWAY, PEER, 0x80, 0x12}));
    seen.clear();
    send(frame(0x640 + PEER, {0xC6, INDEX & 0xFF, INDEX >> 8, SUBINDEX, 20, 0, 0, 0}));
    send(frame(0x640 + PEER, {0x01, 1, 2, 3, 4, 5, 6, 7}));
    const unsigned long begin = ticks;
    tick(1050);
    std::vector<unsigned long> at;
    std::vector<uint8_t> acks;
    for (const Seen& s : seen) {
        if (s.msg.msg_id == 0x5C0u + PEER && s.msg.byte(0) == 0xA2) {
            at.push_back(s.tick - begin);
            acks.push_back(s.msg.byte(1));
        }
    }
    std::vector<unsigned long> expected;
    for (unsigned long t = 100; t <= 1000; t += 100) {
        expected.push_back(t);
    }
    EXPECT_EQ(at, expected);
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.front(), 1);
    EXPECT_EQ(acks.back(), 0);
    // Still open: the rest arrives as the next block and the transfer ends.
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < 20; ++i) {
        data[i] = static_cast<uint8_t>(i + 1);
    }
    send(frame(0x640 + PEER, {0x01, 8, 9, 10, 11, 12, 13, 14}));
    send(frame(0x640 + PEER, {0x82, 15, 16, 17, 18, 19, 20}));
    const uint16_t crc = oxcan::sdoCrc16(data.data(), data.size());
    send(frame(0x640 + PEER, {0xC5, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}));
    EXPECT_EQ(target, data);
    EXPECT_EQ(seen.back().msg.byte(0), 0xA1);
}

} // namespace
