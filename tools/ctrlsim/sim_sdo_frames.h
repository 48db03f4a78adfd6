#pragma once

#include "liboxcan/stack/can_msg.h"

#include <cstddef>
#include <cstdint>

// SDO and SDO-connection frames as the controllers exchange them, built and read without
// any state. Every SDO frame has length 8: byte 0 the command, bytes 1-2 the index, byte 3
// the subindex, bytes 4-7 data, size or abort code (little-endian).
namespace SimSdoFrame {

// Client node c sends its requests on 0x640 + c and hears the answers on 0x5C0 + c,
// whichever server it is connected to.
constexpr uint32_t requestId(uint8_t clientNode) { return 0x640u + clientNode; }
constexpr uint32_t responseId(uint8_t clientNode) { return 0x5C0u + clientNode; }
// Connection requests and responses travel on 0x400 + sender.
constexpr uint32_t connectionId(uint8_t senderNode) { return 0x400u + senderNode; }

constexpr uint16_t CONNECT_INDEX = 0x1F00;
constexpr uint16_t RELEASE_INDEX = 0x1F01;
constexpr uint16_t CONNECTION_RESPONSE_INDEX = 0x1280;

// Abort codes.
constexpr uint32_t ABORT_TOGGLE = 0x05030000;
constexpr uint32_t ABORT_TIMEOUT = 0x05040000;
constexpr uint32_t ABORT_COMMAND = 0x05040001;
constexpr uint32_t ABORT_NO_MEMORY = 0x05040005;
constexpr uint32_t ABORT_READ_ONLY = 0x06010002;
constexpr uint32_t ABORT_NO_OBJECT = 0x06020000;
constexpr uint32_t ABORT_GENERAL = 0x08000000;

// CRC-16 carried after the data of every download: reflected polynomial 0xA001, initial 0,
// no final inversion; sent low byte first.
uint16_t crc16(const uint8_t* data, size_t length);

can_msg make(uint32_t id, uint8_t command, uint16_t index, uint8_t subindex, uint32_t data);
can_msg abort(uint32_t id, uint16_t index, uint8_t subindex, uint32_t code);

inline uint8_t command(const can_msg& msg) { return msg.byte(0); }
// Bits 7-5 of the command.
inline uint8_t specifier(const can_msg& msg) { return msg.byte(0) >> 5; }
inline bool toggle(const can_msg& msg) { return (msg.byte(0) & 0x10) != 0; }
inline uint16_t index(const can_msg& msg) { return static_cast<uint16_t>(msg.byte(1) | (msg.byte(2) << 8)); }
inline uint8_t subindex(const can_msg& msg) { return msg.byte(3); }
inline uint32_t data(const can_msg& msg) { return msg.data_b; }
// Specifier 4 with the five low bits clear.
inline bool isAbort(const can_msg& msg) { return msg.byte(0) == 0x80; }

// The multiplexed connection frames: byte 0 = 0x80 + destination node.
can_msg connectRequest(uint8_t clientNode, uint8_t serverNode);
can_msg releaseRequest(uint8_t clientNode, uint8_t serverNode);
can_msg connectResponse(uint8_t serverNode, uint8_t clientNode);
can_msg releaseResponse(uint8_t serverNode, uint8_t clientNode);

} // namespace SimSdoFrame
