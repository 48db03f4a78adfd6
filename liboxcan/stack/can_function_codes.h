#pragma once

#include <array>
#include <cstdint>

namespace oxcan {

// Function codes (identifier with the node number cleared) of the SDO, MPDO and PDO
// services. Their services name them from here, and so does the interface's dispatch
// table; the heartbeat and time services declare theirs in their own classes.
inline constexpr uint32_t FC_MPDO = 0x400;
// SDO responses to this node's requests.
inline constexpr uint32_t FC_SDO_RESPONSE = 0x580;
inline constexpr uint32_t FC_SDO_RESPONSE_ALT = 0x5C0;
// SDO requests to this node.
inline constexpr uint32_t FC_SDO_REQUEST = 0x640;
// Process data.
inline constexpr std::array<uint32_t, 11> FC_PDO = {
    0x180, 0x1C0, 0x200, 0x240, 0x280, 0x2C0, 0x300, 0x340, 0x380, 0x3C0, 0x480};

} // namespace oxcan
