/*
 * Serves a client's SDO upload: onInitiate reads the requested object once into the channel's
 * buffer and either answers expedited and finishes, or announces the size and moves to
 * AwaitSegmentRequest, where onSegmentRequest sends the buffered data seven bytes per request
 * until the last segment.
 */
#include "liboxcan/stack/sdo_upload_server.h"

#include "liboxcan/stack/sdo_frame.h"

#include <algorithm>

SdoUploadServer::SdoUploadServer(IServiceAccess& access, unsigned char* buffer, unsigned int size,
    unsigned long canId, unsigned int multiplexer)
    : SdoServer(access, buffer, size, canId, multiplexer)
{
}

SdoTransferState SdoUploadServer::handleMessage(can_msg* msg)
{
    switch (m_state) {
    case State::AwaitInitiate:
        return onInitiate(*msg);
    case State::AwaitSegmentRequest:
        return onSegmentRequest(*msg);
    }
    return SDO_WRONG_MESSAGE;
}

SdoTransferState SdoUploadServer::onInitiate(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::CLIENT_INITIATE_UPLOAD) {
        return SDO_WRONG_MESSAGE;
    }
    // The multiplexer comes from the client's frame, replacing the one given at construction, and
    // every later response and abort carries it.
    m_multiplexer = SdoFrame::multiplexer(msg);
    m_toggle = false;
    ICanObject* object = m_access.getCanObject(m_multiplexer);
    unsigned int read = 0;
    if (object != nullptr && m_buffer != nullptr) {
        read = object->read(m_buffer, m_size);
    }
    // A missing object, a missing buffer and an object that reads nothing are all answered as "no
    // object".
    if (read == 0) {
        sendAbortTransfer(SDO_ABORT_NO_OBJECT, m_multiplexer);
        return SDO_OBJECT_NOT_FOUND;
    }
    // An object cannot deliver more than it was given room for.
    m_dataSize = std::min(read, m_size);
    // Example: a 10-byte object goes segmented; a 4-byte one fits the expedited reply and the
    // transfer ends at once.
    if (m_dataSize > SdoFrame::EXPEDITED_BYTES) {
        send(SdoFrame::initiateUploadResponse(static_cast<uint32_t>(m_canId), m_multiplexer, m_dataSize));
        m_position = 0;
        m_state = State::AwaitSegmentRequest;
        return SDO_IN_PROGRESS;
    }
    send(SdoFrame::expeditedUploadResponse(static_cast<uint32_t>(m_canId), m_multiplexer, m_buffer, m_dataSize));
    return SDO_FINISHED;
}

SdoTransferState SdoUploadServer::onSegmentRequest(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::CLIENT_UPLOAD_SEGMENT) {
        return SDO_WRONG_MESSAGE;
    }
    if (SdoFrame::toggle(msg) != m_toggle) {
        sendAbortTransfer(SDO_ABORT_TOGGLE, m_multiplexer);
        return SDO_TOGGLE_ERROR;
    }
    // Example with 10 bytes: the first request gets 7 bytes with last false, the second the
    // remaining 3 with last true, ending the transfer.
    unsigned int remaining = m_dataSize - m_position;
    unsigned int count = std::min(remaining, SdoFrame::SEGMENT_BYTES);
    bool last = remaining <= SdoFrame::SEGMENT_BYTES;
    send(SdoFrame::segment(static_cast<uint32_t>(m_canId), m_toggle, m_buffer + m_position, count, last));
    m_position += count;
    // The next request must carry the flipped toggle or the transfer aborts.
    m_toggle = !m_toggle;
    return last ? SDO_FINISHED : SDO_IN_PROGRESS;
}
