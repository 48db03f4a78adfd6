/*
 * Drives SdoUploadClient by hand. Each test calls sendInitialMessage, feeds server frames through
 * receive, and reads the frames the client sent from RecordingAccess as text. The cases cover an
 * expedited answer, segments into memory the client allocates, and buffers too small for what the
 * server announces. They also cover unbounded growth without an announced size, the two wait
 * limits of timeTick, and requests or frames the client refuses.
 */
#include "liboxcan/stack/sdo_upload_client.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

constexpr unsigned long CLIENT_ID = 0x645;
// Appears on the wire as 18 10 00: index 0x1018 little-endian, then subindex 0.
constexpr unsigned int MUX = 0x1018;

class SdoUploadClientTest : public ::testing::Test {
protected:
    oxtest::RecordingAccess access;
    // Builds the server's frame on 0x5C5 and returns the state the client reaches with it.
    SdoTransferState receive(SdoUploadClient& client, std::initializer_list<uint8_t> bytes)
    {
        can_msg msg = frame(0x5C5, bytes);
        return client.recvMessage(&msg);
    }
};

TEST_F(SdoUploadClientTest, ExpeditedThreeBytes)
{
    unsigned char buffer[8] = {};
    SdoUploadClient client(access, buffer, sizeof buffer, CLIENT_ID, MUX);
    ASSERT_EQ(client.sendInitialMessage(), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 40 18 10 00 00 00 00 00"});
    // 0x47 marks three valid bytes, so the trailing 'x' is dropped and the byte count ends at 3.
    // The transfer ends without a further frame.
    EXPECT_EQ(receive(client, {0x47, 0x18, 0x10, 0x00, 'a', 'b', 'c', 'x'}), SDO_FINISHED);
    EXPECT_TRUE(access.sent.empty());
    EXPECT_EQ(client.getByteCount(), 3u);
    EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
    EXPECT_EQ(client.getAndResetDynMemPointer(), nullptr); // the caller's buffer stays the caller's
}

TEST_F(SdoUploadClientTest, EightBytesSegmentedIntoClientMemory)
{
    SdoUploadClient client(access, nullptr, 0, CLIENT_ID, MUX);
    std::vector<std::pair<unsigned int, unsigned int>> reports;
    client.setUserCallbackInfo([&](unsigned int done, unsigned int total) { reports.emplace_back(done, total); });
    client.sendInitialMessage();
    access.sent.clear();
    // The announced size of 8 becomes the total reported to the progress callback. The client then
    // asks for the first segment with toggle 0 (60).
    ASSERT_EQ(receive(client, {0x41, 0x18, 0x10, 0x00, 8}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 60 00 00 00 00 00 00 00"});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(0u, 8u));
    ASSERT_EQ(receive(client, {0x00, 1, 2, 3, 4, 5, 6, 7}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 70 00 00 00 00 00 00 00"});
    // 0x1D is the last segment with toggle 1 holding one byte: (7 - 1) * 2 + 1 = 13 = 0x0D, plus
    // 0x10 for the toggle. The earlier 7 bytes plus this 1 give the 8 bytes.
    EXPECT_EQ(receive(client, {0x1D, 8}), SDO_FINISHED);
    EXPECT_TRUE(access.sent.empty());
    EXPECT_EQ(client.getByteCount(), 8u);
    unsigned char* data = client.getAndResetDynMemPointer();
    ASSERT_NE(data, nullptr);
    const unsigned char expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(data, expected, 8), 0);
    std::free(data);
}

TEST_F(SdoUploadClientTest, MemoryThatCannotTakeTheAnnouncedSize)
{
    unsigned char small[2] = {};
    SdoUploadClient fixed(access, small, sizeof small, CLIENT_ID, MUX);
    fixed.sendInitialMessage();
    access.sent.clear();
    // The 10 announced bytes cannot fit in 2, so the transfer ends at once. Every case in this
    // test sends the same abort frame naming the object.
    EXPECT_EQ(receive(fixed, {0x41, 0x18, 0x10, 0x00, 10}), SDO_BUFFER_TOO_SMALL);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 18 10 00 05 00 04 05"});

    SdoUploadClient fixedExpedited(access, small, sizeof small, CLIENT_ID, MUX);
    fixedExpedited.sendInitialMessage();
    access.sent.clear();
    EXPECT_EQ(receive(fixedExpedited, {0x47, 0x18, 0x10, 0x00, 1, 2, 3}), SDO_BUFFER_TOO_SMALL);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 18 10 00 05 00 04 05"});

    SdoUploadClient fixedSegments(access, small, sizeof small, CLIENT_ID, MUX);
    fixedSegments.sendInitialMessage();
    // With no size given, the overflow shows only when the first 7-byte segment arrives.
    receive(fixedSegments, {0x40}); // segmented, no size announced
    access.sent.clear();
    EXPECT_EQ(receive(fixedSegments, {0x00, 1, 2, 3, 4, 5, 6, 7}), SDO_BUFFER_TOO_SMALL);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 18 10 00 05 00 04 05"});

    SdoUploadClient dynamic(access, nullptr, 0, CLIENT_ID, MUX);
    dynamic.sendInitialMessage();
    access.sent.clear();
    // With client memory, the announced size is refused as SDO_NO_MEMORY instead of
    // SDO_BUFFER_TOO_SMALL.
    EXPECT_EQ(receive(dynamic, {0x41, 0x18, 0x10, 0x00, 0x00, 0x00, 0x50, 0x01}), SDO_NO_MEMORY); // 0x1500000
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 18 10 00 05 00 04 05"});
}

TEST_F(SdoUploadClientTest, DynamicMemoryGrowsWithoutAnnouncedSize)
{
    SdoUploadClient client(access, nullptr, 0, CLIENT_ID, MUX);
    client.sendInitialMessage();
    ASSERT_EQ(receive(client, {0x40}), SDO_IN_PROGRESS);
    const unsigned int segments = 10000; // 70000 bytes: beyond the default size and its double
    SdoTransferState state = SDO_IN_PROGRESS;
    for (unsigned int i = 0; i < segments && state == SDO_IN_PROGRESS; ++i) {
        // Even segments carry toggle 0 and odd ones 0x10, and bit 0 marks the last. Since no size
        // bits are set, all 7 bytes count; 9999 is odd, so the last command is 0x11.
        uint8_t command = static_cast<uint8_t>(((i % 2) ? 0x10 : 0x00) | (i + 1 == segments ? 1 : 0));
        uint8_t value = static_cast<uint8_t>(i);
        state = receive(client, {command, value, value, value, value, value, value, value});
    }
    ASSERT_EQ(state, SDO_FINISHED);
    ASSERT_EQ(client.getByteCount(), segments * 7);
    unsigned char* data = client.getAndResetDynMemPointer();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0], 0);
    // Index 69999 is the last byte, and 9999 truncated to a byte is 15.
    EXPECT_EQ(data[7 * 9999 + 6], static_cast<unsigned char>(9999));
    std::free(data);
}

TEST_F(SdoUploadClientTest, WaitsOnlyTwoHundredTicksForTheFirstSegment)
{
    unsigned char buffer[16] = {};
    SdoUploadClient client(access, buffer, sizeof buffer, CLIENT_ID, MUX);
    client.sendInitialMessage();
    receive(client, {0x41, 0x18, 0x10, 0x00, 10});
    access.sent.clear();
    for (int tick = 0; tick < 200; ++tick) {
        ASSERT_EQ(client.timeTick(), SDO_IN_PROGRESS) << tick;
    }
    // The 201st tick times out, and the client sends an abort for the object.
    EXPECT_EQ(client.timeTick(), SDO_TIMEOUT);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 18 10 00 00 00 04 05"});

    // After a segment the client waits the full time again.
    SdoUploadClient second(access, buffer, sizeof buffer, CLIENT_ID, MUX);
    second.sendInitialMessage();
    receive(second, {0x41, 0x18, 0x10, 0x00, 10});
    receive(second, {0x00, 1, 2, 3, 4, 5, 6, 7});
    // Here 1000 ticks pass and the 1001st times out.
    for (int tick = 0; tick < 1000; ++tick) {
        ASSERT_EQ(second.timeTick(), SDO_IN_PROGRESS) << tick;
    }
    EXPECT_EQ(second.timeTick(), SDO_TIMEOUT);
}

TEST_F(SdoUploadClientTest, RefusedAndWrongFrames)
{
    unsigned char buffer[16] = {};
    // Multiplexer 0, identifier 0 and a zero-length buffer are each refused before anything is
    // sent.
    SdoUploadClient noAddress(access, buffer, sizeof buffer, CLIENT_ID, 0);
    EXPECT_EQ(noAddress.sendInitialMessage(), SDO_REQUEST_INVALID);
    SdoUploadClient noIdentifier(access, buffer, sizeof buffer, 0, MUX);
    EXPECT_EQ(noIdentifier.sendInitialMessage(), SDO_REQUEST_INVALID);
    SdoUploadClient emptyBuffer(access, buffer, 0, CLIENT_ID, MUX);
    EXPECT_EQ(emptyBuffer.sendInitialMessage(), SDO_REQUEST_INVALID);
    EXPECT_TRUE(access.sent.empty());

    SdoUploadClient client(access, buffer, sizeof buffer, CLIENT_ID, MUX);
    client.sendInitialMessage();
    // 0x60 does not start an upload answer, so the client rejects it as the first reply.
    EXPECT_EQ(receive(client, {0x60}), SDO_WRONG_MESSAGE);

    SdoUploadClient toggled(access, buffer, sizeof buffer, CLIENT_ID, MUX);
    toggled.sendInitialMessage();
    receive(toggled, {0x41, 0x18, 0x10, 0x00, 16});
    receive(toggled, {0x00, 1, 2, 3, 4, 5, 6, 7});
    access.sent.clear();
    // The same segment again (toggle 0 where 1 was asked for) would double its bytes.
    EXPECT_EQ(receive(toggled, {0x00, 1, 2, 3, 4, 5, 6, 7}), SDO_TOGGLE_ERROR);
    EXPECT_EQ(access.takeTexts(), Texts{"645: 80 18 10 00 00 00 03 05"});

    SdoUploadClient aborted(access, buffer, sizeof buffer, CLIENT_ID, MUX);
    aborted.sendInitialMessage();
    access.sent.clear();
    // An abort from the server ends the transfer with no frame in reply.
    EXPECT_EQ(receive(aborted, {0x80, 0x18, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}), SDO_ABORTED_BY_PEER);
    EXPECT_TRUE(access.sent.empty());
}

} // namespace
