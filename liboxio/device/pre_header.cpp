/*
 * Reads the pre-header's words little-endian, with index 0 at byte 0 and index 2 at byte 8.
 */
#include "liboxio/device/pre_header.h"

#include "liboxio/device/little_endian.h"

uint32_t PreHeader::word(unsigned index) const
{
    if (m_buf == nullptr || m_len < SIZE) {
        return 0;
    }
    return oxio::internal::readLe32(m_buf + 4 * index);
}
