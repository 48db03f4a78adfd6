/*
 * Walks the Vanto name list with VantoNameIt, which holds a copy of the list view, a byte position
 * and a name index. begin starts at byte 2 with index 0. end and every exhausted iterator sit at
 * the buffer size with END_INDEX. Equality compares only the buffer and the position, so any
 * iterator that has become end equals end().
 */
#include "liboxio/device/vanto_name.h"

#include "liboxio/device/little_endian.h"

using oxio::internal::readLe16;

namespace {
constexpr unsigned COUNT_SIZE = 2;
constexpr unsigned LENGTH_SIZE = 2;
} // namespace

uint16_t VantoName::getNumberOfNames() const
{
    return m_buf != nullptr && m_len >= COUNT_SIZE ? readLe16(m_buf) : 0;
}

VantoNameIt VantoName::begin() const
{
    // A list that declares no names has none, whatever bytes follow.
    if (m_buf == nullptr || m_len <= COUNT_SIZE || getNumberOfNames() == 0) {
        return end();
    }
    return VantoNameIt(*this, COUNT_SIZE, 0);
}

VantoNameIt VantoName::end() const
{
    return VantoNameIt(*this, m_len, VantoNameIt::END_INDEX);
}

VantoNameIt VantoName::getVantoName(unsigned index) const
{
    if (index >= getNumberOfNames()) {
        return end();
    }
    VantoNameIt it = begin();
    // Lookup is linear: index 2 advances twice from byte 2 and stops early if the walk reaches the
    // end.
    for (unsigned i = 0; i < index && it != end(); ++i) {
        ++it;
    }
    return it;
}

bool VantoNameIt::recordFits() const
{
    if (atEnd() || m_list.getBufPtr() == nullptr ||
        uint64_t{m_position} + LENGTH_SIZE > m_list.getBufSize()) {
        return false;
    }
    const unsigned length = readLe16(m_list.getBufPtr() + m_position);
    // Example: a record at position 2 with length 5 needs a buffer of at least 9 bytes.
    return uint64_t{m_position} + LENGTH_SIZE + length <= m_list.getBufSize();
}

void VantoNameIt::becomeEnd()
{
    m_position = m_list.getBufSize();
    m_index = END_INDEX;
}

VantoNameIt& VantoNameIt::operator++()
{
    if (atEnd()) {
        return *this;
    }
    if (m_list.getBufPtr() == nullptr || uint64_t{m_position} + LENGTH_SIZE > m_list.getBufSize()) {
        becomeEnd();
        return *this;
    }
    const unsigned length = readLe16(m_list.getBufPtr() + m_position);
    const uint64_t next = uint64_t{m_position} + LENGTH_SIZE + length;
    ++m_index;
    // Iteration stops at a zero length, when the next record would start at or beyond the buffer
    // end (position 2, length 5, buffer 9 gives next 9), or once the index reaches the declared
    // count.
    if (next >= m_list.getBufSize() || length == 0 || m_index >= m_list.getNumberOfNames()) {
        becomeEnd();
    } else {
        m_position = static_cast<unsigned>(next);
    }
    return *this;
}

VantoNameIt VantoNameIt::operator++(int)
{
    VantoNameIt before = *this;
    ++*this;
    return before;
}

char* VantoNameIt::getVantoName() const
{
    return recordFits() ? m_list.getBufPtr() + m_position + LENGTH_SIZE : nullptr;
}

unsigned VantoNameIt::getSize() const
{
    return recordFits() ? readLe16(m_list.getBufPtr() + m_position) : 0u;
}
