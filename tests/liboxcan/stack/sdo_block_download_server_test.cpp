/*
 * Drives one SdoBlockDownloadServer at a time, frame by frame, through a RecordingAccess. Each
 * test checks three things: the replies, recorded as text "ID: bytes"; the state that recvMessage
 * or timeTick returns; and what ends up in the dictionary object. Every transfer follows the order
 * initiate, segments, end frame. Segments are cut from a byte vector, so a test can choose which
 * index goes out under which sequence number and so leave gaps or resend. PickyObject takes only
 * part of a write, and the fixture's 20-byte data with its known CRC serves most tests. Multi-byte
 * values such as the multiplexer, CRC and abort codes appear in frames low byte first.
 */
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_block_download_server.h"
#include "liboxcan/stack/sdo_block_frame.h"
#include "liboxcan/stack/sdo_crc.h"
#include "support/sdo_block_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

// The CAN id the server answers on; every recorded text starts with "5C5:".
constexpr unsigned long SERVER_ID = 0x5C5;
// Appears in frames as the bytes 00 20 01.
constexpr unsigned int MUX = 0x012000;

// An object that takes at most `accept` of the bytes written to it.
class PickyObject : public ICanObject {
public:
    // memSize is what the object reports as its memory, separate from accept, so a transfer can
    // pass the size checks at initiate and still have write take less.
    PickyObject(unsigned int memSize, unsigned int accept) : m_memSize(memSize), m_accept(accept) {}
    std::vector<uint8_t> written;
    // Each call replaces written with the taken bytes, so written holds only the last write; the
    // return value is the count the server sees as taken.
    unsigned int write(unsigned char* data, unsigned int len) override
    {
        unsigned int taken = len < m_accept ? len : m_accept;
        written.assign(data, data + taken);
        return taken;
    }
    unsigned int read(unsigned char*, unsigned int) override { return 0; }
    unsigned int getObjectMemSize() override { return m_memSize; }
    unsigned int getObjectDataSize() override { return 0; }

private:
    unsigned int m_memSize;
    unsigned int m_accept;
};

class SdoBlockDownloadServerTest : public ::testing::Test {
protected:
    // data becomes 1, 2, ..., 20; the dictionary owns the CanRefObject, which writes into the
    // 32-byte target.
    SdoBlockDownloadServerTest()
    {
        std::iota(data.begin(), data.end(), 1);
        access.dictionary.addObject(MUX, std::make_unique<CanRefObject>(target, sizeof target));
    }
    SdoTransferState receive(SdoBlockDownloadServer& server, std::initializer_list<uint8_t> bytes)
    {
        // Frames in these tests always come from CAN id 0x645, the client side.
        can_msg msg = frame(0x645, bytes);
        return server.recvMessage(&msg);
    }
    SdoTransferState receive(SdoBlockDownloadServer& server, can_msg msg) { return server.recvMessage(&msg); }
    // Segment `index` of `data` sent with `sequence`.
    can_msg segment(unsigned int sequence, unsigned int index, const std::vector<uint8_t>& source)
    {
        // Sequence and index are separate so a segment can be resent under a new sequence number
        // in a later block.
        return SdoBlockFrame::segment(0x645, sequence, source.data(), static_cast<unsigned int>(source.size()), index)
            .msg;
    }
    can_msg segment(unsigned int sequence, unsigned int index) { return segment(sequence, index, data); }
    static can_msg initiate(uint32_t size) { return SdoBlockFrame::downloadInitiate(0x645, MUX, size); }

    oxtest::RecordingAccess access;
    // Starts zeroed, so a test can check that nothing was written.
    unsigned char target[32] = {};
    std::vector<uint8_t> data = std::vector<uint8_t>(20); // 01 .. 14, CRC 0x70F4
    // 256 bytes, so an initiate announcing 257 is refused in RefusedInitiates.
    unsigned char channelBuffer[256] = {};
};

TEST_F(SdoBlockDownloadServerTest, TwentyBytes)
{
    SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, {0xC6, 0x00, 0x20, 0x01, 0x14}), SDO_IN_PROGRESS);
    // The reply echoes the multiplexer and sets 0x40, that is 64 segments per block.
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A4 00 20 01 40 00 00 00"});
    ASSERT_EQ(receive(server, {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(server, {0x02, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E}), SDO_IN_PROGRESS);
    // Segments inside a block are not confirmed one by one.
    EXPECT_TRUE(access.sent.empty());
    // 0x83 is sequence 3 with bit 7 set, the last segment; 20 bytes fill 3 × 7 = 21, so the final
    // 0x00 is padding.
    ASSERT_EQ(receive(server, {0x83, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x00}), SDO_IN_PROGRESS);
    // Ackseq 3: all three segments arrived.
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A2 03 40 00 00 00 00 00"});
    // 0xC5 = 0xC1 + 1 × 4 declares the one padding byte unused; F4 70 is CRC 0x70F4.
    EXPECT_EQ(receive(server, {0xC5, 0xF4, 0x70}), SDO_FINISHED);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A1 00 00 00 00 00 00 00"});
    // The object is written only once the end frame has checked out.
    EXPECT_EQ(std::memcmp(target, data.data(), 20), 0);
}

// Segment 2 of 3 missing: the last segment is confirmed with ackseq 1, and the resent
// segments 2 and 3 come as sequence numbers 1 and 2 of the next block.
TEST_F(SdoBlockDownloadServerTest, MissedSegmentIsConfirmedUpToTheGap)
{
    SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, initiate(20)), SDO_IN_PROGRESS);
    access.sent.clear();
    ASSERT_EQ(receive(server, segment(1, 0)), SDO_IN_PROGRESS);
    // Index 2 arrives as sequence 3 with sequence 2 skipped.
    ASSERT_EQ(receive(server, segment(3, 2)), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A2 01 40 00 00 00 00 00"});
    ASSERT_EQ(receive(server, segment(1, 1)), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(server, segment(2, 2)), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A2 02 40 00 00 00 00 00"});
    // Counts across blocks: one from the first block plus two from the second.
    EXPECT_EQ(server.confirmedSegments(), 3u);
    EXPECT_EQ(receive(server, {0xC5, 0xF4, 0x70}), SDO_FINISHED);
    EXPECT_EQ(std::memcmp(target, data.data(), 20), 0);
}

// After 100 ms without a segment in an open block the server confirms what it has, and
// again every 100 ms; it never ends the transfer on its own.
TEST_F(SdoBlockDownloadServerTest, SilenceIsAnsweredWithAConfirmation)
{
    SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, initiate(20)), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(server, segment(1, 0)), SDO_IN_PROGRESS);
    access.sent.clear();
    // One tick counts as 1 ms here; 99 ticks stay below the 100 ms limit.
    for (int i = 0; i < 99; ++i) {
        ASSERT_EQ(server.timeTick(), SDO_IN_PROGRESS);
    }
    EXPECT_TRUE(access.sent.empty());
    ASSERT_EQ(server.timeTick(), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A2 01 40 00 00 00 00 00"});
    // 50 more periods of 100 ticks give 50 confirmations.
    for (int i = 0; i < 100 * 50; ++i) {
        ASSERT_EQ(server.timeTick(), SDO_IN_PROGRESS);
    }
    EXPECT_EQ(access.sent.size(), 50u);
    // After the first confirmation the block is new and empty, so the later ones carry ackseq 0.
    EXPECT_EQ(access.takeTexts().back(), "5C5: A2 00 40 00 00 00 00 00");
    // The rest follows as the next block.
    ASSERT_EQ(receive(server, segment(1, 1)), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(server, segment(2, 2)), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A2 02 40 00 00 00 00 00"});
    EXPECT_EQ(receive(server, {0xC5, 0xF4, 0x70}), SDO_FINISHED);
    EXPECT_EQ(std::memcmp(target, data.data(), 20), 0);
}

TEST_F(SdoBlockDownloadServerTest, FullBlockIsConfirmedWithoutALastSegment)
{
    // 449 bytes: 64 full segments plus one more in a second block.
    std::vector<uint8_t> source = oxtest::blockTestData(64 * 7 + 1);
    unsigned char big[1024];
    SdoBlockDownloadServer server(access, big, sizeof big, SERVER_ID, 0);
    // The dictionary takes ownership; the raw pointer is kept for reading written.
    PickyObject* object = new PickyObject(1000, 1000);
    access.dictionary.addObject(0x3000, std::unique_ptr<ICanObject>(object));
    ASSERT_EQ(receive(server, SdoBlockFrame::downloadInitiate(0x645, 0x3000, 64 * 7 + 1)), SDO_IN_PROGRESS);
    access.sent.clear();
    for (unsigned int k = 1; k <= 64; ++k) {
        ASSERT_EQ(receive(server, segment(k, k - 1, source)), SDO_IN_PROGRESS);
        // Only the 64th segment, which fills the block, brings a confirmation, although it is not
        // marked last.
        EXPECT_EQ(access.sent.size(), k == 64 ? 1u : 0u);
    }
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A2 40 40 00 00 00 00 00"});
    // Segment index 64 opens the next block as sequence 1 and is the last.
    ASSERT_EQ(receive(server, segment(1, 64, source)), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: A2 01 40 00 00 00 00 00"});
    uint16_t crc = oxcan::sdoCrc16(source.data(), source.size());
    // 65 × 7 = 455 bytes of segment room minus 449 gives n = 6.
    EXPECT_EQ(receive(server, SdoBlockFrame::end(0x645, 6, crc)), SDO_FINISHED);
    EXPECT_EQ(object->written, source);
}

TEST_F(SdoBlockDownloadServerTest, CrcMismatchIsAbortedAndNotWritten)
{
    SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, initiate(20)), SDO_IN_PROGRESS);
    for (unsigned int k = 1; k <= 3; ++k) {
        ASSERT_EQ(receive(server, segment(k, k - 1)), SDO_IN_PROGRESS);
    }
    access.sent.clear();
    // F5 differs from the correct low CRC byte F4.
    EXPECT_EQ(receive(server, {0xC5, 0xF5, 0x70}), SDO_CRC_ERROR);
    // Abort code 0x05040004.
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: 80 00 20 01 04 00 04 05"});
    const unsigned char untouched[sizeof target] = {};
    // target still holds the fixture's zeros, so nothing was written.
    EXPECT_EQ(std::memcmp(target, untouched, sizeof target), 0);
}

// Sequence numbers outside 1 to the block size are aborted with 0x05040003, sequence 0
// (which would land before the block) as well as 65.
TEST_F(SdoBlockDownloadServerTest, SequenceOutsideTheBlock)
{
    // 0x41 and 0xC1 carry sequence 65, the second with the last-segment bit; 0xC1 is also how an
    // end frame with n = 0 looks, yet inside an open block it is refused like a segment.
    for (uint8_t command : {uint8_t{0x41}, uint8_t{0x00}, uint8_t{0xC1}}) {
        SCOPED_TRACE(static_cast<int>(command));
        // Each case gets a fresh server but shares access, hence the clear below.
        SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        ASSERT_EQ(receive(server, initiate(20)), SDO_IN_PROGRESS);
        access.sent.clear();
        EXPECT_EQ(receive(server, {command, 1, 2, 3, 4, 5, 6, 7}), SDO_SEQUENCE_ERROR);
        EXPECT_EQ(access.takeTexts(), Texts{"5C5: 80 00 20 01 03 00 04 05"});
    }
}

TEST_F(SdoBlockDownloadServerTest, RefusedInitiates)
{
    struct Case {
        const char* name;
        uint32_t multiplexer;
        uint32_t size;
        SdoTransferState state;
        std::string abort;
    };
    // An object with no memory at all.
    access.dictionary.addObject(0x4000, std::make_unique<CanRefObject>(nullptr, 0));
    // Abort codes read low byte first: 0x06020000 for a missing or memoryless object, 0x05040005
    // for a size too big; 35 exceeds the 32-byte target by 3, beyond the 2 the case name allows.
    const Case cases[] = {
        {"no object", 0x4711, 4, SDO_OBJECT_NOT_FOUND, "5C5: 80 11 47 00 00 00 02 06"},
        {"object without memory", 0x4000, 4, SDO_OBJECT_NOT_FOUND, "5C5: 80 00 40 00 00 00 02 06"},
        {"more than the channel buffer", MUX, 257, SDO_BUFFER_TOO_SMALL, "5C5: 80 00 20 01 05 00 04 05"},
        {"more than the object + 2", MUX, 35, SDO_BUFFER_TOO_SMALL, "5C5: 80 00 20 01 05 00 04 05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        EXPECT_EQ(receive(server, SdoBlockFrame::downloadInitiate(0x645, c.multiplexer, c.size)), c.state);
        EXPECT_EQ(access.takeTexts(), Texts{c.abort});
    }
    SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    // An end frame with no transfer open is not taken.
    EXPECT_EQ(receive(server, {0xC5, 0x00, 0x20, 0x01}), SDO_WRONG_MESSAGE); // an end frame first
}

// Data of exactly the channel buffer's size arrives whole, also when the last segment's
// padding reaches past the buffer; one byte more is refused.
TEST_F(SdoBlockDownloadServerTest, DataOfExactlyTheBufferSize)
{
    // Three segments give 21 bytes of room: at 21 the data fills them, at 20 the last padding byte
    // lies past the buffer.
    for (unsigned int capacity : {21u, 20u}) {
        SCOPED_TRACE(capacity);
        std::vector<uint8_t> source = oxtest::blockTestData(capacity);
        std::vector<uint8_t> buffer(capacity);
        PickyObject* object = new PickyObject(capacity, capacity);
        // Each pass registers a new object under 0x3000, so the previous one is removed first.
        access.dictionary.removeObject(0x3000);
        access.dictionary.addObject(0x3000, std::unique_ptr<ICanObject>(object));
        SdoBlockDownloadServer server(access, buffer.data(), capacity, SERVER_ID, 0);
        ASSERT_EQ(receive(server, SdoBlockFrame::downloadInitiate(0x645, 0x3000, capacity)), SDO_IN_PROGRESS);
        for (unsigned int k = 1; k <= 3; ++k) {
            ASSERT_EQ(receive(server, segment(k, k - 1, source)), SDO_IN_PROGRESS);
        }
        access.sent.clear();
        uint16_t crc = oxcan::sdoCrc16(source.data(), source.size());
        // n = 21 - capacity: 0 unused bytes for 21, 1 for 20.
        EXPECT_EQ(receive(server, SdoBlockFrame::end(0x645, 21 - capacity, crc)), SDO_FINISHED);
        EXPECT_EQ(access.takeTexts(), Texts{"5C5: A1 00 00 00 00 00 00 00"});
        EXPECT_EQ(object->written, source);
    }
    // A client that sends more than it announced runs into the buffer's end.
    std::vector<uint8_t> source = oxtest::blockTestData(28);
    // 20 bytes are announced into a 20-byte buffer, but the source has 28 bytes, four segments.
    std::vector<uint8_t> buffer(20);
    SdoBlockDownloadServer server(access, buffer.data(), 20, SERVER_ID, 0);
    ASSERT_EQ(receive(server, initiate(20)), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(server, segment(1, 0, source)), SDO_IN_PROGRESS);
    ASSERT_EQ(receive(server, segment(2, 1, source)), SDO_IN_PROGRESS);
    access.sent.clear();
    EXPECT_EQ(receive(server, segment(3, 2, source)), SDO_BUFFER_TOO_SMALL); // not the last: 7 bytes past 14
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: 80 00 20 01 05 00 04 05"});
    // The last segment may be cut, but the end frame must then declare the cut bytes unused.
    SdoBlockDownloadServer cut(access, buffer.data(), 20, SERVER_ID, 0);
    // 21 bytes fill all three segments; the last one is accepted although its seventh byte has no
    // room.
    std::vector<uint8_t> longer = oxtest::blockTestData(21);
    ASSERT_EQ(receive(cut, initiate(20)), SDO_IN_PROGRESS);
    for (unsigned int k = 1; k <= 3; ++k) {
        ASSERT_EQ(receive(cut, segment(k, k - 1, longer)), SDO_IN_PROGRESS);
    }
    access.sent.clear();
    uint16_t crc = oxcan::sdoCrc16(longer.data(), longer.size());
    // n = 0 claims all 21 bytes, one more than the buffer holds.
    EXPECT_EQ(receive(cut, SdoBlockFrame::end(0x645, 0, crc)), SDO_BUFFER_TOO_SMALL);
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: 80 00 20 01 05 00 04 05"});
}

// The object is written before the end response: an object that refuses the data is
// reported to the client with an abort instead of a success.
TEST_F(SdoBlockDownloadServerTest, ObjectThatTakesLessIsNotConfirmed)
{
    PickyObject* object = new PickyObject(20, 10);
    access.dictionary.addObject(0x3000, std::unique_ptr<ICanObject>(object));
    SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, SdoBlockFrame::downloadInitiate(0x645, 0x3000, 20)), SDO_IN_PROGRESS);
    for (unsigned int k = 1; k <= 3; ++k) {
        ASSERT_EQ(receive(server, segment(k, k - 1)), SDO_IN_PROGRESS);
    }
    access.sent.clear();
    EXPECT_EQ(receive(server, {0xC5, 0xF4, 0x70}), SDO_BUFFER_TOO_SMALL);
    // The abort names object 0x3000, bytes 00 30 00, with code 0x05040005.
    EXPECT_EQ(access.takeTexts(), Texts{"5C5: 80 00 30 00 05 00 04 05"});
}

TEST_F(SdoBlockDownloadServerTest, AbortFromTheClient)
{
    SdoBlockDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, initiate(20)), SDO_IN_PROGRESS);
    access.sent.clear();
    // An abort frame from the client ends the transfer.
    EXPECT_EQ(receive(server, {0x80, 0x00, 0x20, 0x01, 0x00, 0x00, 0x04, 0x05}), SDO_ABORTED_BY_PEER);
    // The server does not answer an abort.
    EXPECT_TRUE(access.sent.empty());
}

} // namespace
