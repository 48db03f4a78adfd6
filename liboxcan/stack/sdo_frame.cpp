/*
 * Builds frames by packing the command (low byte) and the multiplexer into one 32-bit word and the
 * data, size or abort code into another, in a can_msg of length 8; the parse functions decode the
 * n, c, e and s fields of byte 0.
 */
#include "liboxcan/stack/sdo_frame.h"

namespace SdoFrame {

can_msg build(uint32_t canId, uint8_t command, uint32_t multiplexer, uint32_t data)
{
    // Example: multiplexer 0x012345 and command 0x40 give 0x01234540.
    return can_msg(LENGTH, canId, command | ((multiplexer & 0xFFFFFFu) << 8), data);
}

can_msg abort(uint32_t canId, uint32_t multiplexer, uint32_t code)
{
    return build(canId, ABORT_COMMAND, multiplexer, code);
}

can_msg initiateDownload(uint32_t canId, uint32_t multiplexer, uint32_t size)
{
    return build(canId, 0x21, multiplexer, size);
}

can_msg initiateUpload(uint32_t canId, uint32_t multiplexer)
{
    return build(canId, 0x40, multiplexer, 0);
}

can_msg uploadSegmentRequest(uint32_t canId, bool toggle)
{
    return build(canId, toggle ? 0x70 : 0x60, 0, 0);
}

can_msg initiateDownloadResponse(uint32_t canId, uint32_t multiplexer)
{
    return build(canId, 0x60, multiplexer, 0);
}

can_msg downloadSegmentResponse(uint32_t canId, bool toggle)
{
    return build(canId, toggle ? 0x30 : 0x20, 0, 0);
}

can_msg initiateUploadResponse(uint32_t canId, uint32_t multiplexer, uint32_t size)
{
    return build(canId, 0x41, multiplexer, size);
}

can_msg expeditedUploadResponse(uint32_t canId, uint32_t multiplexer, const uint8_t* bytes, unsigned int count)
{
    if (count > EXPEDITED_BYTES) {
        count = EXPEDITED_BYTES;
    }
    // Example: count 2 gives 0x43 + 2 × 4 = 0x4B, setting n = 2 in bits 3 to 2 beside the e and s
    // bits; counts above 4 are sent as 4.
    can_msg msg = build(canId, static_cast<uint8_t>(0x43 + (EXPEDITED_BYTES - count) * 4), multiplexer, 0);
    for (unsigned int i = 0; i < count; ++i) {
        msg.setByte(4 + i, bytes[i]);
    }
    return msg;
}

can_msg segment(uint32_t canId, bool toggle, const uint8_t* bytes, unsigned int count, bool last)
{
    if (count > SEGMENT_BYTES) {
        count = SEGMENT_BYTES;
    }
    uint8_t command = toggle ? 0x10 : 0x00;
    if (last) {
        // Example: a last segment of 5 bytes with toggle set gives 0x10 + 2 × 2 + 1 = 0x15; a
        // segment not marked last carries n = 0, which parseSegment reads as 7 bytes.
        command = static_cast<uint8_t>(command + (SEGMENT_BYTES - count) * 2 + 1);
    }
    can_msg msg(LENGTH, canId, command, 0);
    for (unsigned int i = 0; i < count; ++i) {
        msg.setByte(1 + i, bytes[i]);
    }
    return msg;
}

Segment parseSegment(const can_msg& msg)
{
    uint8_t command = msg.byte(0);
    Segment result;
    result.toggle = (command & 0x10) != 0;
    result.count = SEGMENT_BYTES - ((command >> 1) & 0x07);
    result.last = (command & 0x01) != 0;
    return result;
}

Initiate parseInitiate(const can_msg& msg)
{
    uint8_t command = msg.byte(0);
    Initiate result;
    result.expedited = (command & 0x02) != 0;
    result.sizeIndicated = (command & 0x01) != 0;
    // Without the s bit no unused count is given, so all 4 bytes count.
    result.expeditedCount = result.sizeIndicated ? EXPEDITED_BYTES - ((command >> 2) & 0x03) : EXPEDITED_BYTES;
    result.multiplexer = multiplexer(msg);
    result.data = data(msg);
    return result;
}

} // namespace SdoFrame
