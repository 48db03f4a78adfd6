#pragma once

#include "liboxcan/stack/sdo_server.h"

// Serves an object to a client: reads it once into the server channel's buffer, answers
// expedited when it has at most 4 bytes, otherwise announces its size and sends one
// segment of 7 bytes per segment request.
class SdoUploadServer : public SdoServer {
public:
    enum class State : uint8_t {
        AwaitInitiate,        // waiting for the client's initiate upload (specifier 2)
        AwaitSegmentRequest,  // size announced; waiting for a request with the expected toggle
    };

    SdoUploadServer(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer);

    SdoTransferState handleMessage(can_msg* msg) override;

    State state() const { return m_state; }
    unsigned int dataSize() const { return m_dataSize; }

private:
    SdoTransferState onInitiate(const can_msg& msg);
    SdoTransferState onSegmentRequest(const can_msg& msg);

    State m_state = State::AwaitInitiate;
    bool m_toggle = false;
    unsigned int m_dataSize = 0;
    unsigned int m_position = 0;
};
