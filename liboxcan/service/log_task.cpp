/*
 * Turns the log header and data a node delivered into values. analogCount and digitalCount read
 * the two 16-bit counts at the start of the header. values walks the 80-byte entries in order
 * through LoggingHeaderEntry::read and takes each value from the data at a running position that
 * starts after the 6-byte prefix.
 */
#include "liboxcan/service/log_task.h"

#include "liboxcan/stack/utf16.h"
#include "liboxio/values/marshaller_raw.h"

std::string K5LogValue::descriptionToString() const
{
    return oxcan::utf16ToUtf8(description);
}

unsigned int LogTask::analogCount() const
{
    // Below 5 bytes there are no entries, so the count is 0. Example: header[0]=3, header[1]=1
    // gives 3 + 256 = 259.
    return headerLen < 5 ? 0 : static_cast<unsigned int>(header[0] | header[1] << 8);
}

unsigned int LogTask::digitalCount() const
{
    return headerLen < 5 ? 0 : static_cast<unsigned int>(header[2] | header[3] << 8);
}

LoggingHeaderEntry LoggingHeaderEntry::read(const unsigned char* entry)
{
    LoggingHeaderEntry result;
    result.index = static_cast<uint16_t>(entry[4] | entry[5] << 8);
    result.unit = entry[8];
    result.size = entry[10];
    // UTF-16 units are read from byte 18 up to a zero unit; the bound i + 1 < 80 allows at most 31
    // units.
    for (unsigned int i = 18; i + 1 < LogTask::ENTRY_SIZE; i += 2) {
        const auto unit = static_cast<char16_t>(entry[i] | entry[i + 1] << 8);
        if (unit == 0) {
            break;
        }
        result.description.push_back(unit);
    }
    return result;
}

std::vector<K5LogValue> LogTask::values() const
{
    std::vector<K5LogValue> out;
    const unsigned int count = analogCount() + digitalCount();
    // Clamping to the buffer sizes keeps a larger reported length from moving the bounds past the
    // arrays.
    const unsigned int received = std::min<unsigned int>(headerLen, HEADER_SIZE);
    const unsigned int dataEnd = std::min<unsigned int>(dataLen, DATA_SIZE);
    unsigned int position = DATA_PREFIX;
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned int offset = ENTRIES_OFFSET + i * ENTRY_SIZE;
        // A header that claims more entries than it brought ends where its bytes end.
        if (offset + ENTRY_SIZE > received) {
            break;
        }
        const LoggingHeaderEntry entry = LoggingHeaderEntry::read(header + offset);
        // A value is read as int32 for size 4 and as bool otherwise, so the check covers the
        // larger of bytes read and bytes declared; size 2 checks 2 bytes and reads a bool.
        const unsigned int fieldSize = entry.size == 4 ? 4 : 1;
        if (position + std::max<unsigned int>(fieldSize, entry.size) > dataEnd) {
            break;
        }
        K5LogValue value;
        value.index = entry.index;
        value.description = entry.description;
        value.value.unit = static_cast<UnityIDs>(entry.unit);
        MarshallerRaw::convertFromRaw(value.value, reinterpret_cast<const char*>(data + position),
            entry.size == 4 ? DATATYPE_INT32 : DATATYPE_BOOL, BYTEORDER_LITTLE_ENDIAN, 2);
        out.push_back(std::move(value));
        // The position moves by the declared size, so a size-0 entry leaves it where it was.
        position += entry.size;
    }
    return out;
}
