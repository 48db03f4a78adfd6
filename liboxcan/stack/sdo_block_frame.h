#pragma once

#include "liboxcan/stack/can_msg.h"

#include <cstdint>

// Building and reading the frames of SDO block transfers, without state. Byte 0 is the
// command; initiate frames carry the multiplexer in bytes 1 to 3 as every SDO frame does.
//
//   block download initiate (client)           0xC6  m, bytes 4-7 = data size
//   block download initiate response (server)  0xA4  m, byte 4 = block size
//   block upload initiate (client)             0xA4  m, byte 4 = block size, byte 5 = switch threshold
//   block upload initiate response (server)    0xC6  m, bytes 4-7 = data size
//   block upload start (client)                0xA3
//   block confirmation (receiver)              0xA2  byte 1 = ackseq, byte 2 = next block size
//   block end (sender)                         0xC1 + n × 4, bytes 1-2 = CRC-16 low byte first
//   block end response (receiver)              0xA1
//   block segment (sender)                     sequence 1 to 127, + 0x80 on the last segment
//                                              of the data; bytes 1-7 = data
//
// A segment has no command specifier of its own: while a block is open, the receiver takes
// every frame but an abort as one.
namespace SdoBlockFrame {

// Segments a receiver offers per block, and the most it accepts.
inline constexpr unsigned int BLOCK_SIZE = 64;
inline constexpr unsigned int SEGMENT_BYTES = 7;
inline constexpr uint8_t LAST_SEGMENT = 0x80;
inline constexpr uint8_t SEQUENCE_MASK = 0x7F;

// Subcommands (bits 1 to 0) of the frames with specifier 5.
inline constexpr uint8_t SUB_INITIATE = 0;
inline constexpr uint8_t SUB_END = 1;
inline constexpr uint8_t SUB_CONFIRM = 2;
inline constexpr uint8_t SUB_START = 3;

inline uint8_t subcommand(const can_msg& msg) { return msg.byte(0) & 0x03; }
// Specifier 6 frames: bit 0 clear = initiate, set = end.
inline bool isEnd(const can_msg& msg) { return (msg.byte(0) & 0x01) != 0; }
// Unused bytes of the last segment, bits 4 to 2 of an end frame.
inline unsigned int endUnused(const can_msg& msg) { return (msg.byte(0) >> 2) & 0x07; }
inline uint16_t endCrc(const can_msg& msg) { return static_cast<uint16_t>(msg.byte(1) | (msg.byte(2) << 8)); }
inline unsigned int sequence(const can_msg& msg) { return msg.byte(0) & SEQUENCE_MASK; }
inline bool isLastSegment(const can_msg& msg) { return (msg.byte(0) & LAST_SEGMENT) != 0; }
inline uint8_t ackseq(const can_msg& msg) { return msg.byte(1); }
// A block size the peer asks for: 0 or more than 64 counts as 64.
inline unsigned int normalizeBlockSize(unsigned int requested)
{
    return requested == 0 || requested > BLOCK_SIZE ? BLOCK_SIZE : requested;
}

// Client frames.
can_msg downloadInitiate(uint32_t canId, uint32_t multiplexer, uint32_t size);        // 0xC6
can_msg uploadInitiate(uint32_t canId, uint32_t multiplexer, uint8_t blockSize);      // 0xA4
can_msg uploadStart(uint32_t canId);                                                  // 0xA3
// Server frames.
can_msg downloadInitiateResponse(uint32_t canId, uint32_t multiplexer, uint8_t blockSize); // 0xA4
can_msg uploadInitiateResponse(uint32_t canId, uint32_t multiplexer, uint32_t size);       // 0xC6
// Either receiver.
can_msg confirm(uint32_t canId, uint8_t ackseq, uint8_t blockSize); // 0xA2
can_msg endResponse(uint32_t canId);                                // 0xA1
// Either sender.
can_msg end(uint32_t canId, unsigned int unused, uint16_t crc);     // 0xC1 + n × 4

// Segment number `index` (0-based, counted over the whole transfer) of `size` bytes of
// `data`, sent with `sequence` (1 to 127): bytes index × 7 to index × 7 + 6, padded with 0.
// The segment that reaches the end of the data gets bit 7; `unused` then says how many of
// its 7 bytes are padding (7 for the single segment of an empty transfer).
struct Segment {
    can_msg msg;
    bool last = false;
    unsigned int unused = 0;
};
Segment segment(uint32_t canId, unsigned int sequence, const unsigned char* data, unsigned int size,
    unsigned int index);

// Segments needed for `size` bytes; an empty transfer still sends one.
inline unsigned int segmentCount(unsigned int size)
{
    return size == 0 ? 1 : (size + SEGMENT_BYTES - 1) / SEGMENT_BYTES;
}

} // namespace SdoBlockFrame
