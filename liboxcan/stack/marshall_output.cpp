/*
 * Converts an output's IoValue into its bus forms: a raw signed 32-bit long, a 16-bit CAN short
 * through MarshallerRaw, and a bool.
 */
#include "liboxcan/stack/marshall_output.h"

#include "liboxio/values/marshaller_raw.h"

int32_t MarshallOutput::serializeToLong(const IoValue& value)
{
    int32_t raw = 0;
    MarshallerRaw::convertToRaw<int32_t>(value, &raw);
    return raw;
}

int16_t MarshallOutput::serializeToShort(const IoValue& value)
{
    return MarshallerRaw::convertToShortRawCan(value);
}

bool MarshallOutput::serializeToBool(const IoValue& value)
{
    return static_cast<bool>(value);
}
