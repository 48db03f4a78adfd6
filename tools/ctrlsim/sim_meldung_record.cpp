/*
 * Lays a SimMeldung out as 89 bytes prefilled with fill, so bytes 7-8, 10 and 17-88 carry fill.
 * Node 3 with address 0x012345 gives key bytes 45 23 01 03.
 */
#include "tools/ctrlsim/sim_meldung_record.h"

std::vector<uint8_t> SimMeldung::record() const
{
    std::vector<uint8_t> out(89, fill);
    out[0] = MARKER;
    const uint32_t key = static_cast<uint32_t>(node) << 24 | (address & 0xFFFFFF);
    const uint32_t date = static_cast<uint32_t>(year) << 16 | static_cast<uint32_t>(month) << 8 | day;
    for (int b = 0; b < 4; ++b) {
        out[1 + b] = static_cast<uint8_t>(key >> (8 * b));
        out[13 + b] = static_cast<uint8_t>(date >> (8 * b));
    }
    out[5] = status;
    out[6] = type;
    out[9] = led;
    out[11] = static_cast<uint8_t>(minutes);
    out[12] = static_cast<uint8_t>(minutes >> 8);
    return out;
}
