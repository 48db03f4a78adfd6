#pragma once

#include "liboxio/device/device_code.h"

#include <cstdint>
#include <optional>

// Outcome of loading a .dat file, as answered to the requester.
enum class DatFileLoadStatus : uint32_t {
    OK = 0,
    INVALID_FILE = 1,
    INVALID_DATA = 2,
    INVALID_DEVICE = 3,
    INVALID_VERSION = 4,
    ALREADY_IN_PROGRESS = 5,
    ERROR = 6,
};

// Answer of a service to a configuration change.
enum class ConfigSetRespStatus : uint32_t {
    OK = 0,
    INVALID_DATA = 1,
    ERROR = 2,
};

// What a .dat file says about itself, read from its "oxvalde_dat_file" object.
struct DatFileHeader {
    oxio::DeviceCode deviceCode = oxio::DeviceCode::UNKNOWN;
    int versionMajor = 0;
    int versionMinor = 0;
    std::optional<int> canNode;

    bool operator==(const DatFileHeader& other) const = default;
};
