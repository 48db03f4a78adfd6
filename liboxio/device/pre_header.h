#pragma once

#include <cstdint>

// The 12-byte pre-header of a firmware file or container: checksum, number of files and
// text header size, little-endian u32 each. A view; every getter gives 0 when the buffer
// is missing or shorter than the pre-header.
class PreHeader {
public:
    static constexpr unsigned SIZE = 12;

    PreHeader() = default;
    PreHeader(char* buf, unsigned len) : m_buf(buf), m_len(len) {}

    uint32_t getCrc() const { return word(0); }
    uint32_t getNumberOfFiles() const { return word(1); }
    uint32_t getTextHeaderSize() const { return word(2); }

private:
    uint32_t word(unsigned index) const;

    char* m_buf = nullptr;
    unsigned m_len = 0;
};
