/*
 * Exercises the views over firmware files. PreHeader reads three little-endian 32-bit words from
 * the first 12 bytes, and PreHeaderFile adds the text header after them plus a checksum check.
 * FirmwareFile::createFromBuf sizes an image or a container and refuses bytes that cannot hold it.
 * MultiFirmwareFile picks one contained image for a device. Each test builds bytes with the fw
 * helpers, copies them into an ExactBuffer and reads them back through a view; container tests
 * rely on a dictionary of 524-byte slots that follows the text header.
 */
#include "liboxio/device/firmware_file.h"
#include "liboxio/device/multi_firmware_file.h"
#include "liboxio/device/pre_header.h"
#include "liboxio/device/pre_header_file.h"

#include "exact_buffer.h"
#include "support/firmware_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using oxtest::ExactBuffer;
namespace fw = oxtest::fw;

namespace {

// Sums the bytes in 32 bits, the same sum fw::sum32 forms over the file from a given offset;
// checkCrc calls it as its checksum function.
int sumChecksum(const unsigned char* data, unsigned len)
{
    uint32_t sum = 0;
    for (unsigned i = 0; i < len; ++i) {
        sum += data[i];
    }
    return static_cast<int>(sum);
}

// Builds a container with images for devices 0x87 and 0x88, dictionary info words 11/22 and 33/44,
// and names "first" and "second"; the second image ends in a 12-byte payload that a later test
// checks.
std::string twoEntryContainer()
{
    return fw::container(fw::containerText({{"FILE_FORMAT:", "400"}, {"VERSION:", "152"}, {"PROZESSOR:", "16"}}),
                         {{fw::entryFile(0x87, 0x10, 152), 11, 22, "first"},
                          {fw::entryFile(0x88, 0x10, 152, {}, "SECOND IMAGE"), 33, 44, "second"}});
}

} // namespace

TEST(PreHeader, WordsAndShortBuffers)
{
    // The words are read little-endian in this order: checksum, number of files, text header size.
    ExactBuffer buf(fw::le32(0xA1B2C3D4) + fw::le32(7) + fw::le32(0x01020304));
    PreHeader header(buf.ptr(), buf.size());
    EXPECT_EQ(header.getCrc(), 0xA1B2C3D4u);
    EXPECT_EQ(header.getNumberOfFiles(), 7u);
    EXPECT_EQ(header.getTextHeaderSize(), 0x01020304u);

    // Eleven bytes cannot hold all three words, so every getter gives 0 instead of reading part of
    // a word.
    ExactBuffer shortBuf(std::string(11, '\xFF'));
    PreHeader shortHeader(shortBuf.ptr(), shortBuf.size());
    EXPECT_EQ(shortHeader.getCrc(), 0u);
    EXPECT_EQ(shortHeader.getNumberOfFiles(), 0u);
    EXPECT_EQ(shortHeader.getTextHeaderSize(), 0u);
    EXPECT_EQ(PreHeader(nullptr, 100).getCrc(), 0u);
}

TEST(PreHeaderFile, ViewsAndChecksum)
{
    std::string body = fw::firmwareFile("OXVALDE_FIRMWAREFILE\nVERSION:3", "payload");
    // The stored checksum covers the file from byte 4. checkCrc therefore reports 0 (match) when
    // it starts at 4 and 1 (mismatch) when it starts at 12; it reports 2 when the check cannot run
    // at all.
    const uint32_t crcFrom4 = fw::sum32(body, 4);
    std::string file = fw::le32(crcFrom4) + body.substr(4);
    ExactBuffer buf(file);
    PreHeaderFile view(buf.ptr(), buf.size());
    EXPECT_EQ(view.getBufPtr(), buf.ptr());
    EXPECT_EQ(view.getFileSize(), buf.size());
    EXPECT_EQ(view.getHeaderPtr(), buf.ptr() + 12);
    // 30 is the length of the text: 20 for the tag, 1 for the newline and 9 for "VERSION:3".
    EXPECT_EQ(view.getHeaderSize(), 30u);

    EXPECT_EQ(view.checkCrc(&sumChecksum, 4), 0);
    EXPECT_EQ(view.checkCrc(&sumChecksum, 12), 1);
    EXPECT_EQ(view.checkCrc(nullptr, 4), 2);
    EXPECT_EQ(PreHeaderFile(nullptr, 10).checkCrc(&sumChecksum, 0), 2);
    EXPECT_EQ(PreHeaderFile(buf.ptr(), 0).checkCrc(&sumChecksum, 0), 2);
    // Start at the end: the checksum of no bytes; beyond the end there is nothing to check.
    EXPECT_EQ(view.checkCrc(&sumChecksum, buf.size()), 1);
    EXPECT_EQ(view.checkCrc(&sumChecksum, buf.size() + 1), 2);

    // Moving the view to a copy of the file.
    ExactBuffer copy(file);
    // After setBufPtr the header pointer follows the new buffer, while the file size stays the one
    // given at construction.
    view.setBufPtr(copy.ptr());
    EXPECT_EQ(view.getBufPtr(), copy.ptr());
    EXPECT_EQ(view.getHeaderPtr(), copy.ptr() + 12);
    EXPECT_EQ(view.getFileSize(), buf.size());

    // Shorter than a pre-header: no text header at all.
    ExactBuffer tiny("OXVALDE");
    // A buffer under 12 bytes has no header pointer, so every text lookup converts nothing.
    PreHeaderFile tinyView(tiny.ptr(), tiny.size());
    EXPECT_EQ(tinyView.getHeaderPtr(), nullptr);
    unsigned v = 0;
    EXPECT_EQ(tinyView.readTextHeaderValue("X", "%u", &v), 0);
}

TEST(FirmwareFile, CreateFromBufSizesAndRejections)
{
    std::string image = fw::firmwareFile("OXVALDE_FIRMWAREFILE\nVERSION:1", "IMAGEBYTES");
    std::string container = twoEntryContainer();
    // 12 bytes of pre-header plus the 30-byte text header.
    const unsigned imageTotal = 12 + 30;
    const unsigned containerTotal = static_cast<unsigned>(container.size());

    struct Case {
        std::string bytes;
        unsigned expectedSize; // 0: rejected
    } cases[] = {
        {image, imageTotal}, // an image's payload is not counted
        {container, containerTotal},
        {container + "trailing bytes", containerTotal},
        {container.substr(0, containerTotal - 1), 0},
        {image.substr(0, imageTotal - 1), 0},
        {std::string(11, '\0'), 0},
        {std::string(12, '\0'), 12},
        // dictionary beyond the buffer
        {fw::le32(0) + fw::le32(1) + fw::le32(0) + std::string(523, '\0'), 0},
        // 524 x 0x80000000 files wraps to 0 in 32 bits
        {fw::le32(0) + fw::le32(0x80000000u) + fw::le32(0) + std::string(100, '\0'), 0},
        // text header size that wraps the 32-bit sum
        {fw::le32(0) + fw::le32(0) + fw::le32(0xFFFFFFF8u) + std::string(100, '\0'), 0},
    };
    // Entry sizes whose 32-bit sum wraps around.
    {
        // 0xFFFFFFF0 + 0x20 = 0x100000010, which truncates to 0x10 in 32 bits. The 64 zero bytes
        // appended would cover that truncated total, so only an overflow check rejects this
        // container.
        std::string wrap = fw::container(fw::containerText({}),
                                         {fw::ContainerEntry("A").withSize(0xFFFFFFF0u),
                                          fw::ContainerEntry("B").withSize(0x20u)});
        wrap += std::string(64, '\0');
        EXPECT_TRUE(FirmwareFile::createFromBuf(ExactBuffer(wrap).ptr(), static_cast<unsigned>(wrap.size())).isEmpty());
    }
    // A rejected view has a null buffer and size 0, and an accepted one keeps the caller's
    // pointer. Twelve zero bytes are accepted with size 12 because they declare no files and an
    // empty text header; eleven bytes cannot hold the pre-header.
    for (Case& c : cases) {
        ExactBuffer buf(c.bytes);
        FirmwareFile view = FirmwareFile::createFromBuf(buf.ptr(), buf.size());
        if (c.expectedSize == 0) {
            EXPECT_TRUE(view.isEmpty()) << c.bytes.size();
            EXPECT_EQ(view.getBufPtr(), nullptr);
            EXPECT_EQ(view.getFileSize(), 0u);
        } else {
            EXPECT_EQ(view.getBufPtr(), buf.ptr());
            EXPECT_EQ(view.getFileSize(), c.expectedSize) << c.bytes.size();
        }
    }
    // A null buffer is refused whatever size comes with it.
    EXPECT_TRUE(FirmwareFile::createFromBuf(nullptr, 1000).isEmpty());
}

TEST(FirmwareFile, DictionaryAccess)
{
    std::string bytes = twoEntryContainer();
    ExactBuffer buf(bytes);
    FirmwareFile view = FirmwareFile::createFromBuf(buf.ptr(), buf.size());
    ASSERT_FALSE(view.isEmpty());
    // Each dictionary entry takes 524 bytes, so two entries span 1048 bytes.
    EXPECT_EQ(view.getDictSize(), 2u * 524u);
    char* dict = view.getDictStartPointer();
    // The dictionary starts right after the 12-byte pre-header and the text header.
    EXPECT_EQ(dict, buf.ptr() + 12 + view.getTextHeaderSize());

    ContainerDict entry;
    // Entry 1 is read from the second 524-byte slot: its name text, its two info words, and the
    // offset and size of its image.
    ASSERT_TRUE(view.getDictEntry(1, entry));
    EXPECT_EQ(entry.entry, dict + 524);
    EXPECT_EQ(std::string(entry.entry), "second");
    EXPECT_EQ(entry.info0, 33u);
    EXPECT_EQ(entry.info1, 44u);
    const unsigned firstSize = static_cast<unsigned>(fw::entryFile(0x87, 0x10, 152).size());
    // Images follow the dictionary in entry order. The second image therefore starts after the
    // pre-header, the text header, both slots and the first image.
    EXPECT_EQ(entry.offset, 12 + view.getTextHeaderSize() + 2 * 524 + firstSize);
    EXPECT_EQ(entry.size, fw::entryFile(0x88, 0x10, 152, {}, "SECOND IMAGE").size());
    EXPECT_FALSE(view.getDictEntry(2, entry));

    // size starts at 99 so the test can show that getFileInfo overwrites it.
    unsigned size = 99;
    char* file = view.getFileInfo(1, size);
    EXPECT_EQ(file, buf.ptr() + entry.offset);
    EXPECT_EQ(size, entry.size);
    // The one-argument getFileInfo wraps the same bytes in a FirmwareFile whose text header can be
    // queried; DEVICE: read with %x gives 0x88.
    FirmwareFile contained = view.getFileInfo(1);
    EXPECT_EQ(contained.getBufPtr(), file);
    EXPECT_EQ(contained.getFileSize(), size);
    unsigned device = 0;
    EXPECT_EQ(contained.readTextHeaderValue("DEVICE:", "%x", &device), 1);
    EXPECT_EQ(device, 0x88u);
    EXPECT_EQ(std::memcmp(file + size - 12, "SECOND IMAGE", 12), 0);

    // An index past the entries gives null and resets size to 0.
    EXPECT_EQ(view.getFileInfo(5, size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(view.getFileInfo(5).isEmpty());

    FirmwareFile empty;
    EXPECT_EQ(empty.getDictStartPointer(), nullptr);
    EXPECT_FALSE(empty.getDictEntry(0, entry));
}

TEST(FirmwareFile, ContainedFileBeyondTheContainerIsRefused)
{
    std::string image = fw::entryFile(0x87, 0x10, 152);
    const auto imageSize = static_cast<uint32_t>(image.size());
    std::string text = fw::containerText({{"FILE_FORMAT:", "400"}});
    // Images begin after the pre-header, the text header and two 524-byte dictionary slots.
    const uint32_t filesStart = static_cast<uint32_t>(12 + text.size() + 2 * 524);
    // Entry 0 points one byte too far, entry 1 starts outside the file; sizes add up.
    std::string bytes = fw::container(text, {fw::ContainerEntry(image).withOffset(filesStart + 1),
                                             fw::ContainerEntry(image).withOffset(0xFFFFFFFFu)});
    ExactBuffer buf(bytes);
    FirmwareFile view = FirmwareFile::createFromBuf(buf.ptr(), buf.size());
    // createFromBuf accepts the container because the declared sizes fit the buffer; entry offsets
    // are checked only when an image is requested.
    ASSERT_EQ(view.getFileSize(), filesStart + 2 * imageSize);
    unsigned size = 0;
    // Entry 0, shifted by one byte, still lies inside the buffer, while entry 1 at 0xFFFFFFFF does
    // not; only entry 1 yields null.
    EXPECT_NE(view.getFileInfo(0, size), nullptr);
    EXPECT_EQ(view.getFileInfo(1, size), nullptr);

    // Not through createFromBuf: a dictionary the file does not hold is not read.
    ExactBuffer header(fw::le32(0) + fw::le32(3) + fw::le32(4) + "TEXT" + std::string(600, '\0'));
    FirmwareFile unchecked(header.ptr(), header.size());
    ContainerDict entry;
    EXPECT_TRUE(unchecked.getDictEntry(0, entry));
    EXPECT_FALSE(unchecked.getDictEntry(1, entry));
    // With 20 bytes, slot 0 itself would run past the view, so getDictEntry refuses it. With 15
    // bytes the 4-byte text header ends at 16, past the view, so there is no dictionary start at
    // all.
    FirmwareFile hugeText(header.ptr(), 20);
    EXPECT_EQ(FirmwareFile(header.ptr(), 15).getDictStartPointer(), nullptr);
    EXPECT_FALSE(hugeText.getDictEntry(0, entry));
}

TEST(MultiFirmwareFile, CheckTextHeader)
{
    struct Case {
        std::string bytes;
        int expected;
    } cases[] = {
        {fw::container(fw::containerText({{"FILE_FORMAT:", "400"}}), {}), 0},
        {fw::container(fw::containerText({{"VERSION:", "1"}, {"FILE_FORMAT:", "0400"}}), {}), 0},
        {fw::container(fw::containerText({{"FILE_FORMAT:", "300"}}), {}), 4},
        {fw::container(fw::containerText({{"FILE_FORMAT:", "1024"}}), {}), 4},
        {fw::container(fw::containerText({}), {}), 4},
        {fw::container(fw::textHeader("OXVALDE_FIRMWAREFILE", {{"FILE_FORMAT:", "400"}}), {}), 3},
        {fw::container("OXVALDE_MULTIPLE_FIRMWAREFIL", {}), 3},
    };
    // Codes seen here: 0 for a multi-firmware text whose FILE_FORMAT: is 400 or 0400; 4 for
    // another or a missing format; 3 when the text does not begin with the full multi-firmware
    // tag; 2 for an empty view.
    for (Case& c : cases) {
        ExactBuffer buf(c.bytes);
        MultiFirmwareFile file(FirmwareFile::createFromBuf(buf.ptr(), buf.size()));
        EXPECT_EQ(file.checkTextHeaderForMff(), c.expected) << c.bytes.substr(12);
    }
    EXPECT_EQ(MultiFirmwareFile().checkTextHeaderForMff(), 2);
    // A text header size beyond the file.
    std::string overlong = fw::container(fw::containerText({{"FILE_FORMAT:", "400"}}), {});
    // Bytes 8 to 11 hold the text header size. Writing 5000 there, beyond the file, gives 4 when
    // the view is built directly rather than through createFromBuf.
    overlong.replace(8, 4, fw::le32(5000));
    ExactBuffer buf(overlong);
    EXPECT_EQ(MultiFirmwareFile(buf.ptr(), buf.size()).checkTextHeaderForMff(), 4);
}

namespace {

// Container version 1.52 for processor 16 (decimal in the container's own header).
struct Choice {
    std::string bytes;
    ExactBuffer buf{""};
    MultiFirmwareFile file;

    // The view is built only after buf holds the bytes, so file points into this Choice's own
    // buffer and stays valid as long as the Choice does.
    Choice(const fw::Items& containerItems, const std::vector<std::string>& entries)
    {
        std::vector<fw::ContainerEntry> list;
        for (const std::string& e : entries) {
            list.emplace_back(e);
        }
        bytes = fw::container(fw::containerText(containerItems), list);
        buf = ExactBuffer(bytes);
        file = MultiFirmwareFile(FirmwareFile::createFromBuf(buf.ptr(), buf.size()));
    }

    // Index of the chosen entry, -1 for none.
    int chosen(const FirmwareFile& result) const
    {
        if (result.isEmpty()) {
            return -1;
        }
        // Maps the returned view back to an entry by comparing its buffer pointer with each
        // entry's getFileInfo pointer, and also checks that the sizes agree; -2 means the result
        // matches no entry.
        for (unsigned i = 0; i < file.getNumberOfFiles(); ++i) {
            unsigned size = 0;
            if (file.getFileInfo(i, size) == result.getBufPtr()) {
                EXPECT_EQ(size, result.getFileSize());
                return static_cast<int>(i);
            }
        }
        return -2;
    }
};

// Describes the running firmware: processor, version major.minor and firmware checksum.
DeviceFirmwareInfo running(uint16_t processor, uint16_t major, uint16_t minor, uint32_t crc)
{
    DeviceFirmwareInfo info;
    info.processor = processor;
    info.versionMajor = major;
    info.versionMinor = minor;
    info.fwCrc = crc;
    return info;
}

} // namespace

TEST(MultiFirmwareFile, FindFirmwareForPrefersExactMatchThenContainerVersion)
{
    const fw::Items exact = {{"FILE_FORMAT:", "300"}, {"FWCRC:", "ABCD"}};
    Choice c({{"FILE_FORMAT:", "400"}, {"VERSION:", "152"}, {"PROZESSOR:", "16"}},
             {
                 fw::entryFile(0x88, 0x10, 152),        // 0: other device
                 fw::entryFile(0x87, 0x11, 152),        // 1: other processor
                 fw::entryFile(0x87, 0x10, 151),        // 2: other version
                 fw::entryFile(0x87, 0x10, 152),        // 3: first of the container version
                 fw::entryFile(0x87, 0x10, 140, exact), // 4: exact match for 1.40 / ABCD
                 fw::entryFile(0x87, 0x10, 152),        // 5: second of the container version
                 fw::entryFile(0x87, 0x11, 140, exact), // 6: exact match on processor 0x11
             });
    ASSERT_EQ(c.file.getNumberOfFiles(), 7u);

    // Version 1.40 with checksum 0xABCD on processor 16 matches entry 4 exactly: its format-300
    // header carries FWCRC: ABCD and version 140.
    const DeviceFirmwareInfo matching = running(16, 1, 40, 0xABCD);
    const DeviceFirmwareInfo otherCrc = running(16, 1, 40, 0xABCE);
    const DeviceFirmwareInfo otherVersion = running(16, 1, 41, 0xABCD);
    const DeviceFirmwareInfo otherProcessor = running(0x11, 1, 40, 0xABCD);
    const DeviceFirmwareInfo unknownProcessor = running(0x99, 1, 40, 0xABCD);

    struct Case {
        unsigned device;
        const DeviceFirmwareInfo* current;
        int expected;
    } cases[] = {
        {0x87, nullptr, 3},         {0x87, &matching, 4},        {0x87, &otherCrc, 3},
        {0x87, &otherVersion, 3},   {0x87, &otherProcessor, 6},  {0x87, &unknownProcessor, -1},
        {0x88, nullptr, 0},         {0x89, nullptr, -1},         {0x88, &matching, 0},
    };
    // An exact match on device, processor, version and checksum wins. Otherwise the first entry of
    // the container's version 152 is taken, on the running processor if known and else on the
    // container's PROZESSOR: 16 (0x10), which makes entry 3 win over entry 5. A running processor
    // with no entries, such as 0x99, gives none.
    for (const Case& k : cases) {
        EXPECT_EQ(c.chosen(c.file.findFirmwareFor(k.device, k.current)), k.expected)
            << std::hex << k.device << " " << (k.current ? k.current->processor : 0);
    }
    EXPECT_TRUE(MultiFirmwareFile().findFirmwareFor(0x87, &matching).isEmpty());
}

TEST(MultiFirmwareFile, FindFirmwareForWithoutVersionOrProcessor)
{
    const fw::Items exact = {{"FILE_FORMAT:", "300"}, {"FWCRC:", "ABCD"}};
    // No container version: only an exact match is found.
    Choice noVersion({{"PROZESSOR:", "16"}},
                     {fw::entryFile(0x87, 0x10, 152), fw::entryFile(0x87, 0x10, 140, exact)});
    const DeviceFirmwareInfo matching = running(16, 1, 40, 0xABCD);
    EXPECT_EQ(noVersion.chosen(noVersion.file.findFirmwareFor(0x87, nullptr)), -1);
    EXPECT_EQ(noVersion.chosen(noVersion.file.findFirmwareFor(0x87, &matching)), 1);

    // No container processor: nothing without the running firmware, else its processor.
    Choice noProcessor({{"VERSION:", "152"}}, {fw::entryFile(0x87, 0x10, 152)});
    EXPECT_EQ(noProcessor.chosen(noProcessor.file.findFirmwareFor(0x87, nullptr)), -1);
    EXPECT_EQ(noProcessor.chosen(noProcessor.file.findFirmwareFor(0x87, &matching)), 0);

    // An entry format of 768 is 0x768, not the exact-match format.
    Choice decimalFormat({{"VERSION:", "152"}, {"PROZESSOR:", "16"}},
                         {fw::entryFile(0x87, 0x10, 140, {{"FILE_FORMAT:", "768"}, {"FWCRC:", "ABCD"}})});
    // Read as hex, 0x768 is not the exact-match format 0x300, and version 140 is not the
    // container's 152, so no entry qualifies.
    EXPECT_EQ(decimalFormat.chosen(decimalFormat.file.findFirmwareFor(0x87, &matching)), -1);
}

// "10" after the container's "PROZESSOR:" is decimal, after an entry's it is hexadecimal.
TEST(MultiFirmwareFile, ProcessorReadingsDiffer)
{
    std::string entry16 = fw::firmwareFile(fw::textHeader(
        "OXVALDE_FIRMWAREFILE", {{"DEVICE:", "87"}, {"PROZESSOR:", "10"}, {"VERSION:", "152"}}));
    std::string entry10 = fw::firmwareFile(fw::textHeader(
        "OXVALDE_FIRMWAREFILE", {{"DEVICE:", "87"}, {"PROZESSOR:", "A"}, {"VERSION:", "152"}}));
    Choice c({{"VERSION:", "152"}, {"PROZESSOR:", "10"}}, {entry16, entry10});
    // The container's decimal 10 is 0x0A, so entry10 with PROZESSOR: A is chosen. A running
    // processor 16 (0x10) instead picks entry16, whose "10" is read as hex.
    EXPECT_EQ(c.chosen(c.file.findFirmwareFor(0x87, nullptr)), 1);
    const DeviceFirmwareInfo proc16 = running(16, 9, 9, 0);
    EXPECT_EQ(c.chosen(c.file.findFirmwareFor(0x87, &proc16)), 0);

    // Compared as 16-bit values.
    std::string wide = fw::firmwareFile(fw::textHeader(
        "OXVALDE_FIRMWAREFILE", {{"DEVICE:", "87"}, {"PROZESSOR:", "1000A"}, {"VERSION:", "152"}}));
    Choice w({{"VERSION:", "152"}, {"PROZESSOR:", "10"}}, {wide});
    // 0x1000A truncated to 16 bits is 0x000A, which equals the container's decimal 10.
    EXPECT_EQ(w.chosen(w.file.findFirmwareFor(0x87, nullptr)), 0);
}

TEST(MultiFirmwareFile, EntriesOutsideAnUncheckedViewEndTheSearch)
{
    // Claims four billion entries, holds one.
    std::string bytes = fw::container(fw::containerText({{"VERSION:", "152"}, {"PROZESSOR:", "16"}}),
                                      {fw::ContainerEntry(fw::entryFile(0x87, 0x10, 152))});
    // Bytes 4 to 7 hold the number of files. The view is built directly, so this count is never
    // checked against the buffer size.
    bytes.replace(4, 4, fw::le32(0xFFFFFFFFu));
    ExactBuffer buf(bytes);
    MultiFirmwareFile file(buf.ptr(), buf.size());
    EXPECT_FALSE(file.findFirmwareFor(0x87, nullptr).isEmpty());
    // The search for 0x88 passes the one real entry and stops at the first slot outside the
    // buffer, returning no result instead of reading beyond it.
    EXPECT_TRUE(file.findFirmwareFor(0x88, nullptr).isEmpty());
}
