/*
 * Views a firmware container in a caller's buffer: pre-header, text header, a dictionary of
 * DICT_ENTRY_SIZE-byte little-endian entries, then the files. createFromBuf checks that the
 * dictionary and every listed file fit within len and cuts the view to their total. getDictEntry
 * and getFileInfo then read entries and hand out files as sub-views of the same buffer.
 */
#include "liboxio/device/firmware_file.h"

#include "liboxio/device/little_endian.h"

using oxio::internal::readLe32;

FirmwareFile FirmwareFile::createFromBuf(char* buf, unsigned len)
{
    if (buf == nullptr || len < PreHeader::SIZE) {
        return {};
    }
    const PreHeader preHeader(buf, len);
    const uint64_t files = preHeader.getNumberOfFiles();
    // 64-bit sums: with 32-bit arithmetic large header fields would wrap around and
    // accept a buffer too short for its dictionary.
    const uint64_t dictStart = uint64_t{PreHeader::SIZE} + preHeader.getTextHeaderSize();
    const uint64_t headers = dictStart + files * DICT_ENTRY_SIZE;
    // Checked before any entry is read, so the readLe32 calls below stay inside the buffer.
    if (len < headers) {
        return {};
    }
    uint64_t total = headers;
    for (uint64_t i = 0; i < files; ++i) {
        total += readLe32(buf + dictStart + i * DICT_ENTRY_SIZE + DICT_SIZE_OFFSET);
    }
    if (len < total) {
        return {};
    }
    // The view spans only the summed sizes, and bytes after them are ignored; total is at most len
    // here, so the cast keeps its value.
    return FirmwareFile(buf, static_cast<unsigned>(total));
}

unsigned FirmwareFile::getDictSize() const
{
    return getNumberOfFiles() * DICT_ENTRY_SIZE;
}

char* FirmwareFile::getDictStartPointer() const
{
    if (isEmpty()) {
        return nullptr;
    }
    const uint64_t dictStart = uint64_t{PreHeader::SIZE} + getTextHeaderSize();
    if (dictStart > getFileSize()) {
        return nullptr;
    }
    return getBufPtr() + dictStart;
}

bool FirmwareFile::getDictEntry(unsigned index, ContainerDict& out) const
{
    const uint32_t files = getNumberOfFiles();
    char* dict = getDictStartPointer();
    if (files == 0 || index >= files || dict == nullptr) {
        return false;
    }
    const uint64_t entryEnd = static_cast<uint64_t>(dict - getBufPtr()) +
        (uint64_t{index} + 1) * DICT_ENTRY_SIZE;
    if (entryEnd > getFileSize()) {
        return false;
    }
    char* entry = dict + uint64_t{index} * DICT_ENTRY_SIZE;
    out.entry = entry;
    out.info0 = readLe32(entry + DICT_INFO0_OFFSET);
    out.offset = readLe32(entry + DICT_OFFSET_OFFSET);
    out.size = readLe32(entry + DICT_SIZE_OFFSET);
    out.info1 = readLe32(entry + DICT_INFO1_OFFSET);
    return true;
}

char* FirmwareFile::getFileInfo(unsigned index, unsigned& size) const
{
    size = 0;
    ContainerDict dict;
    if (!getDictEntry(index, dict)) {
        return nullptr;
    }
    // The entry's offset counts from the start of this view's buffer; an offset plus size past the
    // end gives nullptr with size 0.
    if (uint64_t{dict.offset} + dict.size > getFileSize()) {
        return nullptr;
    }
    size = dict.size;
    return getBufPtr() + dict.offset;
}

FirmwareFile FirmwareFile::getFileInfo(unsigned index) const
{
    unsigned size = 0;
    char* file = getFileInfo(index, size);
    if (file == nullptr) {
        return {};
    }
    // A failing index gives an empty FirmwareFile, as the failures of createFromBuf do.
    return FirmwareFile(file, size);
}
