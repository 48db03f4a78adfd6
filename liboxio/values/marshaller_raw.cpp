/*
 * Converts IoValues to and from fixed-size binary fields. getSize gives a field's width, and
 * applyByteOrder rearranges bytes between the host-order image of a value and its arrangement in
 * the field. The value conversions themselves are the header's serializeTo and parseFrom
 * templates. convertToRaw checks its inputs, maps the DataType to a C++ type and has serializeTo
 * write straight into the caller's buffer. convertFromRaw first reorders the field into a local
 * scratch image and then parses it. unitScale and scaleForTruncation supply the 10^precision
 * factor and the snapping that integer fields need before truncation.
 */
#include "liboxio/values/marshaller_raw.h"

#include <algorithm>

int MarshallerRaw::getSize(const DataType& type)
{
    // Sizes follow the C++ type each DataType maps to in convertToRaw and convertFromRaw. A value
    // outside the listed cases falls through to 0, which both callers treat as an unknown type.
    switch (type) {
    case DATATYPE_BOOL:
    case DATATYPE_INT8:
    case DATATYPE_UINT8:
        return 1;
    case DATATYPE_INT16:
    case DATATYPE_UINT16:
        return 2;
    case DATATYPE_INT32:
    case DATATYPE_UINT32:
    case DATATYPE_FLOAT:
        return 4;
    case DATATYPE_DOUBLE:
    case DATATYPE_INT64:
    case DATATYPE_UINT64:
        return 8;
    }
    return 0;
}

void MarshallerRaw::applyByteOrder(const char* src, char* dst, unsigned int length, DataByteOrder order,
                                   unsigned char groupSize)
{
    switch (order) {
    // Leaves the bytes as they are, so for this order the field is the host image itself.
    case BYTEORDER_LITTLE_ENDIAN:
        std::memmove(dst, src, length);
        return;
    case BYTEORDER_BIG_ENDIAN:
        // Reverses the whole field, so 01 02 03 04 becomes 04 03 02 01.
        for (unsigned int i = 0; i < length; ++i) {
            dst[i] = src[length - 1 - i];
        }
        return;
    // Swaps adjacent bytes, so 01 02 03 04 05 becomes 02 01 04 03 05. A last byte without a
    // partner is copied unchanged.
    case BYTEORDER_SWAP_PAIRS: {
        unsigned int i = 0;
        for (; i + 1 < length; i += 2) {
            dst[i] = src[i + 1];
            dst[i + 1] = src[i];
        }
        if (i < length) {
            dst[i] = src[i];
        }
        return;
    }
    // Swaps each pair of neighbouring groups. With a group of 2 on 8 bytes, bytes 0-1 swap with
    // 2-3 and 4-5 swap with 6-7. A tail shorter than two groups is copied unchanged, which is the
    // whole field when the group is larger than half the length.
    case BYTEORDER_SWAP_GROUPS: {
        const unsigned int group = groupSize;
        unsigned int offset = 0;
        if (group != 0) {
            for (; offset + 2 * group <= length; offset += 2 * group) {
                std::memcpy(dst + offset, src + offset + group, group);
                std::memcpy(dst + offset + group, src + offset, group);
            }
        }
        if (offset < length) {
            std::memcpy(dst + offset, src + offset, length - offset);
        }
        return;
    }
    }
}

namespace {

bool knownByteOrder(DataByteOrder order)
{
    return order == BYTEORDER_LITTLE_ENDIAN || order == BYTEORDER_BIG_ENDIAN || order == BYTEORDER_SWAP_PAIRS ||
           order == BYTEORDER_SWAP_GROUPS;
}

} // namespace

bool MarshallerRaw::convertToRaw(const IoValue& value, char* buffer, unsigned int bufferSize, DataType type,
                                 DataByteOrder order, unsigned int groupSize)
{
    const int size = getSize(type);
    // An unknown byte order is rejected here because applyByteOrder would silently write nothing
    // and leave stale bytes in the buffer.
    if (buffer == nullptr || size == 0 || bufferSize < static_cast<unsigned int>(size) || !knownByteOrder(order)) {
        return false;
    }
    // Only the low eight bits count, so 258 gives a group of 2 and 256 gives 0, which becomes 2
    // below.
    unsigned char group = static_cast<unsigned char>(groupSize & 0xFFu);
    if (group == 0) {
        group = 2;
    }
    switch (type) {
    case DATATYPE_BOOL: serializeTo<bool>(buffer, value, order, group); break;
    case DATATYPE_INT8: serializeTo<int8_t>(buffer, value, order, group); break;
    case DATATYPE_INT16: serializeTo<int16_t>(buffer, value, order, group); break;
    case DATATYPE_INT32: serializeTo<int32_t>(buffer, value, order, group); break;
    case DATATYPE_UINT8: serializeTo<uint8_t>(buffer, value, order, group); break;
    case DATATYPE_UINT16: serializeTo<uint16_t>(buffer, value, order, group); break;
    case DATATYPE_UINT32: serializeTo<uint32_t>(buffer, value, order, group); break;
    case DATATYPE_FLOAT: serializeTo<float>(buffer, value, order, group); break;
    case DATATYPE_DOUBLE: serializeTo<double>(buffer, value, order, group); break;
    case DATATYPE_INT64: serializeTo<int64_t>(buffer, value, order, group); break;
    case DATATYPE_UINT64: serializeTo<uint64_t>(buffer, value, order, group); break;
    }
    return true;
}

bool MarshallerRaw::convertFromRaw(IoValue& value, const char* data, DataType type, DataByteOrder order,
                                   unsigned int groupSize)
{
    const int size = getSize(type);
    if (data == nullptr || size == 0 || !knownByteOrder(order)) {
        return false;
    }
    // Eight bytes hold the widest field. The zero fill leaves no undefined bytes behind a narrower
    // field.
    char scratch[8] = {};
    applyByteOrder(data, scratch, static_cast<unsigned int>(size), order, static_cast<unsigned char>(groupSize & 0xFFu));
    switch (type) {
    case DATATYPE_BOOL: return parseFrom<bool>(value, scratch);
    case DATATYPE_INT8: return parseFrom<int8_t>(value, scratch);
    case DATATYPE_INT16: return parseFrom<int16_t>(value, scratch);
    case DATATYPE_INT32: return parseFrom<int32_t>(value, scratch);
    case DATATYPE_UINT8: return parseFrom<uint8_t>(value, scratch);
    case DATATYPE_UINT16: return parseFrom<uint16_t>(value, scratch);
    case DATATYPE_UINT32: return parseFrom<uint32_t>(value, scratch);
    case DATATYPE_FLOAT: return parseFrom<float>(value, scratch);
    case DATATYPE_DOUBLE: return parseFrom<double>(value, scratch);
    case DATATYPE_INT64: return parseFrom<int64_t>(value, scratch);
    case DATATYPE_UINT64: return parseFrom<uint64_t>(value, scratch);
    }
    return false;
}

// Only adds the length check. A null `data` is still rejected by the overload it delegates to.
bool MarshallerRaw::convertFromRaw(IoValue& value, const char* data, unsigned int dataSize, DataType type,
                                   DataByteOrder order, unsigned int groupSize)
{
    const int size = getSize(type);
    if (size == 0 || dataSize < static_cast<unsigned int>(size)) {
        return false;
    }
    return convertFromRaw(value, data, type, order, groupSize);
}

short MarshallerRaw::convertToShortRawCan(const IoValue& value)
{
    // Works on a copy so the caller's value keeps its kW figure.
    IoValue copy(value);
    // kW has a table precision of 2, so dividing by 10 first makes the field hold tenths. For
    // example, 12.34 becomes 1.234, times 100 is 123.4, which truncates to 123.
    if (copy.unit == UNIT_KW) {
        copy /= 10;
    }
    int16_t raw = 0;
    // The result can be ignored because the pointer is a local and never null.
    convertToRaw<int16_t>(copy, &raw);
    return raw;
}

bool MarshallerRaw::convertFromShortRawCan(IoValue& value, const short* raw, bool detectRoomSensor)
{
    if (raw == nullptr) {
        return false;
    }
    // The unit is switched before parsing because parseFrom picks the RasValue alternative from
    // the unit. The cast to 16 bits makes any raw value with bit 14 or bit 15 set count, negative
    // shorts included.
    if (value.unit == UNIT_CELSIUS && detectRoomSensor && static_cast<uint16_t>(*raw) > 0x3FFF) {
        value.unit = UNIT_ROOM_SENSOR;
    }
    // For kW the read undoes the encoding: raw 123 is divided by 100 to give 1.23, and the
    // multiplication by 10 below gives 12.3.
    parseFrom<int16_t>(value, reinterpret_cast<const char*>(raw));
    if (value.unit == UNIT_KW) {
        value *= 10;
    }
    return true;
}

double MarshallerRaw::unitScale(unsigned int unit)
{
    static constexpr double powers[] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    // The check runs before the cast so no value outside the enum's table reaches
    // getUnitPrecision.
    if (unit >= UNITY_TABLE_SIZE) {
        return 1.0;
    }
    const int precision = getUnitPrecision(static_cast<UnityIDs>(unit));
    // Precisions 0 to 9 come exactly from the constant table. Any other precision, including a
    // negative one, goes through pow.
    if (precision >= 0 && precision < static_cast<int>(std::size(powers))) {
        return powers[precision];
    }
    return std::pow(10.0, precision);
}

double MarshallerRaw::scaleForTruncation(double value, double scale)
{
    const double product = value * scale;
    // With no scaling the product is returned as it is, so 2.9999999 later truncates to 2.
    if (scale == 1.0) {
        return product;
    }
    // Rounds to the nearest integer in the current rounding mode without raising the inexact flag.
    const double nearest = std::nearbyint(product);
    // A few thousand ulps: far below any decimal a unit can show, far above the error of
    // multiplying the nearest double of a decimal by a power of ten.
    if (std::fabs(product - nearest) <= 1e-12 * std::max(1.0, std::fabs(nearest))) {
        return nearest;
    }
    return product;
}
