#pragma once

#include "liboxio/device/pre_header.h"
#include "liboxio/device/text_header.h"

// A file that starts with a pre-header, followed by its text header (firmware files and
// containers). A view over `fileSize` bytes at the buffer pointer.
class PreHeaderFile : public PreHeader, public TextHeader {
public:
    using ChecksumFunction = int (*)(const unsigned char* data, unsigned len);

    PreHeaderFile() = default;
    PreHeaderFile(char* buf, unsigned len);

    char* getBufPtr() const { return m_bufPtr; }
    // Moves the view to another buffer holding the same file.
    void setBufPtr(char* buf);
    unsigned getFileSize() const { return m_fileSize; }

    // 0 when `checksum` over the bytes from `start` to the end of the file equals the
    // stored checksum, 1 when it differs, 2 when there is nothing to check (no buffer,
    // size 0, no function, or `start` beyond the end of the file).
    int checkCrc(ChecksumFunction checksum, unsigned start) const;

private:
    char* m_bufPtr = nullptr;
    unsigned m_fileSize = 0;
};
