#pragma once

#include "liboxio/device/text_header.h"

// A file of the binary families without pre-header (function data, K5D, text files): the
// text header starts at the first byte and is 256 bytes long.
class TextHeaderFile : public TextHeader {
public:
    static constexpr unsigned TEXT_HEADER_SIZE = 256;

    TextHeaderFile() = default;
    TextHeaderFile(char* buf, unsigned len) : TextHeader(buf, len), m_buf(buf), m_len(len)
    {
        setHeaderSize(TEXT_HEADER_SIZE);
    }

    char* getBufPtr() const { return m_buf; }
    unsigned getBufSize() const { return m_len; }

private:
    char* m_buf = nullptr;
    unsigned m_len = 0;
};
