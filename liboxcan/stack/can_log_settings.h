#pragma once

#include <cstdint>

// Logging switches of a CAN service. Low byte: flags (LOG_FRAME, LOG_DECODED); high byte,
// when non-zero: the SDO channels write their event texts.
using CanLogSettings = uint16_t;

namespace oxcan {

inline constexpr CanLogSettings LOG_FRAME = 0x01;   // every handled frame in its text form
inline constexpr CanLogSettings LOG_DECODED = 0x02; // the service's description of the frame

// A function code addressing one service of the dispatch table, or ID_MAPPING_ALL.
using IdMapping = int32_t;
inline constexpr IdMapping ID_MAPPING_ALL = -1;

} // namespace oxcan
