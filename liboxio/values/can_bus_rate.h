#pragma once

#include <cstdint>

// Bit rate selector of the CAN bus. The index is what travels in settings and is handed to
// the driver; the JSON documents carry the rate in kbit/s.
enum CanBusRate : uint32_t {
    CAN_BUS_RATE_5K = 0,
    CAN_BUS_RATE_10K = 1,
    CAN_BUS_RATE_20K = 2,
    CAN_BUS_RATE_50K = 3,
    CAN_BUS_RATE_125K = 4,
    CAN_BUS_RATE_250K = 5,
    CAN_BUS_RATE_500K = 6,
};
