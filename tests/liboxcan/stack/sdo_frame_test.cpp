/*
 * Checks the SDO wire helpers against fixed byte patterns: the CRC-16 routine, the SdoFrame
 * builders and parsers, the MPDO connection handshake frames, and the names of SdoTransferState
 * values. Each builder's output is compared as frameText, which shows a hex identifier and eight
 * data bytes. Each parser is fed a frame from the support helper `frame`, given an identifier and
 * its leading data bytes. The tests share no state and can run in any order.
 */
#include "liboxcan/stack/mpdo_connection_frame.h"
#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_frame.h"
#include "liboxcan/stack/sdo_transfer_state.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using oxtest::frame;
using oxtest::frameText;

TEST(SdoCrc16, CheckValues)
{
    EXPECT_EQ(oxcan::sdoCrc16("abc", 3), 0x9738);
    EXPECT_EQ(oxcan::sdoCrc16("123456789", 9), 0xBB3D); // the published CRC-16/ARC check value
    // Zero bytes must give 0x0000, so a zero length mixes nothing into the start value.
    EXPECT_EQ(oxcan::sdoCrc16("", 0), 0x0000);
    // Incremental: continuing from the CRC of a prefix gives the CRC of the whole.
    EXPECT_EQ(oxcan::sdoCrc16("456789", 6, oxcan::sdoCrc16("123", 3)), 0xBB3D);
}

TEST(SdoFrame, BuildersGiveTheFramesOfTheProtocolTable)
{
    // Seven distinct bytes make each expected frame show which of them a builder copied and where
    // its zero padding starts.
    const uint8_t data[7] = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67};
    struct Case {
        const char* what;
        can_msg msg;
        const char* expected;
    };
    // Multiplexer 0x123E2 puts index 0x23E2 little-endian in bytes 1 and 2 and subindex 1 in byte
    // 3. Expedited replies put the unused byte count in bits 2 and 3, so one byte gives 0x43 | (3
    // << 2) = 0x4F. Segments put the toggle in bit 4, the unused bytes in bits 1 to 3 and the last
    // flag in bit 0, so one last byte with toggle 1 gives 0x10 | (6 << 1) | 1 = 0x1D. Abort code
    // 0x08000000 lands little-endian in bytes 4 to 7.
    const Case cases[] = {
        {"initiate download, size 7", SdoFrame::initiateDownload(0x645, 0x123E2, 7), "645: 21 E2 23 01 07 00 00 00"},
        {"initiate download response", SdoFrame::initiateDownloadResponse(0x5C5, 0x123E2), "5C5: 60 E2 23 01 00 00 00 00"},
        {"initiate upload", SdoFrame::initiateUpload(0x645, 0x1018), "645: 40 18 10 00 00 00 00 00"},
        {"segmented upload response", SdoFrame::initiateUploadResponse(0x5C5, 0x1018, 100000),
            "5C5: 41 18 10 00 A0 86 01 00"},
        {"expedited 1 byte", SdoFrame::expeditedUploadResponse(0x5C5, 0x1018, data, 1), "5C5: 4F 18 10 00 61 00 00 00"},
        {"expedited 3 bytes", SdoFrame::expeditedUploadResponse(0x5C5, 0x1018, data, 3), "5C5: 47 18 10 00 61 62 63 00"},
        {"expedited 4 bytes", SdoFrame::expeditedUploadResponse(0x5C5, 0x1018, data, 4), "5C5: 43 18 10 00 61 62 63 64"},
        {"full segment, toggle 0", SdoFrame::segment(0x645, false, data, 7, false), "645: 00 61 62 63 64 65 66 67"},
        {"full segment, toggle 1", SdoFrame::segment(0x645, true, data, 7, false), "645: 10 61 62 63 64 65 66 67"},
        {"last segment, 7 bytes", SdoFrame::segment(0x645, false, data, 7, true), "645: 01 61 62 63 64 65 66 67"},
        {"last segment, 1 byte, toggle 1", SdoFrame::segment(0x645, true, data, 1, true), "645: 1D 61 00 00 00 00 00 00"},
        {"last segment, no byte", SdoFrame::segment(0x645, false, data, 0, true), "645: 0F 00 00 00 00 00 00 00"},
        {"download segment response t0", SdoFrame::downloadSegmentResponse(0x5C5, false), "5C5: 20 00 00 00 00 00 00 00"},
        {"download segment response t1", SdoFrame::downloadSegmentResponse(0x5C5, true), "5C5: 30 00 00 00 00 00 00 00"},
        {"upload segment request t0", SdoFrame::uploadSegmentRequest(0x645, false), "645: 60 00 00 00 00 00 00 00"},
        {"upload segment request t1", SdoFrame::uploadSegmentRequest(0x645, true), "645: 70 00 00 00 00 00 00 00"},
        {"abort", SdoFrame::abort(0x5C9, 0x12280, SDO_ABORT_GENERAL), "5C9: 80 80 22 01 00 00 00 08"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frameText(c.msg), c.expected) << c.what;
        // Every builder sets the frame field to 8, even when most data bytes are zero padding.
        EXPECT_EQ(c.msg.frame, 8) << c.what;
    }
}

TEST(SdoFrame, ParsersReadTheCommandBits)
{
    struct Case {
        uint8_t command;
        bool toggle;
        unsigned int count;
        bool last;
    };
    // Each row gives a command byte and the toggle, count and last flag parseSegment must read
    // from it. For a last segment the count is 7 minus the unused bytes in bits 1 to 3, so 0x0B
    // (five unused) gives 2 and 0x0F gives 0.
    const Case segments[] = {
        {0x00, false, 7, false}, {0x10, true, 7, false}, {0x01, false, 7, true}, {0x1D, true, 1, true},
        {0x05, false, 5, true}, {0x0B, false, 2, true}, {0x0F, false, 0, true},
    };
    for (const Case& c : segments) {
        // Only byte 0 is supplied, because every segment field comes from the command byte.
        SdoFrame::Segment segment = SdoFrame::parseSegment(frame(0x5C5, {c.command}));
        EXPECT_EQ(segment.toggle, c.toggle) << int(c.command);
        EXPECT_EQ(segment.count, c.count) << int(c.command);
        EXPECT_EQ(segment.last, c.last) << int(c.command);
    }

    SdoFrame::Initiate expedited = SdoFrame::parseInitiate(frame(0x5C5, {0x47, 0x18, 0x10, 0x02, 1, 2, 3}));
    EXPECT_TRUE(expedited.expedited);
    EXPECT_TRUE(expedited.sizeIndicated);
    EXPECT_EQ(expedited.expeditedCount, 3u);
    // Index 0x1018 from bytes 1 and 2 is joined with subindex 2 from byte 3, shifted left by 16.
    EXPECT_EQ(expedited.multiplexer, 0x21018u);
    // 0x42 is expedited without a size, so all four data bytes count.
    SdoFrame::Initiate noSize = SdoFrame::parseInitiate(frame(0x5C5, {0x42}));
    EXPECT_TRUE(noSize.expedited);
    EXPECT_EQ(noSize.expeditedCount, 4u);
    // 0x41 is segmented with the size given, so 0x2710 = 10000 is read little-endian from byte 4
    // into data.
    SdoFrame::Initiate segmented = SdoFrame::parseInitiate(frame(0x5C5, {0x41, 0, 0, 0, 0x10, 0x27}));
    EXPECT_FALSE(segmented.expedited);
    EXPECT_TRUE(segmented.sizeIndicated);
    EXPECT_EQ(segmented.data, 10000u);

    // Only 0x80 is an abort; 0x81's top three bits still yield specifier 4.
    EXPECT_TRUE(SdoFrame::isAbort(frame(0x5C5, {0x80})));
    EXPECT_FALSE(SdoFrame::isAbort(frame(0x5C5, {0x81})));
    EXPECT_EQ(SdoFrame::specifier(frame(0x5C5, {0x81})), 4);
}

TEST(MpdoConnectionFrame, HandshakeFrames)
{
    // For (32, 5) the identifier is 0x400 + 32 = 0x420, byte 0 is 0x80 + 5 = 0x85, and bytes 1 and
    // 2 hold index 0x1F00. A release uses index 0x1F01, and its response differs from the connect
    // response only in the 0x80 of byte 7.
    EXPECT_EQ(frameText(MpdoConnectionFrame::connectRequest(32, 5)), "420: 85 00 1F 00 05 20 80 12");
    EXPECT_EQ(frameText(MpdoConnectionFrame::releaseRequest(32, 5)), "420: 85 01 1F 00 05 20 80 12");
    EXPECT_EQ(frameText(MpdoConnectionFrame::connectResponse(5, 32)), "405: A0 80 12 01 60 06 00 00");
    EXPECT_EQ(frameText(MpdoConnectionFrame::releaseResponse(5, 32)), "405: A0 80 12 01 60 06 00 80");
    // index reads bytes 1 and 2 back, whatever node numbers were given.
    EXPECT_EQ(MpdoConnectionFrame::index(MpdoConnectionFrame::releaseRequest(1, 2)), 0x1F01);
}

TEST(SdoTransferState, Texts)
{
    // Gaps in the numbering and values past the last name, up to 0xFFFFFFFF, must all map to
    // "undefined", so the lookup has to accept any 32-bit value cast to the enum.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "switch to Upload Segment"}, {1, "transfer In Progress"}, {2, "end finished successful"},
        {3, "end aborted by peer"}, {4, "error timeout"}, {5, "undefined"}, {6, "error wrong message recv"},
        {7, "error buffer to small"}, {8, "undefined"}, {9, "undefined"}, {10, "undefined"},
        {11, "error can object not found"}, {12, "error toggle bit not correct"}, {13, "error crc not correct"},
        {14, "undefined"}, {15, "undefined"}, {16, "undefined"}, {17, "todo needs implementation"},
        {18, "undefined"}, {0xFFFFFFFF, "undefined"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_STREQ(sdoTransferStateToString(static_cast<SdoTransferState>(value)), text) << value;
    }
}

} // namespace
