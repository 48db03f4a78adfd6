#pragma once

#include "liboxio/values/io_value.h"

#include <cstdint>

// The forms an output value travels in on the bus.
class MarshallOutput {
public:
    MarshallOutput() = delete;

    // Signed 32-bit long form, scaled by the unit's precision.
    static int32_t serializeToLong(const IoValue& value);
    // 16-bit short form of the group and MPDO frames.
    static int16_t serializeToShort(const IoValue& value);
    // A digital value: on for anything non-zero.
    static bool serializeToBool(const IoValue& value);
};
