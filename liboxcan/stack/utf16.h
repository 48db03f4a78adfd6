#pragma once

#include <string>

namespace oxcan {

// Conversions between the UTF-8 texts of the system and the UTF-16 texts of the bus.
// Malformed input (bad UTF-8 sequences, lone surrogates) becomes U+FFFD.
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);

} // namespace oxcan
