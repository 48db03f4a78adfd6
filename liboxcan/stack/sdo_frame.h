#pragma once

#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/sdo_transfer_state.h"

#include <cstdint>

// Building and reading the frames of expedited and segmented SDO transfers, without state.
// Every SDO frame has length 8: byte 0 the command (specifier in bits 7 to 5), bytes 1 to 3
// the multiplexer (index little-endian, then subindex; read as a little-endian number it is
// the object address), bytes 4 to 7 data, size or abort code (little-endian).
namespace SdoFrame {

inline constexpr uint8_t LENGTH = 8;
// Data bytes a segment carries at most.
inline constexpr unsigned int SEGMENT_BYTES = 7;
// Data bytes an expedited initiate carries at most.
inline constexpr unsigned int EXPEDITED_BYTES = 4;

// Command specifiers (bits 7 to 5 of byte 0). The same value means different frames in
// the two directions.
inline constexpr uint8_t CLIENT_DOWNLOAD_SEGMENT = 0;
inline constexpr uint8_t CLIENT_INITIATE_DOWNLOAD = 1;
inline constexpr uint8_t CLIENT_INITIATE_UPLOAD = 2;
inline constexpr uint8_t CLIENT_UPLOAD_SEGMENT = 3;
inline constexpr uint8_t SERVER_UPLOAD_SEGMENT = 0;
inline constexpr uint8_t SERVER_DOWNLOAD_SEGMENT = 1;
inline constexpr uint8_t SERVER_INITIATE_UPLOAD = 2;
inline constexpr uint8_t SERVER_INITIATE_DOWNLOAD = 3;
inline constexpr uint8_t ABORT = 4;
inline constexpr uint8_t BLOCK_UPLOAD = 5;   // client: block upload; server: block download
inline constexpr uint8_t BLOCK_DOWNLOAD = 6; // client: block download; server: block upload

inline constexpr uint8_t ABORT_COMMAND = 0x80;

inline uint8_t specifier(const can_msg& msg) { return static_cast<uint8_t>(msg.byte(0) >> 5); }
inline uint32_t multiplexer(const can_msg& msg) { return msg.data_a >> 8; }
inline uint32_t data(const can_msg& msg) { return msg.data_b; }
inline bool toggle(const can_msg& msg) { return (msg.byte(0) & 0x10) != 0; }
// Specifier 4 with the five low command bits clear.
inline bool isAbort(const can_msg& msg) { return msg.byte(0) == ABORT_COMMAND; }

can_msg build(uint32_t canId, uint8_t command, uint32_t multiplexer, uint32_t data);
can_msg abort(uint32_t canId, uint32_t multiplexer, uint32_t code);

// Client frames.
can_msg initiateDownload(uint32_t canId, uint32_t multiplexer, uint32_t size); // 0x21
can_msg initiateUpload(uint32_t canId, uint32_t multiplexer);                  // 0x40
can_msg uploadSegmentRequest(uint32_t canId, bool toggle);                     // 0x60 + t × 0x10

// Server frames.
can_msg initiateDownloadResponse(uint32_t canId, uint32_t multiplexer);        // 0x60
can_msg downloadSegmentResponse(uint32_t canId, bool toggle);                  // 0x20 + t × 0x10
can_msg initiateUploadResponse(uint32_t canId, uint32_t multiplexer, uint32_t size); // 0x41
// 0x43 + (4 − count) × 4; `count` 1 to 4 bytes of `bytes` go to bytes 4 onward.
can_msg expeditedUploadResponse(uint32_t canId, uint32_t multiplexer, const uint8_t* bytes, unsigned int count);

// A download segment (client) or an upload segment (server): byte 0 = t × 0x10, plus
// (7 − count) × 2 + 1 when `last`; `count` (at most 7) bytes of `bytes` in bytes 1 onward.
can_msg segment(uint32_t canId, bool toggle, const uint8_t* bytes, unsigned int count, bool last);

struct Segment {
    bool toggle = false;
    unsigned int count = 0; // data bytes in bytes 1 onward: 7 − unused
    bool last = false;      // the c bit
};
Segment parseSegment(const can_msg& msg);

struct Initiate {
    bool expedited = false;     // the e bit
    bool sizeIndicated = false; // the s bit
    // Expedited: the data bytes among 4 to 7 (4 − unused with s set, else 4).
    unsigned int expeditedCount = 0;
    uint32_t multiplexer = 0;
    uint32_t data = 0; // bytes 4 to 7: size, or the expedited data
};
Initiate parseInitiate(const can_msg& msg);

} // namespace SdoFrame
