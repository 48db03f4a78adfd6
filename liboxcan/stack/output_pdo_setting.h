#pragma once

#include <cstdint>
#include <string>

// What differs between the analog (T = double) and the digital (T = bool) outputs: the
// change that triggers a send is a threshold for analog outputs and a switch for digital ones.
template <typename T>
struct OutputPdoKind;

template <>
struct OutputPdoKind<double> {
    static constexpr bool DIGITAL = false;
    static constexpr double DEFAULT_CHANGE_COND = 3.0;
};

template <>
struct OutputPdoKind<bool> {
    static constexpr bool DIGITAL = true;
    static constexpr bool DEFAULT_CHANGE_COND = true;
};

// Settings of one process-data output of the gateway.
template <typename T>
struct OutputPdoSetting {
    using Kind = OutputPdoKind<T>;

    static constexpr uint16_t DEFAULT_BLOCKING_TIME_S = 10;
    static constexpr uint16_t DEFAULT_INTERVAL_S = 300;

    uint16_t numb = 0; // channel 1 to 64
    std::string designation;
    uint16_t blockingTime = DEFAULT_BLOCKING_TIME_S; // least seconds between two sends
    uint16_t interval = DEFAULT_INTERVAL_S;          // most seconds between two sends
    T transmissionChangeCond = Kind::DEFAULT_CHANGE_COND;

    OutputPdoSetting() = default;
    explicit OutputPdoSetting(uint16_t channel) : numb(channel) {}

    bool operator==(const OutputPdoSetting&) const = default;
};
