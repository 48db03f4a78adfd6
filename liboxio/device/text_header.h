#pragma once

// The text header of a file of the binary families: a tag followed by items, each a key
// ("VERSION:") and its value in text. A view over `available` bytes starting at `ptr`, of
// which the first getHeaderSize() form the text header.
class TextHeader {
public:
    TextHeader() = default;
    TextHeader(char* ptr, unsigned available) : m_ptr(ptr), m_available(available) {}

    char* getHeaderPtr() const { return m_ptr; }
    unsigned getHeaderAvailable() const { return m_available; }
    unsigned getHeaderSize() const { return m_size; }
    void setHeaderSize(unsigned size) { m_size = size; }

    // Finds the first occurrence of `key` anywhere in the text header and converts the
    // text after it with the scanf-style `format`. Returns the number of values converted;
    // 0 when the key is absent, nothing could be converted or the view is unusable (no
    // text, size 0, size beyond the available bytes). The conversion never reads past the
    // end of the text header, even when no terminator or delimiter follows the value.
    int readTextHeaderValue(const char* key, const char* format, ...) const
        __attribute__((format(scanf, 3, 4)));

private:
    char* m_ptr = nullptr;
    unsigned m_available = 0;
    unsigned m_size = 0;
};
