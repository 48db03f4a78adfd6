#pragma once

#include "liboxcan/stack/sdo_client.h"

// Writes the caller's buffer to an object of another node, segmented: an initiate frame
// announcing the data size + 2, then segments of 7 bytes of the stream made of the data
// and its CRC-16 (low byte first), each confirmed by the server with the same toggle bit.
class SdoDownloadClient : public SdoClient {
public:
    enum class State : uint8_t {
        Idle,                 // nothing sent yet
        AwaitInitiateResponse, // initiate sent; waiting for 0x60
        AwaitSegmentResponse,  // a segment sent; waiting for its response with the same toggle
    };

    // Segments sent by all download clients between two progress reports.
    static constexpr unsigned int PROGRESS_INTERVAL = 50;

    SdoDownloadClient(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer, bool reconnectOnTimeout = true);

    SdoTransferState sendInitialMessage() override;
    SdoTransferState handleMessage(can_msg* msg) override;

    State state() const { return m_state; }
    uint16_t crc() const { return m_crc; }

private:
    SdoTransferState onInitiateResponse(const can_msg& msg);
    SdoTransferState onSegmentResponse(const can_msg& msg);
    void sendNextSegment();
    uint8_t streamByte(unsigned int position) const;

    State m_state = State::Idle;
    uint16_t m_crc = 0;
    bool m_toggle = false;
    unsigned int m_position = 0; // bytes of data + CRC sent
    bool m_lastSent = false;
};
