#pragma once

#include "liboxio/values/unity_ids.h"

#include <cstdint>
#include <string>
#include <type_traits>

// What differs between the analog (T = int) and the digital (T = bool) inputs.
template <typename T>
struct InputPdoKind;

template <>
struct InputPdoKind<int> {
    using TimeoutValue = double;
    static constexpr bool DIGITAL = false;
    static constexpr UnityIDs DEFAULT_UNIT = UNIT_NONE;
    static constexpr uint16_t MAX_OUTPUT = 64;
};

template <>
struct InputPdoKind<bool> {
    using TimeoutValue = bool;
    static constexpr bool DIGITAL = true;
    static constexpr UnityIDs DEFAULT_UNIT = UNIT_DIGITAL_43;
    static constexpr uint16_t MAX_OUTPUT = 64;
};

// Settings of one process-data input: which output of which node it follows and how it
// behaves when that source falls silent.
template <typename T>
struct InputPdoSetting {
    using Kind = InputPdoKind<T>;
    using TimeoutValue = typename Kind::TimeoutValue;

    static constexpr uint32_t DEFAULT_TIMEOUT_S = 300;
    static constexpr uint16_t MAX_NODE = 62;

    uint16_t numb = 0; // channel 1 to 64
    std::string designation;
    uint16_t nodeNr = 0;   // followed node, 1 to 62
    uint16_t nwOutput = 0; // output number of that node, 1 to 64
    uint32_t timeout = DEFAULT_TIMEOUT_S; // seconds without a value until the input times out
    bool autoUnit = true;                 // the unit comes from the bus
    UnityIDs unit = Kind::DEFAULT_UNIT;   // the unit when autoUnit is off
    bool sendValueAtTimeout = true;       // publish a value on time-out (otherwise withdraw it)
    bool modeAtTimeout = false;           // that value is valueAtTimeout (otherwise the last one)
    TimeoutValue valueAtTimeout{};

    InputPdoSetting() = default;
    explicit InputPdoSetting(uint16_t channel) : numb(channel) {}

    bool activeSettings() const { return nodeNr >= 1 && nodeNr <= MAX_NODE && nwOutput != 0; }
    bool operator==(const InputPdoSetting&) const = default;
};
