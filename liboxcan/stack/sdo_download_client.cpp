/*
 * Drives a segmented download: sendInitialMessage resets the counters and sends the initiate,
 * handleMessage dispatches each server answer by m_state, and every accepted answer sends the next
 * segment until the last one is confirmed. The stream is the caller's data plus the CRC computed
 * once at construction.
 */
#include "liboxcan/stack/sdo_download_client.h"

#include "liboxcan/stack/sdo_crc.h"
#include "liboxcan/stack/sdo_frame.h"

#include <algorithm>
#include <atomic>

namespace {
// Shared by every download client of the process: progress is reported per 50 segments
// sent, whichever client sent them.
std::atomic<unsigned int> g_segmentsSent{0};
} // namespace

SdoDownloadClient::SdoDownloadClient(IServiceAccess& access, unsigned char* buffer, unsigned int size,
    unsigned long canId, unsigned int multiplexer, bool reconnectOnTimeout)
    : SdoClient(access, buffer, size, canId, multiplexer, reconnectOnTimeout)
{
    // Overrides the base, which marks a null buffer dynamic, so neither the destructor nor
    // allocateMemory touches it; a null buffer sends just the two CRC bytes.
    m_dynamic = false; // the data to write always belongs to the caller
    m_size = buffer == nullptr ? 0 : size;
    m_crc = oxcan::sdoCrc16(m_buffer, m_size);
}

SdoTransferState SdoDownloadClient::sendInitialMessage()
{
    // The CRC of the caller's data was computed at construction; a restart sends the same data.
    m_toggle = false;
    m_position = 0;
    m_byteCount = 0;
    m_lastSent = false;
    m_timeout = RESPONSE_TIMEOUT;
    m_state = State::AwaitInitiateResponse;
    send(SdoFrame::initiateDownload(static_cast<uint32_t>(m_canId), m_multiplexer, m_size + 2));
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoDownloadClient::handleMessage(can_msg* msg)
{
    // Any frame, even one rejected below, restarts the response time-out.
    m_timeout = RESPONSE_TIMEOUT;
    switch (m_state) {
    case State::AwaitInitiateResponse:
        return onInitiateResponse(*msg);
    case State::AwaitSegmentResponse:
        return onSegmentResponse(*msg);
    case State::Idle:
        break;
    }
    return SDO_WRONG_MESSAGE;
}

SdoTransferState SdoDownloadClient::onInitiateResponse(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::SERVER_INITIATE_DOWNLOAD) {
        return SDO_WRONG_MESSAGE;
    }
    m_toggle = false;
    sendNextSegment();
    m_state = State::AwaitSegmentResponse;
    return SDO_IN_PROGRESS;
}

SdoTransferState SdoDownloadClient::onSegmentResponse(const can_msg& msg)
{
    if (SdoFrame::specifier(msg) != SdoFrame::SERVER_DOWNLOAD_SEGMENT) {
        return SDO_WRONG_MESSAGE;
    }
    if (SdoFrame::toggle(msg) != m_toggle) {
        // The server keeps its channel until told: end the transfer there as well.
        sendAbortTransfer(SDO_ABORT_TOGGLE, m_multiplexer);
        return SDO_TOGGLE_ERROR;
    }
    // Checked after the toggle: the answer to the last segment ends the transfer with nothing more
    // sent.
    if (m_lastSent) {
        return SDO_FINISHED;
    }
    m_toggle = !m_toggle;
    sendNextSegment();
    return SDO_IN_PROGRESS;
}

uint8_t SdoDownloadClient::streamByte(unsigned int position) const
{
    if (position < m_size) {
        return m_buffer[position];
    }
    return position == m_size ? static_cast<uint8_t>(m_crc & 0xFF) : static_cast<uint8_t>(m_crc >> 8);
}

void SdoDownloadClient::sendNextSegment()
{
    // Example: 10 data bytes make a 12-byte stream, sent as 7 bytes and then the last 5; exactly 7
    // remaining also counts as last.
    unsigned int remaining = m_size + 2 - m_position;
    unsigned int count = std::min(remaining, SdoFrame::SEGMENT_BYTES);
    bool last = remaining <= SdoFrame::SEGMENT_BYTES;
    uint8_t bytes[SdoFrame::SEGMENT_BYTES] = {};
    for (unsigned int i = 0; i < count; ++i) {
        bytes[i] = streamByte(m_position + i);
    }
    send(SdoFrame::segment(static_cast<uint32_t>(m_canId), m_toggle, bytes, count, last));
    m_position += count;
    m_lastSent = last;
    m_byteCount = std::min(m_position, m_size);
    // fetch_add returns the count before this segment, so any client's 50th, 100th and so on
    // segment reports; done stops at m_size while total includes the CRC.
    if (g_segmentsSent.fetch_add(1, std::memory_order_relaxed) % PROGRESS_INTERVAL == PROGRESS_INTERVAL - 1) {
        reportProgress(m_byteCount, m_size + 2);
    }
}
