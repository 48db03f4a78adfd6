/*
 * Builds the block-transfer frames; each builder puts the command into byte 0 and leaves reading
 * the frames to the inline helpers.
 */
#include "liboxcan/stack/sdo_block_frame.h"

#include "liboxcan/stack/sdo_frame.h"

namespace SdoBlockFrame {

can_msg downloadInitiate(uint32_t canId, uint32_t multiplexer, uint32_t size)
{
    return SdoFrame::build(canId, 0xC6, multiplexer, size);
}

can_msg uploadInitiate(uint32_t canId, uint32_t multiplexer, uint8_t blockSize)
{
    // Byte 5, the switch threshold, stays 0: the client never asks for a segmented answer.
    return SdoFrame::build(canId, 0xA4, multiplexer, blockSize);
}

can_msg uploadStart(uint32_t canId)
{
    return SdoFrame::build(canId, 0xA3, 0, 0);
}

can_msg downloadInitiateResponse(uint32_t canId, uint32_t multiplexer, uint8_t blockSize)
{
    return SdoFrame::build(canId, 0xA4, multiplexer, blockSize);
}

can_msg uploadInitiateResponse(uint32_t canId, uint32_t multiplexer, uint32_t size)
{
    return SdoFrame::build(canId, 0xC6, multiplexer, size);
}

can_msg confirm(uint32_t canId, uint8_t ackseq, uint8_t blockSize)
{
    can_msg msg(SdoFrame::LENGTH, canId, 0xA2, 0);
    msg.setByte(1, ackseq);
    msg.setByte(2, blockSize);
    return msg;
}

can_msg endResponse(uint32_t canId)
{
    return can_msg(SdoFrame::LENGTH, canId, 0xA1, 0);
}

can_msg end(uint32_t canId, unsigned int unused, uint16_t crc)
{
    // Bits 4 to 2 hold the unused count, so 3 unused bytes give 0xC1 + 12 = 0xCD, which endUnused
    // reads back as 3; the CRC follows low byte first, 0x1234 as 0x34, 0x12.
    can_msg msg(SdoFrame::LENGTH, canId, static_cast<uint8_t>(0xC1 + (unused & 0x07) * 4), 0);
    msg.setByte(1, static_cast<uint8_t>(crc & 0xFF));
    msg.setByte(2, static_cast<uint8_t>(crc >> 8));
    return msg;
}

Segment segment(uint32_t canId, unsigned int sequence, const unsigned char* data, unsigned int size,
    unsigned int index)
{
    Segment result;
    unsigned long start = static_cast<unsigned long>(index) * SEGMENT_BYTES;
    unsigned int count = 0;
    // Only bytes inside the data are copied: with 10 bytes, index 0 takes 7 and index 1 takes 3,
    // leaving 4 unused; an empty transfer copies none and reports 7.
    if (start < size) {
        unsigned long remaining = size - start;
        count = remaining < SEGMENT_BYTES ? static_cast<unsigned int>(remaining) : SEGMENT_BYTES;
    }
    // A segment is last when it reaches or passes the end, so with 14 bytes index 1 is last with 0
    // unused.
    result.last = start + SEGMENT_BYTES >= size;
    result.unused = SEGMENT_BYTES - count;
    // Only the low 7 bits of the sequence go into the command, because bit 7 is the last-segment
    // flag.
    uint8_t command = static_cast<uint8_t>(sequence & SEQUENCE_MASK);
    if (result.last) {
        command |= LAST_SEGMENT;
    }
    result.msg = can_msg(SdoFrame::LENGTH, canId, command, 0);
    for (unsigned int i = 0; i < count; ++i) {
        result.msg.setByte(1 + i, data[start + i]);
    }
    if (!result.last) {
        result.unused = 0;
    }
    return result;
}

} // namespace SdoBlockFrame
