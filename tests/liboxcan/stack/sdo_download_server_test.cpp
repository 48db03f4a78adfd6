/*
 * Tests the download server. It collects segmented or expedited data in a channel buffer, checks
 * the trailing CRC-16, and writes to the dictionary object only when the CRC matches. The initiate
 * frame is checked against the object, its size and the channel buffer, and a refusal gets an
 * abort. Segment errors either abort or, for a CRC mismatch, answer the segment but leave the
 * object untouched. The fixture maps a 10-byte target at MUX, and segmentsOf builds the segments a
 * client would send.
 */
#include "liboxcan/stack/can_cb_obj.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_download_server.h"
#include "liboxcan/stack/sdo_frame.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

// The server answers on 0x5C9, while the requests the tests build use 0x649.
constexpr unsigned long SERVER_ID = 0x5C9;
constexpr unsigned int MUX = 0x123E2;

class SdoDownloadServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        access.dictionary.addObject(MUX, std::make_unique<CanRefObject>(target, sizeof target));
    }
    SdoTransferState receive(SdoDownloadServer& server, std::initializer_list<uint8_t> bytes)
    {
        can_msg msg = frame(0x649, bytes);
        return server.recvMessage(&msg);
    }
    SdoTransferState receive(SdoDownloadServer& server, can_msg msg) { return server.recvMessage(&msg); }
    // The segments of `data` followed by its CRC, as the client sends them.
    static std::vector<can_msg> segmentsOf(const std::vector<uint8_t>& data)
    {
        // The data gets the CRC appended low byte first and is cut into 7-byte segments with
        // alternating toggles; the last segment is the one where position + 7 reaches the end. For
        // example, 8 data bytes give a 10-byte stream, split into segments of 7 and 3 bytes.
        std::vector<uint8_t> stream = data;
        uint16_t crc = oxcan::sdoCrc16(data.data(), data.size());
        stream.push_back(static_cast<uint8_t>(crc));
        stream.push_back(static_cast<uint8_t>(crc >> 8));
        std::vector<can_msg> segments;
        bool toggle = false;
        for (size_t position = 0; position < stream.size(); position += 7) {
            size_t count = std::min<size_t>(7, stream.size() - position);
            segments.push_back(SdoFrame::segment(0x649, toggle, stream.data() + position,
                static_cast<unsigned int>(count), position + 7 >= stream.size()));
            toggle = !toggle;
        }
        return segments;
    }

    oxtest::RecordingAccess access;
    unsigned char target[10] = {};
    unsigned char channelBuffer[64] = {};
};

TEST_F(SdoDownloadServerTest, SegmentedDownloadIsCheckedAndWritten)
{
    SdoDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    // A size of 10 covers 8 data bytes and the 2 CRC bytes.
    ASSERT_EQ(receive(server, {0x21, 0xE2, 0x23, 0x01, 10}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C9: 60 E2 23 01 00 00 00 00"});
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<can_msg> segments = segmentsOf(data);
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_EQ(receive(server, segments[0]), SDO_IN_PROGRESS);
    // Each segment is answered with its own toggle, 0x20 and then 0x30. The object is written only
    // once the last segment's CRC has been checked.
    EXPECT_EQ(access.takeTexts(), Texts{"5C9: 20 00 00 00 00 00 00 00"});
    EXPECT_EQ(receive(server, segments[1]), SDO_FINISHED);
    EXPECT_EQ(access.takeTexts(), Texts{"5C9: 30 00 00 00 00 00 00 00"});
    EXPECT_EQ(std::memcmp(target, data.data(), 8), 0);
}

TEST_F(SdoDownloadServerTest, RefusedInitiates)
{
    unsigned char tiny[8] = {};
    struct Case {
        const char* what;
        can_msg initiate;
        unsigned int bufferSize;
        SdoTransferState state;
        Texts sent;
    };
    // 13 announced bytes mean 11 data bytes, more than the 10-byte target holds. 10 bytes do not
    // fit the 8-byte channel buffer. A size of 1 cannot even hold the CRC. A frame that is not an
    // initiate is refused without an answer.
    const Case cases[] = {
        {"unknown object", frame(0x649, {0x21, 0x00, 0x20, 0x00, 4}), 64, SDO_OBJECT_NOT_FOUND,
            {"5C9: 80 00 20 00 00 00 02 06"}},
        {"more than the object takes", frame(0x649, {0x21, 0xE2, 0x23, 0x01, 13}), 64, SDO_BUFFER_TOO_SMALL,
            {"5C9: 80 E2 23 01 05 00 04 05"}},
        {"more than the channel buffer holds", frame(0x649, {0x21, 0xE2, 0x23, 0x01, 10}), 8, SDO_BUFFER_TOO_SMALL,
            {"5C9: 80 E2 23 01 05 00 04 05"}},
        {"size below the two CRC bytes", frame(0x649, {0x21, 0xE2, 0x23, 0x01, 1}), 64, SDO_BUFFER_TOO_SMALL,
            {"5C9: 80 E2 23 01 05 00 04 05"}},
        {"not an initiate", frame(0x649, {0x00, 1, 2, 3}), 64, SDO_WRONG_MESSAGE, {}},
    };
    for (const Case& c : cases) {
        // A buffer size of 8 selects the tiny buffer; every other case uses the fixture's 64-byte
        // buffer.
        SdoDownloadServer server(access, c.bufferSize == 8 ? tiny : channelBuffer, c.bufferSize, SERVER_ID, 0);
        EXPECT_EQ(receive(server, c.initiate), c.state) << c.what;
        EXPECT_EQ(access.takeTexts(), c.sent) << c.what;
    }
    // A callback object without a writer has memory size 0 and counts as missing.
    access.dictionary.addObject(0x2000, std::make_unique<CanCbObj>([](char*, unsigned int) { return 4u; }, nullptr));
    SdoDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    EXPECT_EQ(receive(server, {0x21, 0x00, 0x20, 0x00, 4}), SDO_OBJECT_NOT_FOUND);
}

TEST_F(SdoDownloadServerTest, SegmentErrors)
{
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        SCOPED_TRACE("wrong toggle");
        SdoDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        receive(server, {0x21, 0xE2, 0x23, 0x01, 10});
        access.sent.clear();
        can_msg wrong = segmentsOf(data)[1]; // toggle 1 where 0 is expected
        EXPECT_EQ(receive(server, wrong), SDO_TOGGLE_ERROR);
        EXPECT_EQ(access.takeTexts(), Texts{"5C9: 80 E2 23 01 00 00 03 05"});
    }
    {
        SCOPED_TRACE("CRC wrong");
        SdoDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        receive(server, {0x21, 0xE2, 0x23, 0x01, 10});
        std::vector<can_msg> segments = segmentsOf(data);
        // Byte 2 of the second segment is the CRC low byte, after data byte 8, so flipping one of
        // its bits makes the check fail.
        segments[1].setByte(2, segments[1].byte(2) ^ 0x01);
        receive(server, segments[0]);
        access.sent.clear();
        EXPECT_EQ(receive(server, segments[1]), SDO_CRC_ERROR);
        EXPECT_EQ(access.takeTexts(), Texts{"5C9: 30 00 00 00 00 00 00 00"}); // answered, no abort
        EXPECT_EQ(target[0], 0) << "nothing written";
    }
    {
        SCOPED_TRACE("fewer than the two CRC bytes");
        SdoDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        receive(server, {0x21, 0xE2, 0x23, 0x01, 2});
        // The announced size is 2, but 0x0D means 6 unused bytes and last, so only one byte
        // arrives and the CRC is incomplete.
        EXPECT_EQ(receive(server, {0x0D, 0x55}), SDO_CRC_ERROR); // one byte, last
        EXPECT_EQ(target[0], 0);
    }
    {
        SCOPED_TRACE("no size announced, more than the channel buffer");
        unsigned char small[10] = {};
        SdoDownloadServer server(access, small, sizeof small, SERVER_ID, 0);
        // The initiate with 0x20 gives no size. The first 7 bytes fit the 10-byte buffer, and the
        // next 7 would make 14, so that segment is aborted.
        receive(server, {0x20, 0xE2, 0x23, 0x01});
        receive(server, {0x00, 1, 2, 3, 4, 5, 6, 7});
        access.sent.clear();
        EXPECT_EQ(receive(server, {0x10, 1, 2, 3, 4, 5, 6, 7}), SDO_BUFFER_TOO_SMALL);
        EXPECT_EQ(access.takeTexts(), Texts{"5C9: 80 E2 23 01 05 00 04 05"});
    }
    {
        SCOPED_TRACE("abort from the client");
        SdoDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        receive(server, {0x21, 0xE2, 0x23, 0x01, 10});
        access.sent.clear();
        EXPECT_EQ(receive(server, {0x80, 0xE2, 0x23, 0x01, 0, 0, 4, 5}), SDO_ABORTED_BY_PEER);
        EXPECT_TRUE(access.sent.empty());
    }
}

TEST_F(SdoDownloadServerTest, ObjectThatTakesLessIsAnIncompleteWrite)
{
    // The writer returns 100 when given no data and half the length otherwise. The 4 data bytes
    // (size 6) are then only half taken, which counts as too small.
    access.dictionary.addObject(0x2001, std::make_unique<CanCbObj>(nullptr, [](char* data, unsigned int len) {
        return data == nullptr ? 100u : len / 2;
    }));
    SdoDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    receive(server, {0x21, 0x01, 0x20, 0x00, 6});
    std::vector<uint8_t> data = {1, 2, 3, 4};
    EXPECT_EQ(receive(server, segmentsOf(data)[0]), SDO_BUFFER_TOO_SMALL);
}

TEST_F(SdoDownloadServerTest, ExpeditedDownloadCarriesItsCrc)
{
    uint8_t value = 0x42;
    uint16_t crc = oxcan::sdoCrc16(&value, 1);
    SdoDownloadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    // e and s set, one unused byte: the value and its CRC.
    EXPECT_EQ(receive(server, {0x27, 0xE2, 0x23, 0x01, value, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}),
        SDO_FINISHED);
    EXPECT_EQ(target[0], 0x42);
    EXPECT_EQ(access.takeTexts(), Texts{"5C9: 60 E2 23 01 00 00 00 00"});

    SdoDownloadServer bad(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    // The value 0x43 arrives with the CRC of 0x42, so it is refused and the target keeps 0x42.
    EXPECT_EQ(receive(bad, {0x27, 0xE2, 0x23, 0x01, 0x43, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}),
        SDO_CRC_ERROR);
    EXPECT_EQ(target[0], 0x42);
    SdoDownloadServer tooShort(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    // 0x2F marks 3 unused bytes, which leaves one byte.
    EXPECT_EQ(receive(tooShort, {0x2F, 0xE2, 0x23, 0x01, 0x00}), SDO_CRC_ERROR); // one byte: no room for a CRC
    // Neither rejected expedited download sends a response or an abort.
    EXPECT_TRUE(access.sent.empty());
}

} // namespace
