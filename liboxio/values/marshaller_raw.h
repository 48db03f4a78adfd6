#pragma once

#include "liboxio/values/data_type.h"
#include "liboxio/values/io_value.h"
#include "liboxio/values/truncate.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Conversion of IoValues to and from fixed-width binary fields (CAN process data, binary
// log and register data). Integer fields carry a number scaled by 10^precision of its unit.
class MarshallerRaw {
public:
    MarshallerRaw() = delete;

    // Field size in bytes, 0 for an unknown type.
    static int getSize(const DataType& type);

    // Writes the `length` bytes of `src` to `dst` rearranged by `order`; for an unknown order
    // nothing is written. Group swapping with a group size of 0 copies unchanged.
    static void applyByteOrder(const char* src, char* dst, unsigned int length, DataByteOrder order,
                               unsigned char groupSize);

    // Writes the field at the start of `buffer`. False for a null buffer, an unknown type or
    // byte order, or a buffer smaller than the field. `groupSize` (low eight bits) is the group
    // size for BYTEORDER_SWAP_GROUPS; 0 means 2.
    static bool convertToRaw(const IoValue& value, char* buffer, unsigned int bufferSize, DataType type,
                             DataByteOrder order, unsigned int groupSize = 2);

    // Reads a field into `value` as the alternative its unit asks for (46 room sensor, 55
    // shading, otherwise number); unit and timeout stay unchanged. Exactly getSize(type) bytes
    // are read from `data`. False for a null pointer or an unknown type or byte order.
    static bool convertFromRaw(IoValue& value, const char* data, DataType type, DataByteOrder order,
                               unsigned int groupSize);
    // The same, refusing a `dataSize` smaller than the field.
    static bool convertFromRaw(IoValue& value, const char* data, unsigned int dataSize, DataType type,
                               DataByteOrder order, unsigned int groupSize);

    // 16-bit analog form of the CAN process data. kW travel with one decimal instead of two.
    static short convertToShortRawCan(const IoValue& value);
    // Decodes the 16-bit analog form into `value`, whose unit the caller has set. With
    // `detectRoomSensor`, a °C field above 0x3FFF is taken as a room-sensor value (unit 46).
    static bool convertFromShortRawCan(IoValue& value, const short* raw, bool detectRoomSensor);

    // Typed shortcuts in host byte order; false only for a null pointer.
    template <typename T>
    static bool convertToRaw(const IoValue& value, T* out)
    {
        checkFieldType<T>();
        if (out == nullptr) {
            return false;
        }
        serializeTo<T>(reinterpret_cast<char*>(out), value, BYTEORDER_LITTLE_ENDIAN, 2);
        return true;
    }

    template <typename T>
    static bool convertFromRaw(IoValue& value, const T* in)
    {
        checkFieldType<T>();
        if (in == nullptr) {
            return false;
        }
        return parseFrom<T>(value, reinterpret_cast<const char*>(in));
    }

    // Converts the held alternative to T and writes sizeof(T) bytes in the given arrangement.
    template <typename T>
    static void serializeTo(char* out, const IoValue& value, DataByteOrder order, unsigned char groupSize)
    {
        checkFieldType<T>();
        const unsigned int unit = value.unit;
        T field = std::visit([unit](const auto& held) { return convertToDataType<T>(held, unit); }, value.value);
        char bytes[sizeof(T)];
        std::memcpy(bytes, &field, sizeof(T));
        applyByteOrder(bytes, out, sizeof(T), order, groupSize);
    }

    // Reads one T in host order from `in` (no alignment needed) into the alternative chosen by
    // the value's unit.
    template <typename T>
    static bool parseFrom(IoValue& value, const char* in)
    {
        checkFieldType<T>();
        T field;
        if constexpr (std::is_same_v<T, bool>) {
            // Any non-zero byte is true; loading a byte other than 0/1 as bool is undefined.
            unsigned char byte;
            std::memcpy(&byte, in, 1);
            field = byte != 0;
        } else {
            std::memcpy(&field, in, sizeof(T));
        }
        const unsigned int unit = value.unit;
        if (unit == UNIT_ROOM_SENSOR) {
            RasValue ras;
            convertFromDataType<T>(ras, &field, unit);
            value.value = ras;
        } else if (unit == UNIT_JALOUSIE) {
            JalousieValue jal;
            convertFromDataType<T>(jal, &field, unit);
            value.value = jal;
        } else {
            double number = 0.0;
            convertFromDataType<T>(number, &field, unit);
            value.value = number;
        }
        return true;
    }

    // A number: integer fields hold it scaled by the unit's precision (units below 80) and
    // truncated toward zero; float fields hold it as it is; bool holds "non-zero".
    template <typename T>
    static T convertToDataType(const double& number, unsigned int unit)
    {
        checkFieldType<T>();
        if constexpr (std::is_same_v<T, bool>) {
            return number != 0;
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(number);
        } else {
            return oxio::internal::truncateSaturated<T>(scaleForTruncation(number, unitScale(unit)));
        }
    }

    // A room-sensor value, always in tenths whatever the unit. Wide integer fields hold a 16-bit
    // word, widened with sign: the tenths ORed with the mode in bits 9-10; 8-bit fields hold the
    // tenths alone (no mode). A negative temperature is written as its magnitude (bits 0-8,
    // bits 0-6 in 8-bit fields) with the sign in bit 15 (bit 7), the form readers decode; the
    // two's complement would fill the mode bits and read back as a different temperature.
    template <typename T>
    static T convertToDataType(const RasValue& ras, unsigned int /*unit*/)
    {
        checkFieldType<T>();
        if constexpr (std::is_same_v<T, bool>) {
            return ras.temperature != 0;
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(ras.temperature);
        } else {
            const int32_t tenths =
                oxio::internal::truncateSaturated<int32_t>(scaleForTruncation(ras.temperature, 10.0));
            const bool negative = tenths < 0;
            const uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(tenths) : static_cast<uint32_t>(tenths);
            if constexpr (sizeof(T) == 1) {
                const uint8_t word = negative ? static_cast<uint8_t>((magnitude & 0x7Fu) | 0x80u)
                                              : static_cast<uint8_t>(magnitude);
                return static_cast<T>(word);
            } else {
                const uint32_t mode = (ras.operatingMode & 3u) << 9;
                const uint16_t word = negative ? static_cast<uint16_t>((magnitude & 0x1FFu) | mode | 0x8000u)
                                               : static_cast<uint16_t>(magnitude | mode);
                return static_cast<T>(static_cast<int16_t>(word));
            }
        }
    }

    // A shading value: slat position + 256 x jalousie position; 8-bit fields the slat only.
    template <typename T>
    static T convertToDataType(const JalousieValue& jal, unsigned int /*unit*/)
    {
        checkFieldType<T>();
        const uint16_t word = static_cast<uint16_t>(jal.slatPosition + 256u * jal.jalousiePosition);
        if constexpr (std::is_same_v<T, bool>) {
            return static_cast<bool>(jal);
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(word);
        } else if constexpr (sizeof(T) == 1) {
            return static_cast<T>(jal.slatPosition);
        } else {
            return static_cast<T>(word);
        }
    }

    template <typename T>
    static void convertFromDataType(double& number, const T* field, unsigned int unit)
    {
        checkFieldType<T>();
        if constexpr (std::is_same_v<T, bool>) {
            number = *field ? 1.0 : 0.0;
        } else if constexpr (std::is_floating_point_v<T>) {
            number = static_cast<double>(*field);
        } else {
            number = static_cast<double>(*field) / unitScale(unit);
        }
    }

    template <typename T>
    static void convertFromDataType(RasValue& ras, const T* field, unsigned int /*unit*/)
    {
        checkFieldType<T>();
        ras = RasValue();
        if constexpr (std::is_same_v<T, bool>) {
            ras.temperature = *field ? 1.0 : 0.0;
        } else if constexpr (std::is_floating_point_v<T>) {
            ras.temperature = static_cast<double>(*field);
        } else {
            const uint64_t bits = static_cast<std::make_unsigned_t<T>>(*field);
            uint64_t magnitude;
            bool negative;
            if constexpr (sizeof(T) == 1) {
                magnitude = bits & 0x7Fu;
                negative = (bits & 0x80u) != 0;
            } else {
                magnitude = bits & 0x1FFu;
                negative = (bits & 0x8000u) != 0;
                ras.operatingMode = static_cast<unsigned char>((bits >> 9) & 3u);
            }
            const double tenths = static_cast<double>(magnitude);
            ras.temperature = (negative ? -tenths : tenths) / 10.0;
        }
    }

    template <typename T>
    static void convertFromDataType(JalousieValue& jal, const T* field, unsigned int /*unit*/)
    {
        checkFieldType<T>();
        jal = JalousieValue();
        uint64_t bits;
        if constexpr (std::is_same_v<T, bool>) {
            bits = *field ? 1u : 0u;
        } else if constexpr (std::is_floating_point_v<T>) {
            bits = oxio::internal::truncateSaturated<uint32_t>(static_cast<double>(*field));
        } else {
            bits = static_cast<std::make_unsigned_t<T>>(*field);
        }
        jal.slatPosition = static_cast<unsigned char>(bits & 0xFFu);
        if constexpr (sizeof(T) > 1) {
            jal.jalousiePosition = static_cast<unsigned char>((bits >> 8) & 0xFFu);
        }
    }

private:
    template <typename T>
    static constexpr void checkFieldType()
    {
        static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                          std::is_same_v<T, int32_t> || std::is_same_v<T, uint8_t> ||
                          std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                          std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, int64_t> ||
                          std::is_same_v<T, uint64_t>,
                      "not a field type");
    }

    // 10^precision of the unit; 1 for units beyond the table.
    static double unitScale(unsigned int unit);

    // value x scale, snapped to the nearest integer when it misses it only by the rounding
    // error of the binary representation (0.29 x 100 = 28.999999999999996 must give 29, not 28).
    static double scaleForTruncation(double value, double scale);
};
