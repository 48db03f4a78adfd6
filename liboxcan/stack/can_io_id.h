#pragma once

#include <cstdint>

// Identifies one of the gateway's process-data inputs in reports: analog or digital and
// the channel number (1 to 64).
struct CanInputId {
    uint8_t digital = 0; // 0 analog, 1 digital
    uint8_t numb = 0;

    bool isDigital() const { return digital != 0; }
    bool operator==(const CanInputId&) const = default;
};

// The same for the gateway's process-data outputs.
struct CanOutputId {
    uint8_t digital = 0; // 0 analog, 1 digital
    uint8_t numb = 0;

    bool isDigital() const { return digital != 0; }
    bool operator==(const CanOutputId&) const = default;
};
