#include "liboxcan/stack/sdo_download_server.h"

#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_frame.h"

namespace {

// The last two bytes of `data` are the CRC-16 of the bytes before them, low byte first.
// Fewer than two bytes cannot carry one.
bool crcMatches(const unsigned char* data, unsigned int length)
{
    if (length < 2) {
        return false;
    }
    uint16_t expected = static_cast<uint16_t>(data[length - 2] | (data[length - 1] << 8));
    return oxcan::sdoCrc16(data, length - 2) == expected;
}

} // namespace

SdoDownloadServer::SdoDownloadServer(IServiceAccess& access, unsigned char* buffer, unsigned int size,
    unsigned long canId, unsigned int multiplexer)
    : SdoServer(access, buffer, size, canId, multiplexer)
{
}

SdoTransferState SdoDownloadServer::handleMessage(can_msg* msg)
{
    switch (m_state) {
    case State::AwaitInitiate:
        return onInitiate(*msg);
    case State::AwaitSegment:
        return onSegment(*msg);
    }
    return SDO_WRONG_MESSAGE;
}

SdoTransferState SdoDownloadServer::onInitiate(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::CLIENT_INITIATE_DOWNLOAD) {
        return SDO_WRONG_MESSAGE;
    }
    SdoFrame::Initiate initiate = SdoFrame::parseInitiate(msg);
    m_multiplexer = initiate.multiplexer;
    ICanObject* object = m_access.getCanObject(m_multiplexer);
    if (object == nullptr || object->getObjectMemSize() == 0) {
        sendAbortTransfer(SDO_ABORT_NO_OBJECT, m_multiplexer);
        return SDO_OBJECT_NOT_FOUND;
    }
    if (initiate.expedited) {
        return onExpedited(msg, initiate.expeditedCount);
    }
    if (initiate.sizeIndicated) {
        // The announced size includes the two CRC bytes; all of it must fit the channel's
        // buffer, and the data the object.
        unsigned int announced = initiate.data;
        if (announced < 2 || announced > m_size || object->getObjectMemSize() < announced - 2) {
            sendAbortTransfer(SDO_ABORT_OUT_OF_MEMORY, m_multiplexer);
            return SDO_BUFFER_TOO_SMALL;
        }
    }
    m_toggle = false;
    m_received = 0;
    send(SdoFrame::initiateDownloadResponse(static_cast<uint32_t>(m_canId), m_multiplexer));
    m_state = State::AwaitSegment;
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoDownloadServer::onExpedited(const can_msg& msg, unsigned int count)
{
    unsigned char data[SdoFrame::EXPEDITED_BYTES];
    for (unsigned int i = 0; i < count; ++i) {
        data[i] = msg.byte(4 + i);
    }
    if (!crcMatches(data, count)) {
        return SDO_CRC_ERROR;
    }
    SdoTransferState result = writeObject(data, count - 2);
    if (result == SDO_FINISHED) {
        // Confirmed like a segmented initiate, so a client waiting for an answer does not
        // run into its time-out after a successful write.
        send(SdoFrame::initiateDownloadResponse(static_cast<uint32_t>(m_canId), m_multiplexer));
    }
    return result;
}

SdoTransferState SdoDownloadServer::onSegment(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::CLIENT_DOWNLOAD_SEGMENT) {
        return SDO_WRONG_MESSAGE;
    }
    SdoFrame::Segment segment = SdoFrame::parseSegment(msg);
    if (segment.toggle != m_toggle) {
        sendAbortTransfer(SDO_ABORT_TOGGLE, m_multiplexer);
        return SDO_TOGGLE_ERROR;
    }
    if (segment.count > m_size - m_received) {
        sendAbortTransfer(SDO_ABORT_OUT_OF_MEMORY, m_multiplexer);
        return SDO_BUFFER_TOO_SMALL;
    }
    for (unsigned int i = 0; i < segment.count; ++i) {
        m_buffer[m_received + i] = msg.byte(1 + i);
    }
    m_received += segment.count;
    send(SdoFrame::downloadSegmentResponse(static_cast<uint32_t>(m_canId), m_toggle));
    m_toggle = !m_toggle;
    if (!segment.last) {
        return SDO_IN_PROGRESS;
    }
    // The response has gone out already; a bad CRC is reported to the channel only.
    if (!crcMatches(m_buffer, m_received)) {
        return SDO_CRC_ERROR;
    }
    return writeObject(m_buffer, m_received - 2);
}

SdoTransferState SdoDownloadServer::writeObject(const unsigned char* data, unsigned int length)
{
    ICanObject* object = m_access.getCanObject(m_multiplexer);
    if (object == nullptr) {
        return SDO_OBJECT_NOT_FOUND;
    }
    unsigned int written = object->write(const_cast<unsigned char*>(data), length);
    return written == length ? SDO_FINISHED : SDO_BUFFER_TOO_SMALL;
}
