/*
 * Runs the client side of a block upload as a state machine: sendInitialMessage sends the
 * initiate, handleMessage routes each incoming frame by the current state, and timeTick counts the
 * response time-out down. Segments land at offsets taken from the confirmed segment count plus
 * their sequence number. A window records which sequence numbers of the open block have arrived,
 * and each confirmation advances the confirmed count by the run without a gap. A fixed buffer may
 * only cut off the padding of the last segment; a dynamic one grows as needed.
 */
#include "liboxcan/stack/sdo_block_upload_client.h"

#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_frame.h"

#include <algorithm>

SdoBlockUploadClient::SdoBlockUploadClient(IServiceAccess& access, unsigned char* buffer, unsigned int size,
    unsigned long canId, unsigned int multiplexer, bool reconnectOnTimeout)
    : SdoClient(access, buffer, size, canId, multiplexer, reconnectOnTimeout)
{
}

SdoTransferState SdoBlockUploadClient::sendInitialMessage()
{
    // A transfer needs a node id and a multiplexer; a fixed buffer must also exist and have room.
    if (m_canId == 0 || m_multiplexer == 0 || (!m_dynamic && (m_buffer == nullptr || m_size == 0))) {
        return SDO_REQUEST_INVALID;
    }
    m_total = 0;
    m_announced = 0;
    m_window.clear();
    m_lastSequence = 0;
    m_completed = 0;
    m_byteCount = 0;
    m_retryUsed = false;
    m_timeout = INITIATE_TIMEOUT;
    sendInit();
    m_state = State::AwaitInitiateResponse;
    return SDO_IN_PROGRESS;
}

void SdoBlockUploadClient::sendInit()
{
    send(SdoBlockFrame::uploadInitiate(static_cast<uint32_t>(m_canId), m_multiplexer,
        static_cast<uint8_t>(m_blockSize)));
}

SdoTransferState SdoBlockUploadClient::handleMessage(can_msg* msg)
{
    switch (m_state) {
    case State::AwaitInitiateResponse:
        return handleRecvInitResponse(*msg);
    case State::BlockOpen:
        return handleRecvBlockSegment(*msg);
    case State::AwaitEnd:
        return handleRecvBlockEnd(*msg);
    case State::Idle:
        break;
    }
    return SDO_WRONG_MESSAGE;
}

SdoTransferState SdoBlockUploadClient::handleRecvInitResponse(const can_msg& msg)
{
    // The answer must carry specifier 6 with bit 0 clear; an end frame here, or any other frame,
    // aborts the transfer.
    if (SdoFrame::specifier(msg) != SdoFrame::BLOCK_DOWNLOAD || SdoBlockFrame::isEnd(msg)) {
        return refuseFrame(SDO_WRONG_MESSAGE);
    }
    if (SdoFrame::multiplexer(msg) != m_multiplexer) {
        return refuseFrame(SDO_MULTIPLEXER_MISMATCH);
    }
    // Bit 1 says whether bytes 4 to 7 hold the size; without it the size stays 0 and the buffer
    // grows as segments come in.
    bool sizeIndicated = (msg.byte(0) & 0x02) != 0;
    m_total = sizeIndicated ? SdoFrame::data(msg) : 0;
    // Rounded up to whole segments, because each segment is written in full: 10 bytes give 14.
    unsigned long rounded = (static_cast<unsigned long>(m_total) + SdoBlockFrame::SEGMENT_BYTES - 1)
        / SdoBlockFrame::SEGMENT_BYTES * SdoBlockFrame::SEGMENT_BYTES;
    if (rounded >= MAX_DYNAMIC_SIZE) {
        return refuseMemory();
    }
    m_announced = static_cast<unsigned int>(rounded);
    if (m_dynamic) {
        // A dynamic buffer takes the padding of the last segment as well; without a size
        // it starts at the default size and grows.
        if ((m_buffer == nullptr || m_announced > m_size) && !allocateMemory(m_announced)) {
            return refuseMemory();
        }
    } else if (m_total > m_size) {
        // A fixed buffer need only hold the data; the padding is not stored.
        return refuseMemory();
    }
    openBlock();
    sendInitStart();
    return SDO_IN_PROGRESS;
}

void SdoBlockUploadClient::openBlock()
{
    m_window.clear();
    m_lastSequence = 0;
    m_timeout = RESPONSE_TIMEOUT;
    m_state = State::BlockOpen;
}

void SdoBlockUploadClient::sendInitStart()
{
    send(SdoBlockFrame::uploadStart(static_cast<uint32_t>(m_canId)));
}

SdoTransferState SdoBlockUploadClient::handleRecvBlockSegment(const can_msg& msg)
{
    m_timeout = RESPONSE_TIMEOUT;
    unsigned int sequence = SdoBlockFrame::sequence(msg);
    // Sequence 0 would address the segment before the block.
    if (sequence == 0 || sequence > m_blockSize) {
        sendAbortTransfer(SDO_ABORT_BLOCK_SEQUENCE, m_multiplexer);
        return SDO_SEQUENCE_ERROR;
    }
    bool last = SdoBlockFrame::isLastSegment(msg);
    // Segments are placed by their position in the whole transfer: with 64 segments confirmed,
    // sequence 3 starts at (64 + 2) × 7 = 462 and ends at 469.
    unsigned long offset = (static_cast<unsigned long>(m_completed) + sequence - 1) * SdoBlockFrame::SEGMENT_BYTES;
    unsigned long end = offset + SdoBlockFrame::SEGMENT_BYTES;
    if (!reserve(end)) {
        // A fixed buffer takes the last segment without its padding; the end frame tells
        // whether data was cut off.
        if (m_dynamic || offset >= m_size || !last) {
            return refuseMemory();
        }
    }
    // When reserve succeeded, all 7 bytes fit; otherwise this cuts the last segment at the
    // buffer's end.
    unsigned long count = std::min<unsigned long>(SdoBlockFrame::SEGMENT_BYTES, m_size - offset);
    for (unsigned long i = 0; i < count; ++i) {
        m_buffer[offset + i] = msg.byte(static_cast<unsigned int>(1 + i));
    }
    m_window.mark(sequence);
    if (last) {
        m_lastSequence = sequence;
    }
    // Once the last segment has been seen, the block is confirmed as soon as every sequence up to
    // it is present; before that, only a full block starts a confirmation.
    if (m_lastSequence != 0) {
        if (m_window.complete(m_lastSequence)) {
            confirmBlock(m_lastSequence);
        }
    } else if (m_window.complete(m_blockSize)) {
        confirmBlock(0);
    }
    return SDO_IN_PROGRESS;
}

void SdoBlockUploadClient::confirmBlock(unsigned int last)
{
    m_timeout = RESPONSE_TIMEOUT;
    // The confirmed count is the run without a gap from sequence 1: with 1 to 5 and 7 present,
    // ackseq is 5, and the server resends from the sixth segment as sequence 1 of the next block.
    unsigned int ackseq = m_window.ackseq(last != 0 ? last : m_blockSize);
    if (ackseq != 0) {
        m_retryUsed = false;
    }
    sendBlockConfirm(ackseq);
    m_completed += ackseq;
    // Only a confirmation that reaches the last segment ends the data phase; a shorter one reopens
    // the block. Any progress also rearms the single retry of timeTick.
    if (last != 0 && ackseq == last) {
        m_state = State::AwaitEnd;
    } else {
        openBlock();
    }
    unsigned long bytes = static_cast<unsigned long>(m_completed) * SdoBlockFrame::SEGMENT_BYTES;
    // Whole segments overshoot the data: 2 segments are 14 bytes, reported as 10 when 10 were
    // announced.
    m_byteCount = static_cast<unsigned int>(m_total != 0 ? std::min<unsigned long>(bytes, m_total) : bytes);
    reportProgress(m_byteCount, m_total);
}

void SdoBlockUploadClient::sendBlockConfirm(unsigned long ackseq)
{
    send(SdoBlockFrame::confirm(static_cast<uint32_t>(m_canId), static_cast<uint8_t>(ackseq),
        static_cast<uint8_t>(m_blockSize)));
}

SdoTransferState SdoBlockUploadClient::handleRecvBlockEnd(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::BLOCK_DOWNLOAD || !SdoBlockFrame::isEnd(msg)) {
        return refuseFrame(SDO_WRONG_MESSAGE);
    }
    // The data length is the confirmed segments less the end frame's unused bytes: 2 segments and
    // 4 unused give 10 bytes.
    unsigned long received = static_cast<unsigned long>(m_completed) * SdoBlockFrame::SEGMENT_BYTES;
    unsigned int unused = SdoBlockFrame::endUnused(msg);
    if (unused > received || received - unused > m_size) {
        // More data than the buffer took: the end of it has been cut off.
        return refuseMemory();
    }
    m_byteCount = static_cast<unsigned int>(received - unused);
    // The end response goes out before the CRC check, so the server finishes even when this side
    // reports SDO_CRC_ERROR.
    sendBlockEndResponse();
    if (oxcan::sdoCrc16(m_buffer, m_byteCount) != SdoBlockFrame::endCrc(msg)) {
        return SDO_CRC_ERROR;
    }
    return SDO_FINISHED;
}

void SdoBlockUploadClient::sendBlockEndResponse()
{
    send(SdoBlockFrame::endResponse(static_cast<uint32_t>(m_canId)));
}

SdoTransferState SdoBlockUploadClient::timeTick()
{
    if (m_state == State::Idle) {
        return SDO_IN_PROGRESS;
    }
    // The counter drops once per call, and the checks act on the value after the drop, so a
    // counter of 1 runs out on the next tick.
    if (m_timeout > 0) {
        --m_timeout;
    }
    if (m_timeout != 0) {
        return SDO_IN_PROGRESS;
    }
    // A stalled block is confirmed once with what has arrived; confirmBlock restarts the counter.
    if (m_state == State::BlockOpen && !m_retryUsed) {
        m_retryUsed = true;
        confirmBlock(m_lastSequence);
        return SDO_IN_PROGRESS;
    }
    return SDO_TIMEOUT;
}

bool SdoBlockUploadClient::reserve(unsigned long needed)
{
    if (m_buffer != nullptr && needed <= m_size) {
        return true;
    }
    if (!m_dynamic) {
        return false;
    }
    // Doubles whenever full; the first time to the default size.
    unsigned long target = m_size == 0 ? DEFAULT_DYNAMIC_SIZE : m_size;
    // The capacity doubles until it covers the need: from 256 bytes, a need of 600 gives 512 and
    // then 1024.
    while (target < needed) {
        target *= 2;
    }
    // Growth is capped just below MAX_DYNAMIC_SIZE; a need above that cap fails instead of
    // allocating.
    if (target >= MAX_DYNAMIC_SIZE) {
        target = MAX_DYNAMIC_SIZE - 1;
        if (target < needed) {
            return false;
        }
    }
    return allocateMemory(static_cast<unsigned int>(target));
}

SdoTransferState SdoBlockUploadClient::refuseMemory()
{
    sendAbortTransfer(SDO_ABORT_OUT_OF_MEMORY, m_multiplexer);
    // Both cases send the same abort; only the returned state tells a full fixed buffer from a
    // failed allocation.
    return m_dynamic ? SDO_NO_MEMORY : SDO_BUFFER_TOO_SMALL;
}

SdoTransferState SdoBlockUploadClient::refuseFrame(SdoTransferState state)
{
    sendAbortTransfer(SDO_ABORT_GENERAL, m_multiplexer);
    return state;
}
