/*
 * Converts between UTF-8 and UTF-16 by code point: each decoder assembles one, replaces a
 * malformed form with a single U+FFFD, and passes it to the matching helper, which writes one to
 * four UTF-8 bytes or one or two UTF-16 units.
 */
#include "liboxcan/stack/utf16.h"

#include <cstdint>

namespace oxcan {

namespace {
constexpr char32_t REPLACEMENT = 0xFFFD;

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void appendUtf16(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // Example: U+1F600 less 0x10000 is 0xF600, split into 0xD83D (top ten bits 0x3D) and
        // 0xDE00 (low ten bits 0x200).
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}
} // namespace

std::u16string utf8ToUtf16(const std::string& text)
{
    std::u16string out;
    // No UTF-8 sequence gives more UTF-16 units than it has bytes, so the input size bounds the
    // output.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<uint8_t>(text[i]);
        unsigned int extra = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            cp = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            cp = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            cp = lead & 0x07;
            minimum = 0x10000;
        } else {
            // A stray continuation byte or a lead from 0xF8 up is replaced and skipped alone.
            appendUtf16(out, REPLACEMENT);
            ++i;
            continue;
        }
        size_t j = 1;
        // Stops at the text's end or at the first non-continuation byte; j then counts the bytes
        // taken, lead included.
        for (; j <= extra && i + j < text.size(); ++j) {
            auto next = static_cast<uint8_t>(text[i + j]);
            if ((next & 0xC0) != 0x80) {
                break;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        // Rejects truncated sequences, overlong forms (C0 80 decodes to 0, below the 0x80
        // minimum), values above U+10FFFF and surrogates; a byte that broke the sequence is read
        // again as the next lead.
        if (j != extra + 1 || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            appendUtf16(out, REPLACEMENT);
            i += j; // skip the lead byte and the continuation bytes that belonged to it
            continue;
        }
        appendUtf16(out, cp);
        i += j;
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        // Only a high surrogate directly followed by a low one combines: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            char32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            appendUtf8(out, cp);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, REPLACEMENT);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

} // namespace oxcan
