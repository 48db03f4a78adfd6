/*
 * Runs one block download as a state machine that SdoClient drives. sendInitialMessage fixes the
 * CRC and the counters and sends the initiate frame. handleMessage passes each answer to the
 * handler for its subcommand, and each handler first checks that the current state expects it.
 * timeTick counts m_timeout down once per call: while segments are going out, reaching zero sends
 * the next one, and in any waiting state it means SDO_TIMEOUT. Each confirmation adds to
 * m_confirmed, which decides whether another block starts or the end frame goes out.
 */
#include "liboxcan/stack/sdo_block_download_client.h"

#include "liboxcan/stack/sdo_block_frame.h"
#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_frame.h"

#include <algorithm>

SdoBlockDownloadClient::SdoBlockDownloadClient(IServiceAccess& access, unsigned char* buffer, unsigned int size,
    unsigned long canId, unsigned int multiplexer, bool reconnectOnTimeout)
    : SdoClient(access, buffer, size, canId, multiplexer, reconnectOnTimeout)
{
    m_dynamic = false; // the data to write always belongs to the caller
    // A null buffer counts as empty, so neither the CRC nor any segment reads from it.
    m_size = buffer == nullptr ? 0 : size;
    m_crc = oxcan::sdoCrc16(m_buffer, m_size);
}

SdoTransferState SdoBlockDownloadClient::sendInitialMessage()
{
    // Computed again at every start, so a restart covers buffer contents changed since
    // construction.
    m_crc = oxcan::sdoCrc16(m_buffer, m_size);
    // Used only until the server's initiate response names its own block size.
    m_blockSize = SdoBlockFrame::BLOCK_SIZE;
    m_sequence = 0;
    m_confirmed = 0;
    m_unused = 0;
    m_byteCount = 0;
    m_timeout = RESPONSE_TIMEOUT;
    sendInit();
    m_state = State::AwaitInitiateResponse;
    return SDO_IN_PROGRESS;
}

void SdoBlockDownloadClient::sendInit()
{
    send(SdoBlockFrame::downloadInitiate(static_cast<uint32_t>(m_canId), m_multiplexer, m_size));
}

SdoTransferState SdoBlockDownloadClient::handleMessage(can_msg* msg)
{
    // A frame with any other specifier ends the transfer with a general abort.
    if (SdoFrame::specifier(*msg) != SdoFrame::BLOCK_UPLOAD) {
        return refuseFrame(SDO_WRONG_MESSAGE);
    }
    switch (SdoBlockFrame::subcommand(*msg)) {
    case SdoBlockFrame::SUB_INITIATE:
        return handleRecvInitResponse(*msg);
    case SdoBlockFrame::SUB_CONFIRM:
        return handleRecvConfirmBlock(*msg);
    case SdoBlockFrame::SUB_END:
        return handleRecvBlockEndResponse(*msg);
    default:
        return refuseFrame(SDO_WRONG_MESSAGE);
    }
}

SdoTransferState SdoBlockDownloadClient::handleRecvInitResponse(const can_msg& msg)
{
    if (m_state != State::AwaitInitiateResponse) {
        return refuseFrame(SDO_WRONG_MESSAGE);
    }
    // An answer for a different object ends the transfer instead of sending data to it.
    if (SdoFrame::multiplexer(msg) != m_multiplexer) {
        return refuseFrame(SDO_MULTIPLEXER_MISMATCH);
    }
    // The server's offered block size travels in the data field of its response.
    m_blockSize = SdoBlockFrame::normalizeBlockSize(SdoFrame::data(msg));
    m_sequence = 0;
    m_confirmed = 0;
    startBlock();
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoBlockDownloadClient::handleRecvConfirmBlock(const can_msg& msg)
{
    // A confirmation may also come while a block is still going out: the server asks for
    // the segments after a gap once it has heard nothing for a while.
    if (m_state != State::SendingSegments && m_state != State::AwaitConfirmation) {
        return refuseFrame(SDO_WRONG_MESSAGE);
    }
    // Example: after five segments of a block, an ackseq of 7 aborts, while an ackseq of 3 means
    // segments 4 and 5 go out again.
    unsigned int ackseq = SdoBlockFrame::ackseq(msg);
    if (ackseq > m_sequence) {
        // Confirms segments never sent: going on would leave a hole in the object's data.
        sendAbortTransfer(SDO_ABORT_BLOCK_SEQUENCE, m_multiplexer);
        return SDO_SEQUENCE_ERROR;
    }
    // Segments are counted from the start of the data, so the next block resumes right after the
    // confirmed ones.
    m_confirmed += ackseq;
    // The block size for the next block comes from byte 2 of the confirmation.
    m_blockSize = SdoBlockFrame::normalizeBlockSize(msg.byte(2));
    m_sequence = 0;
    updatePercentUserCallback();
    if (m_confirmed < SdoBlockFrame::segmentCount(m_size)) {
        startBlock();
        return SDO_IN_PROGRESS;
    }
    sendBlockEnd(m_crc);
    // The longer wait covers the server checking the CRC and writing the object.
    m_timeout = END_RESPONSE_TIMEOUT;
    m_state = State::AwaitEndResponse;
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoBlockDownloadClient::handleRecvBlockEndResponse(const can_msg& /*msg*/)
{
    if (m_state != State::AwaitEndResponse) {
        return refuseFrame(SDO_WRONG_MESSAGE);
    }
    // The full size is reported only once the server has answered the end frame.
    m_byteCount = m_size;
    return SDO_FINISHED;
}

void SdoBlockDownloadClient::startBlock()
{
    // The bus rate may have been changed since the last block.
    m_pace = getCanTimeout(m_access.getCanSettings().busRate);
    m_timeout = 1; // the first segment of a block goes out at the next tick
    m_state = State::SendingSegments;
}

SdoTransferState SdoBlockDownloadClient::timeTick()
{
    if (m_state == State::Idle) {
        return SDO_IN_PROGRESS;
    }
    // Counts ticks: with m_pace 2 a segment goes out every second tick, and in a waiting state a
    // run to zero means the server has not answered.
    if (m_timeout > 0) {
        --m_timeout;
    }
    if (m_timeout != 0) {
        return SDO_IN_PROGRESS;
    }
    if (m_state == State::SendingSegments) {
        sendDownloadSegment();
        return SDO_IN_PROGRESS;
    }
    return SDO_TIMEOUT;
}

void SdoBlockDownloadClient::sendDownloadSegment()
{
    // Sequence numbers run from 1 within each block, so the zero-based segment index is
    // m_confirmed + m_sequence - 1 (for example 127 confirmed and sequence 1 gives segment 127).
    ++m_sequence;
    SdoBlockFrame::Segment segment = SdoBlockFrame::segment(
        static_cast<uint32_t>(m_canId), m_sequence, m_buffer, m_size, m_confirmed + m_sequence - 1);
    send(segment.msg);
    // The end frame needs this count, which only the final data segment provides.
    if (segment.last) {
        m_unused = segment.unused;
    }
    // A block stops early at the final data segment, and the server then confirms a short block.
    if (segment.last || m_sequence >= m_blockSize) {
        m_timeout = RESPONSE_TIMEOUT;
        m_state = State::AwaitConfirmation;
        return;
    }
    m_timeout = m_pace;
}

void SdoBlockDownloadClient::sendBlockEnd(unsigned short crc)
{
    send(SdoBlockFrame::end(static_cast<uint32_t>(m_canId), m_unused, crc));
}

unsigned char SdoBlockDownloadClient::getBlockNextByte(unsigned long position) const
{
    return position < m_size ? m_buffer[position] : 0;
}

void SdoBlockDownloadClient::updatePercentUserCallback()
{
    // Progress counts confirmed segments of 7 bytes, capped at the size: 3 confirmed segments of
    // 20 bytes give 21, reported as 20.
    unsigned long confirmedBytes = static_cast<unsigned long>(m_confirmed) * SdoBlockFrame::SEGMENT_BYTES;
    m_byteCount = static_cast<unsigned int>(std::min<unsigned long>(confirmedBytes, m_size));
    reportProgress(m_byteCount, m_size);
}

SdoTransferState SdoBlockDownloadClient::refuseFrame(SdoTransferState state)
{
    // The abort is always general, whatever state the caller returns.
    sendAbortTransfer(SDO_ABORT_GENERAL, m_multiplexer);
    return state;
}
