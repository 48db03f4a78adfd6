/*
 * Receives one block download into a fixed buffer and writes it to the addressed object.
 * handleMessage passes each frame to a handler chosen by state: the initiate frame checks the
 * object and the announced size and opens a block. Segments are copied to the buffer position
 * given by m_confirmed and their sequence number and are marked in m_window. A confirmation goes
 * out when the last segment arrives, when the window is full, or when RECONFIRM_TIMEOUT ticks pass
 * without a segment. The end frame has its unused bytes and CRC checked, and the object is written
 * before the end response goes out.
 */
#include "liboxcan/stack/sdo_block_download_server.h"

#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_frame.h"

SdoBlockDownloadServer::SdoBlockDownloadServer(IServiceAccess& access, unsigned char* buffer, unsigned int size,
    unsigned long canId, unsigned int multiplexer)
    : SdoServer(access, buffer, buffer == nullptr ? 0 : size, canId, multiplexer)
{
}

SdoTransferState SdoBlockDownloadServer::handleMessage(can_msg* msg)
{
    switch (m_state) {
    case State::AwaitInitiate:
        return handleRecvInit(*msg);
    case State::BlockOpen:
        return hanldeRecvBlockSegment(*msg);
    case State::AwaitEnd:
        return handleRecvEndBlock(*msg);
    }
    // Reached only for a state value outside the three cases above.
    return SDO_WRONG_MESSAGE;
}

SdoTransferState SdoBlockDownloadServer::handleRecvInit(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::BLOCK_DOWNLOAD || SdoBlockFrame::isEnd(msg)) {
        return SDO_WRONG_MESSAGE;
    }
    // Kept for the object lookup at the end and for every abort frame.
    m_multiplexer = SdoFrame::multiplexer(msg);
    ICanObject* object = m_access.getCanObject(m_multiplexer);
    if (object == nullptr || object->getObjectMemSize() == 0) {
        sendAbortTransfer(SDO_ABORT_NO_OBJECT, m_multiplexer);
        return SDO_OBJECT_NOT_FOUND;
    }
    m_announced = SdoFrame::data(msg);
    // The announced size must fit both the receive buffer and the object's memory size plus 2.
    if (m_announced > m_size || m_announced > static_cast<unsigned long>(object->getObjectMemSize()) + 2) {
        sendAbortTransfer(SDO_ABORT_OUT_OF_MEMORY, m_multiplexer);
        return SDO_BUFFER_TOO_SMALL;
    }
    m_blockSize = SdoBlockFrame::BLOCK_SIZE;
    m_confirmed = 0;
    m_received = 0;
    m_window.clear();
    // Starts the countdown after which timeTick confirms on its own if the client stays silent.
    m_timeout = RECONFIRM_TIMEOUT;
    m_state = State::BlockOpen;
    sendInitResponse();
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoBlockDownloadServer::hanldeRecvBlockSegment(const can_msg& msg)
{
    // Every segment, even a refused one, restarts the reconfirm countdown.
    m_timeout = RECONFIRM_TIMEOUT;
    unsigned int sequence = SdoBlockFrame::sequence(msg);
    // Sequence 0 would address the segment before the block.
    if (sequence == 0 || sequence > m_blockSize) {
        sendAbortTransfer(SDO_ABORT_BLOCK_SEQUENCE, m_multiplexer);
        return SDO_SEQUENCE_ERROR;
    }
    bool last = SdoBlockFrame::isLastSegment(msg);
    // Example: with 127 segments confirmed, sequence 3 lands at offset 129 * 7 = 903 and ends at
    // 910.
    unsigned long offset = (static_cast<unsigned long>(m_confirmed) + sequence - 1) * SdoBlockFrame::SEGMENT_BYTES;
    unsigned long end = offset + SdoBlockFrame::SEGMENT_BYTES;
    // The last segment's padding may reach past the buffer (the end frame tells how much of
    // it is padding); any other segment must fit as a whole.
    if (offset >= m_size || (end > m_size && !last)) {
        sendAbortTransfer(SDO_ABORT_OUT_OF_MEMORY, m_multiplexer);
        return SDO_BUFFER_TOO_SMALL;
    }
    // Example: a last segment at offset 14 of a 20-byte buffer copies 6 of its 7 data bytes, taken
    // from frame bytes 1 onward.
    unsigned long count = end > m_size ? m_size - offset : SdoBlockFrame::SEGMENT_BYTES;
    for (unsigned long i = 0; i < count; ++i) {
        m_buffer[offset + i] = msg.byte(static_cast<unsigned int>(1 + i));
    }
    m_window.mark(sequence);
    // The last segment is confirmed at once and limits the confirmation to its own sequence
    // number; otherwise a full window is confirmed with the block size.
    if (last) {
        sendConfirmBlock(sequence);
    } else if (m_window.complete(m_blockSize)) {
        sendConfirmBlock(0);
    }
    return SDO_IN_PROGRESS;
}

void SdoBlockDownloadServer::sendConfirmBlock(unsigned int last)
{
    // The window gives the sequence number to confirm, counting up to the last segment or to the
    // whole block size.
    unsigned int ackseq = m_window.ackseq(last != 0 ? last : m_blockSize);
    // Whole segments are counted, padding included; the end frame's unused count takes the padding
    // off again.
    m_received += static_cast<unsigned long>(ackseq) * SdoBlockFrame::SEGMENT_BYTES;
    m_confirmed += ackseq;
    m_window.clear();
    // With a gap before the last segment, the block stays open and the client sends the missing
    // segments again.
    if (last != 0 && ackseq == last) {
        m_state = State::AwaitEnd;
    }
    // The next block is always offered at BLOCK_SIZE, whatever the client used.
    send(SdoBlockFrame::confirm(static_cast<uint32_t>(m_canId), static_cast<uint8_t>(ackseq),
        static_cast<uint8_t>(SdoBlockFrame::BLOCK_SIZE)));
}

SdoTransferState SdoBlockDownloadServer::handleRecvEndBlock(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::BLOCK_DOWNLOAD || !SdoBlockFrame::isEnd(msg)) {
        return SDO_WRONG_MESSAGE;
    }
    unsigned int unused = SdoBlockFrame::endUnused(msg);
    // Example: 21 bytes received with 1 unused give length 20, which must not exceed the buffer
    // size.
    if (unused > m_received || m_received - unused > m_size) {
        // More data than the buffer took: the end of it has been cut off.
        sendAbortTransfer(SDO_ABORT_OUT_OF_MEMORY, m_multiplexer);
        return SDO_BUFFER_TOO_SMALL;
    }
    auto length = static_cast<unsigned int>(m_received - unused);
    if (oxcan::sdoCrc16(m_buffer, length) != SdoBlockFrame::endCrc(msg)) {
        sendAbortTransfer(SDO_ABORT_BLOCK_CRC, m_multiplexer);
        return SDO_CRC_ERROR;
    }
    // The object is written before the end response, so that the client learns when it
    // refused the data instead of taking the transfer for done.
    ICanObject* object = m_access.getCanObject(m_multiplexer);
    if (object == nullptr) {
        sendAbortTransfer(SDO_ABORT_NO_OBJECT, m_multiplexer);
        return SDO_OBJECT_NOT_FOUND;
    }
    // A write that takes fewer bytes than were received is refused as an abort.
    if (object->write(m_buffer, length) != length) {
        sendAbortTransfer(SDO_ABORT_OUT_OF_MEMORY, m_multiplexer);
        return SDO_BUFFER_TOO_SMALL;
    }
    sendEndBlockResponse();
    return SDO_FINISHED;
}

SdoTransferState SdoBlockDownloadServer::timeTick()
{
    // Only an open block is timed; waiting for the initiate frame or the end frame never times out
    // here.
    if (m_state != State::BlockOpen) {
        return SDO_IN_PROGRESS;
    }
    if (m_timeout > 0) {
        --m_timeout;
    }
    if (m_timeout == 0) {
        // Confirms what the window holds so far, so the client can go on after the segments that
        // arrived.
        sendConfirmBlock(0);
        m_timeout = RECONFIRM_TIMEOUT;
    }
    return SDO_IN_PROGRESS;
}

void SdoBlockDownloadServer::sendInitResponse()
{
    send(SdoBlockFrame::downloadInitiateResponse(static_cast<uint32_t>(m_canId), m_multiplexer,
        static_cast<uint8_t>(m_blockSize)));
}

void SdoBlockDownloadServer::sendEndBlockResponse()
{
    send(SdoBlockFrame::endResponse(static_cast<uint32_t>(m_canId)));
}
