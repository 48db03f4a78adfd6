#pragma once

#include "liboxio/device/pre_header_file.h"

#include <cstdint>

// One dictionary entry of a container as handed out.
struct ContainerDict {
    char* entry = nullptr; // the 524-byte entry itself
    uint32_t info0 = 0;
    uint32_t offset = 0;   // start of the contained file, from the first byte of the container
    uint32_t size = 0;     // length of the contained file
    uint32_t info1 = 0;
};

// A firmware image or a container of images (pre-header, text header, and for a
// container the dictionary and the contained files). An empty view has no buffer and
// size 0. Views over buffers not checked by createFromBuf are safe as well: every access
// stays within the file size the view was given.
class FirmwareFile : public PreHeaderFile {
public:
    static constexpr unsigned DICT_ENTRY_SIZE = 524;
    static constexpr unsigned DICT_INFO0_OFFSET = 508;
    static constexpr unsigned DICT_OFFSET_OFFSET = 512;
    static constexpr unsigned DICT_SIZE_OFFSET = 516;
    static constexpr unsigned DICT_INFO1_OFFSET = 520;

    FirmwareFile() = default;
    FirmwareFile(char* buf, unsigned len) : PreHeaderFile(buf, len) {}

    // A view of the image or container in buf, whose size is that of its headers,
    // dictionary and contained files (trailing bytes excluded); empty when buf is too
    // short for them.
    static FirmwareFile createFromBuf(char* buf, unsigned len);

    bool isEmpty() const { return getBufPtr() == nullptr || getFileSize() == 0; }

    unsigned getDictSize() const;
    // buffer + 12 + text header size; null for an empty view or when that lies beyond
    // the file.
    char* getDictStartPointer() const;
    bool getDictEntry(unsigned index, ContainerDict& out) const;
    // Address and size of the contained file; null (size 0) when the entry cannot be
    // read or the file would reach beyond the container.
    char* getFileInfo(unsigned index, unsigned& size) const;
    FirmwareFile getFileInfo(unsigned index) const;
};
