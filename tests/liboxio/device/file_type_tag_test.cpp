/*
 * Checks getFileType, which classifies a buffer by a tag found either at byte 0 or at byte 12,
 * after a pre-header. typeOf copies the bytes into an ExactBuffer and returns the type number: 1
 * to 5 for the known tags, and 0 for an unknown or cut-short tag, a tag at both offsets, or a null
 * buffer.
 */
#include "liboxio/device/file_type_tag.h"

#include "exact_buffer.h"
#include "support/firmware_builder.h"

#include <gtest/gtest.h>

#include <string>

using oxtest::ExactBuffer;
namespace fw = oxtest::fw;

namespace {

int typeOf(const std::string& bytes)
{
    ExactBuffer buf(bytes);
    return getFileType(buf.ptr(), buf.size());
}

// Pads with blanks to at least 268 bytes, so the buffer length never cuts a tag check short;
// longer strings stay unchanged.
std::string padded(std::string s, std::size_t n = 268)
{
    s.resize(std::max(s.size(), n), ' ');
    return s;
}

} // namespace

TEST(FileTypeTag, EveryTagAtEitherOffset)
{
    const std::pair<const char*, int> tags[] = {
        {"OXVALDE_FIRMWAREFILE", 1}, {"OXVALDE_MULTIPLE_FIRMWAREFILE", 2}, {"OXVALDE_DAT_FILE", 3},
        {"OXVALDE_K5D_FILE", 4},     {"OXVALDE_TEXTFO_FILE", 5},          {"OXVALDE_OTHER_FILE", 0},
        {"OXVALD", 0},
    };
    for (auto [tag, type] : tags) {
        // Without pre-header: tag at offset 0.
        EXPECT_EQ(typeOf(padded(std::string(tag) + "\nDEVICE:87")), type) << tag;
        // With pre-header: tag at offset 12.
        EXPECT_EQ(typeOf(padded(fw::firmwareFile(std::string(tag) + "\nVERSION:1"))), type) << tag;
        // The tag alone, exactly filling the buffer, still counts.
        EXPECT_EQ(typeOf(tag), type) << tag;
        EXPECT_EQ(typeOf(fw::firmwareFile(tag)), type) << tag;
    }
}

TEST(FileTypeTag, TagAtBothOffsetsOrNeitherIsNoFile)
{
    // The prefix at offset 0 and a full tag at offset 12.
    std::string both = "OXVALDE_DAT_OXVALDE_FIRMWAREFILE";
    // A tag prefix at byte 0 together with a full tag at byte 12 gives 0, not the firmware type.
    EXPECT_EQ(typeOf(padded(both)), 0);
    EXPECT_EQ(typeOf(padded("no tag here at all")), 0);
    // Matching is case-sensitive, so the lower-case tag at byte 12 yields 0.
    EXPECT_EQ(typeOf(padded(std::string(12, 'x') + "oxvalde_firmwarefile")), 0);
    EXPECT_EQ(getFileType(nullptr, 300), 0);
}

TEST(FileTypeTag, ShortBuffersCompareOnlyTheirOwnBytes)
{
    std::string file = fw::firmwareFile("OXVALDE_MULTIPLE_FIRMWAREFILE");
    for (std::size_t len = 0; len < file.size(); ++len) {
        EXPECT_EQ(typeOf(file.substr(0, len)), 0) << len;
    }
    EXPECT_EQ(typeOf(file), 2);
    // With one byte missing from the full tag the result is 0, even though every byte present
    // matches.
    EXPECT_EQ(typeOf("OXVALDE_FIRMWAREFIL"), 0);
}
