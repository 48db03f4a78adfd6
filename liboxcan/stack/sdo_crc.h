#pragma once

#include <cstddef>
#include <cstdint>

namespace oxcan {

// CRC-16 that every SDO download carries after its data: reflected polynomial 0xA001
// (CRC-16/ARC), initial value 0, no final inversion, computed bit by bit. Sent low byte first.
uint16_t sdoCrc16Update(uint16_t crc, uint8_t byte);
uint16_t sdoCrc16(const void* data, size_t length, uint16_t crc = 0);

} // namespace oxcan
