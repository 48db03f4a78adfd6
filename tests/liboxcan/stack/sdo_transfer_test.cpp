/*
 * Runs each SDO transfer class against its peer through the test pump and checks the bytes that
 * arrive. One test feeds an abort frame to all four transfer classes and checks the timeout each
 * bus rate code gets. Another writes an object with a download and then reads it back with an
 * upload, once for each size. The last reads a 180000-byte object into a caller's buffer.
 */
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_download_client.h"
#include "liboxcan/stack/sdo_download_server.h"
#include "liboxcan/stack/sdo_upload_client.h"
#include "liboxcan/stack/sdo_upload_server.h"
#include "support/sdo_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Multiplexer 0x12345 puts index 0x2345 and subindex 1 on the wire, which is why the abort frame
// below carries 45 23 01.
constexpr unsigned int MUX = 0x12345;

std::vector<unsigned char> pattern(size_t size)
{
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) {
        // The i / 251 term breaks the 256-byte period of i * 7. A block misplaced by 256 bytes
        // reads 1 or 2 higher, so the comparison catches it.
        data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    return data;
}

TEST(SdoTransfer, AbortFramesEndEveryTransferAndAreNotAnswered)
{
    oxtest::RecordingAccess access;
    can_msg abort = oxtest::frame(0x5C5, {0x80, 0x45, 0x23, 0x01, 0, 0, 0, 8});
    unsigned char buffer[8] = {};
    SdoUploadClient upload(access, buffer, 8, 0x645, MUX);
    SdoDownloadClient download(access, buffer, 8, 0x645, MUX);
    SdoUploadServer uploadServer(access, buffer, 8, 0x5C5, 0);
    SdoDownloadServer downloadServer(access, buffer, 8, 0x5C5, 0);
    // All four roles treat the peer's abort the same way and answer it with no frame, as checked
    // after the loop.
    for (SdoTransfer* transfer : std::initializer_list<SdoTransfer*>{&upload, &download, &uploadServer, &downloadServer}) {
        EXPECT_EQ(transfer->recvMessage(&abort), SDO_ABORTED_BY_PEER);
    }
    EXPECT_TRUE(access.sent.empty());
    EXPECT_EQ(SdoTransfer::getCanTimeout(CanBusRate(0)), 44u);
    EXPECT_EQ(SdoTransfer::getCanTimeout(CanBusRate(3)), 5u);
    EXPECT_EQ(SdoTransfer::getCanTimeout(CanBusRate(6)), 1u);
    // Code 7 is expected to get the same 44 as code 0.
    EXPECT_EQ(SdoTransfer::getCanTimeout(CanBusRate(7)), 44u);
}

TEST(SdoTransfer, DownloadsAndUploadsOfEverySizeClass)
{
    // The sizes sit at and around 4 bytes, the limit for expedited transfer, and around the 7- and
    // 14-byte segment boundaries, plus two large ones.
    for (size_t size : {1, 2, 4, 5, 6, 7, 8, 12, 13, 14, 100, 100000}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> data = pattern(size);
        std::vector<unsigned char> object(size);
        std::vector<unsigned char> channel(250000);

        oxtest::TransferPump down;
        down.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(object.data(), static_cast<unsigned int>(size)));
        SdoDownloadClient downloadClient(down.clientSide, data.data(), static_cast<unsigned int>(size), 0x645, MUX);
        SdoDownloadServer downloadServer(down.serverSide, channel.data(), static_cast<unsigned int>(channel.size()), 0x5C5, 0);
        EXPECT_EQ(down.run(downloadClient, downloadServer), SDO_FINISHED);
        EXPECT_EQ(down.serverState, SDO_FINISHED);
        EXPECT_EQ(object, data);

        oxtest::TransferPump up;
        up.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(object.data(), static_cast<unsigned int>(size)));
        // A null buffer and zero length make the client allocate the memory itself.
        // getAndResetDynMemPointer hands that memory over, and the caller must release it with
        // std::free.
        SdoUploadClient uploadClient(up.clientSide, nullptr, 0, 0x645, MUX);
        SdoUploadServer uploadServer(up.serverSide, channel.data(), static_cast<unsigned int>(channel.size()), 0x5C5, 0);
        EXPECT_EQ(up.run(uploadClient, uploadServer), SDO_FINISHED);
        EXPECT_EQ(up.serverState, SDO_FINISHED);
        ASSERT_EQ(uploadClient.getByteCount(), size);
        unsigned char* received = uploadClient.getAndResetDynMemPointer();
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(std::vector<unsigned char>(received, received + size), data);
        std::free(received);
    }
}

TEST(SdoTransfer, SegmentedUploadAboveOneHundredThousandBytesIsServedWhole)
{
    // Objects above 100000 bytes are served like any other, up to the channel buffer.
    const size_t size = 180000;
    std::vector<unsigned char> object = pattern(size);
    std::vector<unsigned char> channel(250000);
    oxtest::TransferPump up;
    up.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(object.data(), static_cast<unsigned int>(size)));
    std::vector<unsigned char> target(size);
    SdoUploadClient client(up.clientSide, target.data(), static_cast<unsigned int>(size), 0x645, MUX);
    SdoUploadServer server(up.serverSide, channel.data(), static_cast<unsigned int>(channel.size()), 0x5C5, 0);
    EXPECT_EQ(up.run(client, server), SDO_FINISHED);
    EXPECT_EQ(target, object);
}

} // namespace
