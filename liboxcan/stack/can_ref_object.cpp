/*
 * Copies between a caller's buffer and the referenced block, returning the bytes moved or 0 on
 * refusal.
 */
#include "liboxcan/stack/can_ref_object.h"

#include <cstring>

unsigned int CanRefObject::write(unsigned char* data, unsigned int len)
{
    if (m_pointer == nullptr || len > m_size || (data == nullptr && len > 0)) {
        return 0;
    }
    if (len > 0) {
        memcpy(m_pointer, data, len);
    }
    return len;
}

unsigned int CanRefObject::read(unsigned char* data, unsigned int len)
{
    // A read needs room for the whole block: with a 4-byte block, len 2 gives 0.
    if (m_pointer == nullptr || len < m_size || data == nullptr) {
        return 0;
    }
    memcpy(data, m_pointer, m_size);
    return m_size;
}
