#pragma once

#include "liboxcan/stack/can_function_codes.h"
#include "liboxcan/stack/can_msg.h"

#include <cstdint>

// The frames of the SDO connection handshake, in the multiplexed destination-address form:
// byte 0 = 0x80 + destination node, bytes 1 and 2 an index (little-endian), byte 3 a
// subindex, bytes 4 to 7 a 32-bit value (little-endian). Without state.
namespace MpdoConnectionFrame {

inline constexpr uint32_t FUNCTION_CODE = oxcan::FC_MPDO;
inline constexpr uint16_t INDEX_CONNECT = 0x1F00;
inline constexpr uint16_t INDEX_RELEASE = 0x1F01;
inline constexpr uint16_t INDEX_RESPONSE = 0x1280;
inline constexpr uint32_t RELEASED_FLAG = 0x80000000u;
inline constexpr uint32_t SDO_REQUEST_BASE = oxcan::FC_SDO_REQUEST;

// Client c to server s on 0x400 + c: bytes 4 to 7 = s, c, 0x80, 0x12.
can_msg connectRequest(uint8_t client, uint8_t server);
can_msg releaseRequest(uint8_t client, uint8_t server);
// Server s to client c on 0x400 + s: subindex 1, value 0x640 + c (bit 31 set when released).
can_msg connectResponse(uint8_t server, uint8_t client);
can_msg releaseResponse(uint8_t server, uint8_t client);

inline uint16_t index(const can_msg& msg) { return static_cast<uint16_t>(msg.byte(1) | (msg.byte(2) << 8)); }
inline uint32_t value(const can_msg& msg) { return msg.data_b; }

} // namespace MpdoConnectionFrame
