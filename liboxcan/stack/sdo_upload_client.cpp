/*
 * Runs a client SDO upload as a state machine: sendInitialMessage sends the request,
 * onInitiateResponse finishes an expedited reply at once or asks for the first segment, and
 * onSegment stores each segment and asks for the next with the flipped toggle until one is marked
 * last. reserve finds room for every byte, and any lack of it aborts through refuseMemory.
 */
#include "liboxcan/stack/sdo_upload_client.h"

#include "liboxcan/stack/sdo_frame.h"

#include <atomic>
#include <cstring>

namespace {
// Shared by every upload client of the process: progress is reported per 50 segments
// received, whichever client received them.
std::atomic<unsigned int> g_segmentsReceived{0};
} // namespace

SdoUploadClient::SdoUploadClient(IServiceAccess& access, unsigned char* buffer, unsigned int size,
    unsigned long canId, unsigned int multiplexer, bool reconnectOnTimeout)
    : SdoClient(access, buffer, size, canId, multiplexer, reconnectOnTimeout)
{
}

SdoTransferState SdoUploadClient::sendInitialMessage()
{
    // Zero CAN ID or multiplexer is refused; only a dynamic client may start without a buffer.
    if (m_canId == 0 || m_multiplexer == 0 || (!m_dynamic && (m_buffer == nullptr || m_size == 0))) {
        return SDO_REQUEST_INVALID;
    }
    send(SdoFrame::initiateUpload(static_cast<uint32_t>(m_canId), m_multiplexer));
    m_timeout = RESPONSE_TIMEOUT;
    m_toggle = false;
    m_byteCount = 0;
    m_total = 0;
    m_state = State::AwaitInitiateResponse;
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoUploadClient::handleMessage(can_msg* msg)
{
    // Every reply sets the longer first-segment wait; onSegment cuts it back to RESPONSE_TIMEOUT
    // before each further request, so only the wait after the initiate response keeps 200 ticks.
    m_timeout = FIRST_SEGMENT_TIMEOUT;
    switch (m_state) {
    case State::AwaitInitiateResponse:
        return onInitiateResponse(*msg);
    case State::AwaitSegment:
        return onSegment(*msg);
    case State::Idle:
        break;
    }
    return SDO_WRONG_MESSAGE;
}

SdoTransferState SdoUploadClient::onInitiateResponse(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::SERVER_INITIATE_UPLOAD) {
        return SDO_WRONG_MESSAGE;
    }
    SdoFrame::Initiate initiate = SdoFrame::parseInitiate(msg);
    if (initiate.expedited) {
        // Exact reservation: a dynamic client gets just the expedited count, copied from frame
        // bytes 4 onward.
        if (!reserve(initiate.expeditedCount, true)) {
            return refuseMemory();
        }
        for (unsigned int i = 0; i < initiate.expeditedCount; ++i) {
            m_buffer[i] = msg.byte(4 + i);
        }
        m_byteCount = initiate.expeditedCount;
        return SDO_FINISHED;
    }
    if (initiate.sizeIndicated) {
        m_total = initiate.data;
        if (!reserve(m_total, true)) {
            return refuseMemory();
        }
        reportProgress(0, m_total);
    }
    m_toggle = false;
    requestSegment();
    m_state = State::AwaitSegment;
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoUploadClient::onSegment(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::SERVER_UPLOAD_SEGMENT) {
        return SDO_WRONG_MESSAGE;
    }
    SdoFrame::Segment segment = SdoFrame::parseSegment(msg);
    if (segment.toggle != m_toggle) {
        // A repeated or lost segment: taking it would corrupt the data.
        sendAbortTransfer(SDO_ABORT_TOGGLE, m_multiplexer);
        return SDO_TOGGLE_ERROR;
    }
    if (!reserve(m_byteCount + segment.count, false)) {
        return refuseMemory();
    }
    for (unsigned int i = 0; i < segment.count; ++i) {
        m_buffer[m_byteCount + i] = msg.byte(1 + i);
    }
    m_byteCount += segment.count;
    // fetch_add returns the count before this segment, so a report goes out on every 50th segment
    // counted across all upload clients, e.g. the 50th and the 100th.
    if (g_segmentsReceived.fetch_add(1, std::memory_order_relaxed) % PROGRESS_INTERVAL == PROGRESS_INTERVAL - 1) {
        reportProgress(m_byteCount, m_total);
    }
    if (segment.last) {
        return SDO_FINISHED;
    }
    m_timeout = RESPONSE_TIMEOUT;
    m_toggle = !segment.toggle;
    requestSegment();
    return SDO_IN_PROGRESS;
}

void SdoUploadClient::requestSegment()
{
    send(SdoFrame::uploadSegmentRequest(static_cast<uint32_t>(m_canId), m_toggle));
}

bool SdoUploadClient::reserve(unsigned int needed, bool exact)
{
    if (m_buffer != nullptr && needed <= m_size) {
        return true;
    }
    if (!m_dynamic) {
        return false;
    }
    if (exact) {
        return allocateMemory(needed);
    }
    // Doubles whenever full; the first time to the default size.
    unsigned int target = m_size == 0 ? DEFAULT_DYNAMIC_SIZE : m_size;
    // Example: m_size 64 and needed 70 double once to 128; once the target reaches half of
    // MAX_DYNAMIC_SIZE it is capped at that maximum instead.
    while (target < needed) {
        if (target >= MAX_DYNAMIC_SIZE / 2) {
            target = MAX_DYNAMIC_SIZE;
            break;
        }
        target *= 2;
    }
    return allocateMemory(target);
}

SdoTransferState SdoUploadClient::refuseMemory()
{
    // The server learns why the transfer stopped; the result tells a failed dynamic allocation
    // apart from a fixed caller buffer that was too small.
    sendAbortTransfer(SDO_ABORT_OUT_OF_MEMORY, m_multiplexer);
    return m_dynamic ? SDO_NO_MEMORY : SDO_BUFFER_TOO_SMALL;
}
