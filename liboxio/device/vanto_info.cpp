/*
 * Reads fields of the Vanto device table by record index. Every getter goes through field. field
 * first uses checkIndexRange to compare the index with the declared count and the whole table with
 * the buffer length. It then checks that the requested bytes of that one record fit, and returns
 * their address. Records start at byte 4 and repeat every stride bytes; offsets 0 to 9 hold
 * processor, minor and major version, status, and device type as a byte and as a word.
 */
#include "liboxio/device/vanto_info.h"

#include "liboxio/device/little_endian.h"

using oxio::internal::readLe16;

namespace {

constexpr unsigned PROCESSOR_OFFSET = 0;
constexpr unsigned VERSION_MINOR_OFFSET = 2;
constexpr unsigned VERSION_MAJOR_OFFSET = 4;
constexpr unsigned STATUS_OFFSET = 6;
constexpr unsigned DEVTYPE_BYTE_OFFSET = 7;
constexpr unsigned DEVTYPE_WORD_OFFSET = 8;

} // namespace

uint16_t VantoInfo::getNumberOfVantoDevices() const
{
    return m_buf != nullptr && m_len >= HEADER_SIZE ? readLe16(m_buf) : 0;
}

uint16_t VantoInfo::getInfoStructSize() const
{
    return m_buf != nullptr && m_len >= HEADER_SIZE ? readLe16(m_buf + 2) : 0;
}

bool VantoInfo::checkIndexRange(unsigned index) const
{
    // The count is widened to 64 bits so count times stride cannot wrap; for example, 3 records of
    // stride 10 need at least 34 bytes.
    const uint64_t count = getNumberOfVantoDevices();
    return m_buf != nullptr && count != 0 && index < count &&
        m_len >= HEADER_SIZE + count * getInfoStructSize();
}

const char* VantoInfo::field(unsigned index, unsigned offset, unsigned size) const
{
    if (!checkIndexRange(index)) {
        return nullptr;
    }
    // The stride may be smaller than the fields read here; the fields of the last record
    // must still lie within the buffer.
    const uint64_t start = HEADER_SIZE + uint64_t{index} * getInfoStructSize() + offset;
    // Example: index 1, stride 10, offset 7 and size 3 give a start of 21, so the buffer needs at
    // least 24 bytes.
    if (start + size > m_len) {
        return nullptr;
    }
    return m_buf + start;
}

bool VantoInfo::getProcessorType(unsigned index, ProcessorType* type) const
{
    const char* p = field(index, PROCESSOR_OFFSET, 2);
    if (p == nullptr) {
        return false;
    }
    if (type != nullptr) {
        *type = static_cast<ProcessorType>(readLe16(p));
    }
    return true;
}

bool VantoInfo::getVersion(unsigned index, unsigned short* major, unsigned short* minor) const
{
    // Minor and major are read together from 4 bytes at offset 2.
    const char* p = field(index, VERSION_MINOR_OFFSET, 4);
    if (p == nullptr) {
        return false;
    }
    if (minor != nullptr) {
        *minor = readLe16(p);
    }
    if (major != nullptr) {
        *major = readLe16(p + (VERSION_MAJOR_OFFSET - VERSION_MINOR_OFFSET));
    }
    return true;
}

bool VantoInfo::getDevType(unsigned index, unsigned char* byteForm, unsigned short* wordForm) const
{
    // One 3-byte window covers the type byte at offset 7 and the word at offsets 8 and 9.
    const char* p = field(index, DEVTYPE_BYTE_OFFSET, 3);
    if (p == nullptr) {
        return false;
    }
    if (byteForm != nullptr) {
        *byteForm = static_cast<unsigned char>(*p);
    }
    if (wordForm != nullptr) {
        *wordForm = readLe16(p + (DEVTYPE_WORD_OFFSET - DEVTYPE_BYTE_OFFSET));
    }
    return true;
}

bool VantoInfo::getVantoConStatus(unsigned index, VantoConStatus* status) const
{
    const char* p = field(index, STATUS_OFFSET, 1);
    if (p == nullptr) {
        return false;
    }
    if (status != nullptr) {
        *status = static_cast<VantoConStatus>(static_cast<unsigned char>(*p));
    }
    return true;
}

bool VantoInfo::getFwUpdatePossible(unsigned index) const
{
    VantoConStatus status{};
    if (!getVantoConStatus(index, &status)) {
        return false;
    }
    const auto value = static_cast<uint8_t>(status);
    // Status values 0 and 2 refuse an update, as does any index whose status cannot be read.
    return value != 0 && value != 2;
}
