#pragma once

#include "liboxcan/stack/sdo_server.h"

// Receives a download from a client into the server channel's buffer and, when the
// CRC-16 after the data matches, writes the data to the addressed object.
class SdoDownloadServer : public SdoServer {
public:
    enum class State : uint8_t {
        AwaitInitiate, // waiting for the client's initiate download (specifier 1)
        AwaitSegment,  // initiate answered; waiting for a segment with the expected toggle
    };

    SdoDownloadServer(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer);

    SdoTransferState handleMessage(can_msg* msg) override;

    State state() const { return m_state; }
    unsigned int received() const { return m_received; }

private:
    SdoTransferState onInitiate(const can_msg& msg);
    SdoTransferState onExpedited(const can_msg& msg, unsigned int count);
    SdoTransferState onSegment(const can_msg& msg);
    SdoTransferState writeObject(const unsigned char* data, unsigned int length);

    State m_state = State::AwaitInitiate;
    bool m_toggle = false;
    unsigned int m_received = 0;
};
