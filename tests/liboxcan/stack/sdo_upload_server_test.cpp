/*
 * Feeds upload requests from client identifier 0x649 into SdoUploadServer and checks the frames it
 * answers on 0x5C9. The fixture's dictionary holds a 3-byte and an 8-byte object, enough to see an
 * expedited answer and a two-segment one. The Refusals cases add callback objects that read
 * nothing or claim too much.
 */
#include "liboxcan/stack/can_cb_obj.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_upload_server.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using oxtest::frame;
using Texts = std::vector<std::string>;

constexpr unsigned long SERVER_ID = 0x5C9;

class SdoUploadServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Requests for 40 03 20 00 and 40 08 20 00 address these two objects at subindex 0.
        access.dictionary.addObject(0x2003, std::make_unique<CanRefObject>(three, sizeof three));
        access.dictionary.addObject(0x2008, std::make_unique<CanRefObject>(eight, sizeof eight));
    }
    SdoTransferState receive(SdoUploadServer& server, std::initializer_list<uint8_t> bytes)
    {
        can_msg msg = frame(0x649, bytes);
        return server.recvMessage(&msg);
    }

    oxtest::RecordingAccess access;
    unsigned char three[3] = {'a', 'b', 'c'};
    unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A channel buffer of 64 bytes is the most one upload can take from an object.
    unsigned char channelBuffer[64] = {};
};

TEST_F(SdoUploadServerTest, ThreeBytesExpedited)
{
    SdoUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    // Three bytes fit in the initiate response, so the first request already finishes the
    // transfer.
    EXPECT_EQ(receive(server, {0x40, 0x03, 0x20, 0x00}), SDO_FINISHED);
    EXPECT_EQ(access.takeTexts(), Texts{"5C9: 47 03 20 00 61 62 63 00"});
}

TEST_F(SdoUploadServerTest, EightBytesInTwoSegments)
{
    SdoUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
    ASSERT_EQ(receive(server, {0x40, 0x08, 0x20, 0x00}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C9: 41 08 20 00 08 00 00 00"});
    // Each segment request must alternate its toggle. 60 gets the first 7 bytes, and 70 gets the
    // last one, sent as 1D with the transfer finished.
    ASSERT_EQ(receive(server, {0x60}), SDO_IN_PROGRESS);
    EXPECT_EQ(access.takeTexts(), Texts{"5C9: 00 01 02 03 04 05 06 07"});
    EXPECT_EQ(receive(server, {0x70}), SDO_FINISHED);
    EXPECT_EQ(access.takeTexts(), Texts{"5C9: 1D 08 00 00 00 00 00 00"});
}

TEST_F(SdoUploadServerTest, Refusals)
{
    {
        SCOPED_TRACE("unknown object");
        SdoUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        EXPECT_EQ(receive(server, {0x40, 0x99, 0x20, 0x00}), SDO_OBJECT_NOT_FOUND);
        EXPECT_EQ(access.takeTexts(), Texts{"5C9: 80 99 20 00 00 00 02 06"});
    }
    {
        SCOPED_TRACE("object that reads nothing");
        access.dictionary.addObject(0x2000, std::make_unique<CanCbObj>([](char*, unsigned int) { return 0u; }, nullptr));
        SdoUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        // A read that yields no bytes is answered like a missing object.
        EXPECT_EQ(receive(server, {0x40, 0x00, 0x20, 0x00}), SDO_OBJECT_NOT_FOUND);
        EXPECT_EQ(access.takeTexts(), Texts{"5C9: 80 00 20 00 00 00 02 06"});
    }
    {
        SCOPED_TRACE("wrong toggle");
        SdoUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        receive(server, {0x40, 0x08, 0x20, 0x00});
        access.sent.clear();
        // 70 asks for toggle 1 where the first segment needs toggle 0.
        EXPECT_EQ(receive(server, {0x70}), SDO_TOGGLE_ERROR);
        EXPECT_EQ(access.takeTexts(), Texts{"5C9: 80 08 20 00 00 00 03 05"});
    }
    {
        SCOPED_TRACE("not an upload");
        SdoUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        EXPECT_EQ(receive(server, {0x60}), SDO_WRONG_MESSAGE);
        receive(server, {0x40, 0x08, 0x20, 0x00});
        // A second initiate while a transfer is open is rejected too.
        EXPECT_EQ(receive(server, {0x40, 0x08, 0x20, 0x00}), SDO_WRONG_MESSAGE);
    }
    {
        SCOPED_TRACE("an object that claims more than its buffer");
        access.sent.clear();
        access.dictionary.addObject(0x2001,
            std::make_unique<CanCbObj>([](char*, unsigned int len) { return len + 100; }, nullptr));
        SdoUploadServer server(access, channelBuffer, sizeof channelBuffer, SERVER_ID, 0);
        // The callback reports 100 bytes more than it is offered.
        receive(server, {0x40, 0x01, 0x20, 0x00});
        EXPECT_EQ(access.takeTexts(), Texts{"5C9: 41 01 20 00 40 00 00 00"}); // capped at the 64-byte buffer
    }
}

} // namespace
