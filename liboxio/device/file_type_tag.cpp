/*
 * Classifies a buffer by the tag of the binary file families, looked for at either of two offsets.
 */
#include "liboxio/device/file_type_tag.h"

#include "liboxio/device/pre_header.h"

#include <cstring>

namespace {

bool tagAt(const char* buf, unsigned len, unsigned offset, const char* tag)
{
    const std::size_t n = std::strlen(tag);
    return static_cast<std::size_t>(offset) + n <= len && std::memcmp(buf + offset, tag, n) == 0;
}

} // namespace

int getFileType(char* buf, unsigned len)
{
    if (buf == nullptr) {
        return FILE_TAG_TYPE_NONE;
    }
    const bool atStart = tagAt(buf, len, 0, FILE_TAG_PREFIX);
    const bool afterPreHeader = tagAt(buf, len, PreHeader::SIZE, FILE_TAG_PREFIX);
    // Both false means no tag and both true is ambiguous; either way the buffer is rejected.
    if (atStart == afterPreHeader) {
        return FILE_TAG_TYPE_NONE;
    }
    const unsigned offset = atStart ? 0 : PreHeader::SIZE;

    // No tag here is a prefix of another, so at most one entry can match and the order of the
    // entries does not change the result.
    static constexpr struct {
        const char* tag;
        int type;
    } ORDER[] = {
        {FILE_TAG_FIRMWARE, FILE_TAG_TYPE_FIRMWARE},
        {FILE_TAG_MULTIPLE_FIRMWARE, FILE_TAG_TYPE_MULTIPLE_FIRMWARE},
        {FILE_TAG_DAT, FILE_TAG_TYPE_DAT},
        {FILE_TAG_TEXTFO, FILE_TAG_TYPE_TEXTFO},
        {FILE_TAG_K5D, FILE_TAG_TYPE_K5D},
    };
    for (const auto& entry : ORDER) {
        if (tagAt(buf, len, offset, entry.tag)) {
            return entry.type;
        }
    }
    return FILE_TAG_TYPE_NONE;
}
