/*
 * Tests readTextHeaderValue, which finds the first occurrence of a key anywhere in the text header
 * and converts the text after it with a scanf-style format, returning how many values it
 * converted. A TextHeader starts with size 0 and finds nothing, so headerOver sets the size
 * explicitly. PreHeaderFile takes its text header from the pre-header, while TextHeaderFile always
 * uses 256 bytes. Several tests pin down that a conversion never reads past the end of the text
 * header.
 */
#include "liboxio/device/pre_header_file.h"
#include "liboxio/device/text_header.h"
#include "liboxio/device/text_header_file.h"

#include "exact_buffer.h"
#include "support/firmware_builder.h"

#include <gtest/gtest.h>

#include <string>

using oxtest::ExactBuffer;
namespace fw = oxtest::fw;

namespace {

TextHeader headerOver(ExactBuffer& buf, unsigned size)
{
    TextHeader header(buf.ptr(), buf.size());
    header.setHeaderSize(size);
    return header;
}

} // namespace

TEST(TextHeader, FirstOccurrenceAnywhereInTheText)
{
    ExactBuffer buf(fw::textHeader("OXVALDE_FIRMWAREFILE",
                                   {{"FWVERSION:", "77"}, {"VERSION:", "152"}, {"VERSION:", "999"}}));
    TextHeader header = headerOver(buf, buf.size());
    unsigned version = 0;
    // "FWVERSION:" contains the key, and it comes first.
    EXPECT_EQ(header.readTextHeaderValue("VERSION:", "%u", &version), 1);
    EXPECT_EQ(version, 77u);
    EXPECT_EQ(header.readTextHeaderValue("FWVERSION:", "%u", &version), 1);
    EXPECT_EQ(version, 77u);

    // Here the first VERSION: is the 152 item, so the later 999 is never seen.
    ExactBuffer plain(fw::textHeader("OXVALDE_FIRMWAREFILE", {{"VERSION:", "152"}, {"VERSION:", "999"}}, " "));
    TextHeader second = headerOver(plain, plain.size());
    EXPECT_EQ(second.readTextHeaderValue("VERSION:", "%u", &version), 1);
    EXPECT_EQ(version, 152u);
}

TEST(TextHeader, Conversions)
{
    ExactBuffer buf(fw::textHeader("OXVALDE_FIRMWAREFILE",
                                   {{"DEVICE:", "10.4E4F"}, {"PROZESSOR:", "10"}, {"CAN_NODE:", "-3"},
                                    {"FWCRC:", "deadBEEF"}, {"EMPTY:", ""}}));
    TextHeader header = headerOver(buf, buf.size());
    unsigned family = 0;
    unsigned sub = 0;
    // Each conversion in the format counts: "10.4E4F" read with %x.%04x gives 2, family 0x10 and
    // sub 0x4E4F.
    EXPECT_EQ(header.readTextHeaderValue("DEVICE:", "%x.%04x", &family, &sub), 2);
    EXPECT_EQ(family, 0x10u);
    EXPECT_EQ(sub, 0x4E4Fu);
    unsigned short decimal = 0;
    unsigned hex = 0;
    EXPECT_EQ(header.readTextHeaderValue("PROZESSOR:", "%hu", &decimal), 1);
    // The same text reads as 10 with %hu and as 16 with %x; the format alone decides the base.
    EXPECT_EQ(header.readTextHeaderValue("PROZESSOR:", "%x", &hex), 1);
    EXPECT_EQ(decimal, 10);
    EXPECT_EQ(hex, 16u);
    int node = 0;
    EXPECT_EQ(header.readTextHeaderValue("CAN_NODE:", "%d", &node), 1);
    EXPECT_EQ(node, -3);
    EXPECT_EQ(header.readTextHeaderValue("FWCRC:", "%x", &hex), 1);
    EXPECT_EQ(hex, 0xDEADBEEFu);
    // A value that does not convert, and a missing key.
    EXPECT_EQ(header.readTextHeaderValue("EMPTY:", "%x", &hex), 0);
    EXPECT_EQ(header.readTextHeaderValue("MISSING:", "%x", &hex), 0);
    // Failed lookups leave the output as it was.
    EXPECT_EQ(hex, 0xDEADBEEFu);
}

TEST(TextHeader, UnusableViews)
{
    ExactBuffer buf("OXVALDE_FIRMWAREFILE\nVERSION:5");
    unsigned v = 0;
    TextHeader unset(buf.ptr(), buf.size());
    EXPECT_EQ(unset.readTextHeaderValue("VERSION:", "%u", &v), 0); // size 0
    // A size one byte past the buffer makes the view unusable. A size of 3 limits the search to 3
    // bytes, which cannot hold the key.
    TextHeader tooLong = headerOver(buf, buf.size() + 1);
    EXPECT_EQ(tooLong.readTextHeaderValue("VERSION:", "%u", &v), 0);
    TextHeader tiny = headerOver(buf, 3);
    EXPECT_EQ(tiny.readTextHeaderValue("VERSION:", "%u", &v), 0);
    TextHeader ok = headerOver(buf, buf.size());
    EXPECT_EQ(ok.readTextHeaderValue(nullptr, "%u", &v), 0);
    EXPECT_EQ(ok.readTextHeaderValue("VERSION:", nullptr), 0);
    // A null buffer gives 0 even with a size set, and v keeps 0 until the valid view succeeds.
    TextHeader null(nullptr, 100);
    null.setHeaderSize(10);
    EXPECT_EQ(null.readTextHeaderValue("VERSION:", "%u", &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(ok.readTextHeaderValue("VERSION:", "%u", &v), 1);
    EXPECT_EQ(v, 5u);
}

// The value at the very end of a text header has no terminator: the conversion must stop
// at the end of the text header, neither reading nor taking the bytes after it.
TEST(TextHeader, ConversionStopsAtTheEndOfTheTextHeader)
{
    std::string text = "OXVALDE_FIRMWAREFILE\nVERSION:12";
    // The payload "34567" follows the text header directly; if the conversion did not stop at the
    // header's end, %u would read 1234567.
    ExactBuffer file(fw::firmwareFile(text, "34567"));
    PreHeaderFile view(file.ptr(), file.size());
    unsigned version = 0;
    EXPECT_EQ(view.readTextHeaderValue("VERSION:", "%u", &version), 1);
    EXPECT_EQ(version, 12u);

    // Text header running to the very end of the buffer (no byte after it to stop at).
    ExactBuffer exact(text);
    TextHeader header = headerOver(exact, exact.size());
    EXPECT_EQ(header.readTextHeaderValue("VERSION:", "%u", &version), 1);
    EXPECT_EQ(version, 12u);

    // The key as the last bytes: nothing to convert.
    ExactBuffer keyLast("OXVALDE_FIRMWAREFILE\nVERSION:");
    TextHeader last = headerOver(keyLast, keyLast.size());
    EXPECT_EQ(last.readTextHeaderValue("VERSION:", "%u", &version), 0);

    // Blanks up to the end, then digits outside the text header.
    std::string blanks = "OXVALDE_FIRMWAREFILE\nVERSION:" + std::string(1000, ' ');
    ExactBuffer spaced(fw::firmwareFile(blanks, "42"));
    PreHeaderFile spacedView(spaced.ptr(), spaced.size());
    EXPECT_EQ(spacedView.readTextHeaderValue("VERSION:", "%u", &version), 0);
}

TEST(TextHeader, LeadingBlanksBeforeALongValueAreSkipped)
{
    // 2000 blanks, a newline, a tab and a blank come before the value. %x skips all of this
    // whitespace and accepts the 0x prefix, while %c returns the first blank itself.
    std::string text = "T VERSION:" + std::string(2000, ' ') + "\n\t 0x1F";
    ExactBuffer buf(text);
    TextHeader header = headerOver(buf, buf.size());
    unsigned value = 0;
    EXPECT_EQ(header.readTextHeaderValue("VERSION:", "%x", &value), 1);
    EXPECT_EQ(value, 0x1Fu);
    char c = 0;
    EXPECT_EQ(header.readTextHeaderValue("VERSION:", "%c", &c), 1);
    EXPECT_EQ(c, ' ');
}

TEST(TextHeaderFile, FixedSizeOf256)
{
    std::string dat = fw::textHeader("OXVALDE_DAT_FILE", {{"DEVICE:", "A4"}, {"CAN_NODE:", "12"}});
    std::string full = dat;
    // The text is padded with zero bytes to exactly 256, and a second CAN_NODE: placed after that
    // must not be seen.
    full.resize(256, '\0');
    full += "CAN_NODE:99";
    ExactBuffer buf(full);
    TextHeaderFile file(buf.ptr(), buf.size());
    EXPECT_EQ(file.getHeaderSize(), 256u);
    EXPECT_EQ(file.getBufPtr(), buf.ptr());
    EXPECT_EQ(file.getBufSize(), buf.size());
    unsigned device = 0;
    int node = 0;
    EXPECT_EQ(file.readTextHeaderValue("DEVICE:", "%x", &device), 1);
    EXPECT_EQ(file.readTextHeaderValue("CAN_NODE:", "%d", &node), 1);
    EXPECT_EQ(device, 0xA4u);
    EXPECT_EQ(node, 12);

    // Beyond 256 bytes nothing is found.
    std::string late = std::string(250, ' ') + "DEVICE:A4" + std::string(20, ' ');
    ExactBuffer lateBuf(late);
    TextHeaderFile lateFile(lateBuf.ptr(), lateBuf.size());
    EXPECT_EQ(lateFile.readTextHeaderValue("DEVICE:", "%x", &device), 0);

    // A file shorter than 256 bytes has no usable text header.
    ExactBuffer shortBuf(dat);
    TextHeaderFile shortFile(shortBuf.ptr(), shortBuf.size());
    // Without the full 256 bytes the text header is refused outright, even though the key lies
    // near the start.
    EXPECT_EQ(shortFile.readTextHeaderValue("DEVICE:", "%x", &device), 0);
}
