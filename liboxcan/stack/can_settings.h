#pragma once

#include "liboxcan/stack/can_bus_rate.h"
#include "liboxio/device/device_code.h"

#include <string>

// Settings of the gateway's CAN interface. The fields after deviceCode are the part that
// travels in the interface-settings topic documents.
struct CanSettings {
    oxio::DeviceCode deviceCode = oxio::DeviceCode::UNKNOWN;
    std::string designation;
    unsigned int nodeNumber = 0;
    CanBusRate busRate = CAN_BUS_RATE_50K;

    // Settings of the running system's device code.
    CanSettings();
    // Default node number and designation of `code`, 50 kbit/s.
    explicit CanSettings(oxio::DeviceCode code);
    CanSettings(oxio::DeviceCode code, std::string name, unsigned int node, CanBusRate rate)
        : deviceCode(code), designation(std::move(name)), nodeNumber(node), busRate(rate)
    {
    }

    bool operator==(const CanSettings&) const = default;
};
