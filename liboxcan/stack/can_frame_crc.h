#pragma once

#include <cstddef>
#include <cstdint>

namespace oxcan {

// Reflected CRC-32 of IEEE 802.3 (polynomial 0xEDB88320, initial value and final XOR all
// ones), bit by bit: used to recognise an own frame when the socket confirms it.
uint32_t crc32(const void* data, size_t length);

} // namespace oxcan
