#pragma once

#include <cstdint>

// Bit rate selector of the CAN bus. The values travel in configuration files and topic
// documents, so they are fixed.
enum CanBusRate : uint32_t {
    CAN_BUS_RATE_5K = 0,
    CAN_BUS_RATE_10K = 1,
    CAN_BUS_RATE_20K = 2,
    CAN_BUS_RATE_50K = 3,
    CAN_BUS_RATE_125K = 4,
    CAN_BUS_RATE_250K = 5,
    CAN_BUS_RATE_500K = 6,
};

// Number of valid rates; a value at or above this is not a rate.
inline constexpr uint32_t CAN_BUS_RATE_COUNT = 7;

// The bit rate in bit/s of a valid selector, 0 for anything else.
inline constexpr uint32_t canBusRateBitsPerSecond(CanBusRate rate)
{
    constexpr uint32_t table[CAN_BUS_RATE_COUNT] = {5000, 10000, 20000, 50000, 125000, 250000, 500000};
    return static_cast<uint32_t>(rate) < CAN_BUS_RATE_COUNT ? table[rate] : 0;
}
