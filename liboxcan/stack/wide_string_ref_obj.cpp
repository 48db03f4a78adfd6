/*
 * Exchanges the referenced text in bus form: read writes the marker, UTF-16 units and a NUL, cut
 * to the room given; write decodes units up to a NUL or a limit and replaces the text.
 */
#include "liboxcan/stack/wide_string_ref_obj.h"

#include "liboxcan/stack/utf16.h"

#include <algorithm>

unsigned int WideStringRefObj::read(unsigned char* data, unsigned int len)
{
    if (data == nullptr || len <= 3) {
        return 0;
    }
    data[0] = static_cast<unsigned char>(PRE_DATA & 0xFF);
    data[1] = static_cast<unsigned char>(PRE_DATA >> 8);

    std::u16string wide = oxcan::utf8ToUtf16(m_text);
    wide.push_back(u'\0');
    // E.g. "ab" plus NUL is 6 bytes; with len 7 the cap is 5, rounded down to 4.
    unsigned int count = std::min({(m_maxChars + 2) * 2, static_cast<unsigned int>(wide.size()) * 2, len - 2});
    // Whole code units only, so the closing NUL is a real 16-bit NUL.
    count &= ~1u;
    for (unsigned int i = 0; i < count / 2; ++i) {
        data[2 + 2 * i] = static_cast<unsigned char>(wide[i] & 0xFF);
        data[3 + 2 * i] = static_cast<unsigned char>(wide[i] >> 8);
    }
    // Forcing the last unit to NUL keeps a cut text terminated: above, "b" gives way to NUL and 6
    // is returned.
    data[2 + count - 2] = 0;
    data[2 + count - 1] = 0;
    return count + 2;
}

unsigned int WideStringRefObj::write(unsigned char* data, unsigned int len)
{
    if (data == nullptr || len <= 3 || data[0] != PRE_DATA) {
        return 0;
    }
    unsigned int maxUnits = m_maxChars > 2 ? (m_maxChars - 2) * 2 : 0;
    std::u16string wide;
    for (unsigned int pos = 2; pos + 1 < len && wide.size() < maxUnits; pos += 2) {
        auto unit = static_cast<char16_t>(data[pos] | (data[pos + 1] << 8));
        if (unit == u'\0') {
            break;
        }
        wide.push_back(unit);
    }
    m_text = oxcan::utf16ToUtf8(wide);
    // Bounded by the object's size, not by the units taken.
    return std::min(len, (m_maxChars + 2) * 2);
}
