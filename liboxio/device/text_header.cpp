#include "liboxio/device/text_header.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Longest value text handed to the conversion. Values are short numbers; a window on the
// stack keeps the view free of allocation.
constexpr std::size_t VALUE_WINDOW = 511;

bool isScanfSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the conversion begins by skipping white space (a white-space directive, or a
// conversion other than %c, %[ and %n). Then leading blanks of the value need not take
// room in the window.
bool formatSkipsLeadingSpace(const char* format)
{
    if (isScanfSpace(format[0])) {
        return true;
    }
    if (format[0] != '%') {
        return false;
    }
    const char* p = format + 1;
    while (*p == '*' || (*p >= '0' && *p <= '9') || std::strchr("hlLjztqm", *p) != nullptr) {
        if (*p == '\0') {
            return false;
        }
        ++p;
    }
    return *p != '\0' && *p != 'c' && *p != '[' && *p != 'n';
}

} // namespace

int TextHeader::readTextHeaderValue(const char* key, const char* format, ...) const
{
    if (m_ptr == nullptr || key == nullptr || format == nullptr || m_size == 0) {
        return 0;
    }
    const std::size_t keyLen = std::strlen(key);
    if (m_size > m_available || m_size < keyLen) {
        return 0;
    }
    for (std::size_t p = 0; p + keyLen <= m_size; ++p) {
        if (std::memcmp(m_ptr + p, key, keyLen) != 0) {
            continue;
        }
        std::size_t begin = p + keyLen;
        if (formatSkipsLeadingSpace(format)) {
            while (begin < m_size && isScanfSpace(m_ptr[begin])) {
                ++begin;
            }
        }
        // The text header carries no terminator of its own: convert a terminated copy of
        // the value so the conversion stops at the end of the text header.
        char value[VALUE_WINDOW + 1];
        const std::size_t n = std::min(m_size - begin, VALUE_WINDOW);
        std::memcpy(value, m_ptr + begin, n);
        value[n] = '\0';

        va_list args;
        va_start(args, format);
        const int converted = std::vsscanf(value, format, args);
        va_end(args);
        return converted > 0 ? converted : 0;
    }
    return 0;
}
