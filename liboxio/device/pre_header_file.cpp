/*
 * Splits one buffer into two views: the pre-header at its start, and the text header over the
 * bytes after the first 12, sized from the pre-header's third word.
 */
#include "liboxio/device/pre_header_file.h"

PreHeaderFile::PreHeaderFile(char* buf, unsigned len)
    : PreHeader(buf, len),
      TextHeader(buf != nullptr && len >= PreHeader::SIZE ? buf + PreHeader::SIZE : nullptr,
                 len >= PreHeader::SIZE ? len - PreHeader::SIZE : 0),
      m_bufPtr(buf),
      m_fileSize(len)
{
    // This runs after both bases exist, because the size is read through the pre-header view.
    setHeaderSize(getTextHeaderSize());
}

// Rebuilding the whole object moves the text header pointer and size along with the buffer.
void PreHeaderFile::setBufPtr(char* buf)
{
    *this = PreHeaderFile(buf, m_fileSize);
}

int PreHeaderFile::checkCrc(ChecksumFunction checksum, unsigned start) const
{
    if (m_bufPtr == nullptr || m_fileSize == 0 || checksum == nullptr || start > m_fileSize) {
        return 2;
    }
    const auto computed = static_cast<uint32_t>(
        checksum(reinterpret_cast<const unsigned char*>(m_bufPtr + start), m_fileSize - start));
    return computed == getCrc() ? 0 : 1;
}
