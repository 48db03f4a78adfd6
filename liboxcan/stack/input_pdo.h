#pragma once

#include "liboxcan/stack/input_pdo_setting.h"
#include "liboxio/values/io_value.h"

#include <cstdint>

// A received analog value as it travelled: the 16-bit short form of a group or MPDO frame,
// or the 32-bit long form.
struct AnalogPdoRaw {
    int32_t value = 0;
    bool longForm = false;

    static AnalogPdoRaw shortForm(int16_t raw) { return {raw, false}; }
    static AnalogPdoRaw longValue(int32_t raw) { return {raw, true}; }
    bool operator==(const AnalogPdoRaw&) const = default;
};

template <typename T>
struct InputPdoRaw;
template <>
struct InputPdoRaw<int> {
    using type = AnalogPdoRaw;
};
template <>
struct InputPdoRaw<bool> {
    using type = bool;
};

// An input's settings plus what it has received.
template <typename T>
struct InputPdo : InputPdoSetting<T> {
    using Raw = typename InputPdoRaw<T>::type;
    static constexpr uint8_t NO_UNIT_RECEIVED = 255;

    uint16_t remainingTime = 0; // seconds until the time-out; reloaded on every value
    Raw lastRaw{};
    uint8_t receivedUnit = NO_UNIT_RECEIVED;
    IoValue value; // the last published value

    InputPdo() = default;
    explicit InputPdo(uint16_t channel) : InputPdoSetting<T>(channel) {}

    // The unit values are formatted in: the one from the bus (or the kind's default while none
    // arrived) when autoUnit is set, otherwise the configured one.
    UnityIDs getActiveUnit() const
    {
        if (!this->autoUnit) {
            return this->unit;
        }
        return receivedUnit == NO_UNIT_RECEIVED ? InputPdoSetting<T>::Kind::DEFAULT_UNIT
                                                : static_cast<UnityIDs>(receivedUnit);
    }

    const InputPdoSetting<T>& settings() const { return *this; }
};
