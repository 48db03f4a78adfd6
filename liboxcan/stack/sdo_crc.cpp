/*
 * Each byte is folded into the running CRC by sdoCrc16Update, so passing an earlier result as crc
 * continues the same checksum across several buffers; a length of 0 returns crc unchanged.
 */
#include "liboxcan/stack/sdo_crc.h"

namespace oxcan {

uint16_t sdoCrc16Update(uint16_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 1u) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

uint16_t sdoCrc16(const void* data, size_t length, uint16_t crc)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        crc = sdoCrc16Update(crc, bytes[i]);
    }
    return crc;
}

} // namespace oxcan
