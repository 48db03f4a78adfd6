/*
 * Runs the server side of a block upload. handleMessage accepts a frame only when its specifier is
 * block upload and its subcommand fits the state, and timeTick sends the segments, one each time
 * the pacing counter runs out. The object is read once into the buffer at the initiate. Each
 * confirmation adds its ackseq to the confirmed count, and the next block starts numbering again
 * at 1 from the first unconfirmed segment. The end frame follows once the confirmed segments cover
 * the data.
 */
#include "liboxcan/stack/sdo_block_upload_server.h"

#include "liboxcan/stack/sdo_block_frame.h"
#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_frame.h"

#include <algorithm>

SdoBlockUploadServer::SdoBlockUploadServer(IServiceAccess& access, unsigned char* buffer, unsigned int size,
    unsigned long canId, unsigned int multiplexer)
    : SdoServer(access, buffer, buffer == nullptr ? 0 : size, canId, multiplexer)
{
}

SdoTransferState SdoBlockUploadServer::handleMessage(can_msg* msg)
{
    bool blockFrame = SdoFrame::specifier(*msg) == SdoFrame::BLOCK_UPLOAD;
    uint8_t subcommand = SdoBlockFrame::subcommand(*msg);
    switch (m_state) {
    case State::AwaitInitiate:
        if (blockFrame && subcommand == SdoBlockFrame::SUB_INITIATE) {
            return handleRecvInit(*msg);
        }
        break;
    case State::AwaitStart:
        if (blockFrame && subcommand == SdoBlockFrame::SUB_START) {
            return handleRecvInitStart(*msg);
        }
        break;
    // A confirmation is also taken while segments are still going out, which cuts the block short
    // at whatever the client names.
    case State::SendingSegments:
    case State::AwaitConfirmation:
        if (blockFrame && subcommand == SdoBlockFrame::SUB_CONFIRM) {
            return handleRecvBlockConfirm(*msg);
        }
        break;
    case State::AwaitEndResponse:
        if (blockFrame && subcommand == SdoBlockFrame::SUB_END) {
            return handleRecvBlockEndResponse(*msg);
        }
        break;
    }
    return SDO_WRONG_MESSAGE;
}

SdoTransferState SdoBlockUploadServer::handleRecvInit(const can_msg& msg)
{
    // The multiplexer comes from the client's frame, not from the constructor.
    m_multiplexer = SdoFrame::multiplexer(msg);
    ICanObject* object = m_access.getCanObject(m_multiplexer);
    unsigned int read = 0;
    if (object != nullptr && m_buffer != nullptr) {
        read = object->read(m_buffer, m_size);
    }
    // An object that is missing, or that delivers nothing, is refused with an abort.
    if (read == 0) {
        sendAbortTransfer(SDO_ABORT_NO_OBJECT, m_multiplexer);
        return SDO_OBJECT_NOT_FOUND;
    }
    // An object cannot deliver more than it was given room for.
    m_dataSize = std::min(read, m_size);
    // Byte 5, the protocol switch threshold, is not used: the answer is always a block upload.
    setCliReqBlockSize(msg.byte(4));
    sendInitResponse();
    m_state = State::AwaitStart;
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoBlockUploadServer::handleRecvInitStart(const can_msg& /*msg*/)
{
    // A start without a successful initiate is refused without an abort.
    if (m_multiplexer == 0 || m_dataSize == 0) {
        return SDO_CLIENT_BUSY;
    }
    m_sequence = 0;
    m_confirmed = 0;
    m_unused = 0;
    startBlock();
    return SDO_IN_PROGRESS;
}

void SdoBlockUploadServer::startBlock()
{
    // The bus rate may have been changed since the last block.
    m_pace = SdoTransfer::getCanTimeout(m_access.getCanSettings().busRate);
    m_timeout = START_DELAY;
    m_state = State::SendingSegments;
}

SdoTransferState SdoBlockUploadServer::handleRecvBlockConfirm(const can_msg& msg)
{
    unsigned int ackseq = SdoBlockFrame::ackseq(msg);
    // ackseq may be anything from 0 up to the segments sent in this block; 0 sends the whole block
    // again.
    if (ackseq > m_sequence) {
        // Confirms segments never sent: going on would leave a hole in the client's data.
        sendAbortTransfer(SDO_ABORT_BLOCK_SEQUENCE, m_multiplexer);
        return SDO_SEQUENCE_ERROR;
    }
    // Segments after the last confirmed one are sent again in the next block.
    m_confirmed += ackseq;
    m_sequence = 0;
    // For example, 100 bytes need 15 segments: confirming 15 ends the data, while confirming 10
    // starts the next block at index 10 with sequence 1.
    if (m_confirmed >= SdoBlockFrame::segmentCount(m_dataSize)) {
        sendBlockEnd(oxcan::sdoCrc16(m_buffer, m_dataSize));
        m_state = State::AwaitEndResponse;
        return SDO_IN_PROGRESS;
    }
    setCliReqBlockSize(msg.byte(2));
    startBlock();
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoBlockUploadServer::handleRecvBlockEndResponse(const can_msg& /*msg*/)
{
    return SDO_FINISHED;
}

SdoTransferState SdoBlockUploadServer::timeTick()
{
    if (m_state != State::SendingSegments) {
        return SDO_IN_PROGRESS;
    }
    if (m_timeout > 0) {
        --m_timeout;
    }
    // With a pace of 0 the counter stays at 0, so one segment goes out per tick.
    if (m_timeout == 0) {
        sendBlockSegment();
    }
    return SDO_IN_PROGRESS;
}

void SdoBlockUploadServer::sendBlockSegment()
{
    ++m_sequence;
    SdoBlockFrame::Segment segment = SdoBlockFrame::segment(
        static_cast<uint32_t>(m_canId), m_sequence, m_buffer, m_dataSize, m_confirmed + m_sequence - 1);
    send(segment.msg);
    // The unused count is kept from the last segment sent and goes into the end frame.
    if (segment.last) {
        m_unused = segment.unused;
    }
    // The block closes on the data's last segment or at the client's block size, whichever comes
    // first.
    if (segment.last || m_sequence >= m_blockSize) {
        m_state = State::AwaitConfirmation;
        return;
    }
    m_timeout = m_pace;
}

void SdoBlockUploadServer::sendInitResponse()
{
    send(SdoBlockFrame::uploadInitiateResponse(static_cast<uint32_t>(m_canId), m_multiplexer, m_dataSize));
}

void SdoBlockUploadServer::sendBlockEnd(unsigned int crc)
{
    send(SdoBlockFrame::end(static_cast<uint32_t>(m_canId), m_unused, static_cast<uint16_t>(crc)));
}

void SdoBlockUploadServer::setCliReqBlockSize(unsigned char blockSize)
{
    m_blockSize = SdoBlockFrame::normalizeBlockSize(blockSize);
}

unsigned char SdoBlockUploadServer::getBlockNextByte(unsigned long position) const
{
    return position < m_dataSize ? m_buffer[position] : 0;
}
