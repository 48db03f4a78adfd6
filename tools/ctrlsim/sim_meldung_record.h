#pragma once

#include <cstdint>
#include <vector>

// A controller message as a controller writes it into object 0x57E2/1 of the gateway:
// the marker byte 99, then the 88-byte record (little-endian): key (node << 24 | the
// message's object address on the node), status flags (0 = gone), type, 2 bytes, LED
// code, 1 byte, minutes of the day (16 bit), date (year << 16 | month << 8 | day), then
// 72 bytes carried unchanged.
struct SimMeldung {
    static constexpr uint16_t INDEX = 0x57E2;
    static constexpr uint8_t SUBINDEX = 1;
    static constexpr uint8_t MARKER = 99;

    uint8_t node = 0;
    uint32_t address = 0; // index | subindex << 16 of the message on the node
    uint8_t status = 1;
    uint8_t type = 0;
    uint8_t led = 0;
    uint16_t minutes = 0;
    uint16_t year = 2025;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t fill = 0; // value of the bytes carried unchanged

    std::vector<uint8_t> record() const;
};
