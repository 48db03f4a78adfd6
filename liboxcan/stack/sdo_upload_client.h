#pragma once

#include "liboxcan/stack/sdo_client.h"

// Reads an object of another node into the caller's buffer or, without one, into memory
// the client allocates and grows: expedited (up to 4 bytes in the initiate response) or
// segmented (segments of 7 bytes, each requested with the toggle bit).
class SdoUploadClient : public SdoClient {
public:
    enum class State : uint8_t {
        Idle,                  // nothing sent yet
        AwaitInitiateResponse, // initiate sent; waiting for 0x41 (segmented) or 0x43.. (expedited)
        AwaitSegment,          // a segment requested; waiting for it with the requested toggle
    };

    // Ticks an upload client waits for the first segment after the initiate response.
    static constexpr unsigned int FIRST_SEGMENT_TIMEOUT = 200;
    // Segments received by all upload clients between two progress reports.
    static constexpr unsigned int PROGRESS_INTERVAL = 50;

    SdoUploadClient(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer, bool reconnectOnTimeout = true);

    SdoTransferState sendInitialMessage() override;
    SdoTransferState handleMessage(can_msg* msg) override;

    State state() const { return m_state; }
    // The size the server announced (0 when it announced none).
    unsigned int total() const { return m_total; }

private:
    SdoTransferState onInitiateResponse(const can_msg& msg);
    SdoTransferState onSegment(const can_msg& msg);
    void requestSegment();
    // Makes room for `needed` bytes in all: a fixed buffer must hold them; a dynamic one
    // grows to exactly `needed` (an announced size) or by doubling (segments).
    bool reserve(unsigned int needed, bool exact);
    SdoTransferState refuseMemory();

    State m_state = State::Idle;
    bool m_toggle = false;
    unsigned int m_total = 0;
};
