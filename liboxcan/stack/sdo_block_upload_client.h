#pragma once

#include "liboxcan/stack/sdo_block_window.h"
#include "liboxcan/stack/sdo_client.h"

// Reads an object of another node as a block upload into the caller's buffer or, when the
// caller gave none, into memory the client allocates. It offers blocks of 64 segments and
// confirms each once all of its segments (up to the one marked last) have arrived. When a
// block stalls it confirms what it has once, so that the server resends from there; a
// second silence ends the transfer with SDO_TIMEOUT. The end frame's CRC-16 is checked
// against the data.
class SdoBlockUploadClient : public SdoClient {
public:
    enum class State : uint8_t {
        Idle,                  // nothing sent yet
        AwaitInitiateResponse, // 0xA4 sent; waiting for 0xC6 (3000 ms)
        BlockOpen,             // start or confirmation sent; every frame is a segment (1000 ms)
        AwaitEnd,              // the last segment confirmed; waiting for 0xC1 + n × 4 (1000 ms)
    };

    static constexpr unsigned int INITIATE_TIMEOUT = 3000;

    SdoBlockUploadClient(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer, bool reconnectOnTimeout = false);

    SdoTransferState sendInitialMessage() override;
    SdoTransferState handleMessage(can_msg* msg) override;
    // Re-confirms a stalled block once; otherwise runs out with SDO_TIMEOUT, without an abort.
    SdoTransferState timeTick() override;

    State state() const { return m_state; }
    unsigned int completedSegments() const { return m_completed; }
    // The announced size rounded up to whole segments (0 when the server gave none).
    unsigned int announcedSize() const { return m_announced; }
    bool retryUsed() const { return m_retryUsed; }

private:
    void sendInit();
    void sendInitStart();
    void sendBlockConfirm(unsigned long ackseq);
    void sendBlockEndResponse();
    SdoTransferState handleRecvInitResponse(const can_msg& msg);
    SdoTransferState handleRecvBlockSegment(const can_msg& msg);
    SdoTransferState handleRecvBlockEnd(const can_msg& msg);
    // Confirms the segments received without a gap; `last` is the sequence number of the
    // data's last segment when it has arrived (0 otherwise).
    void confirmBlock(unsigned int last);
    void openBlock();
    // Room for `needed` bytes: a dynamic buffer doubles as often as needed.
    bool reserve(unsigned long needed);
    SdoTransferState refuseMemory();
    // Ends the transfer on a frame that has no place in it; the server is told, so that its
    // channel does not stay in the middle of a block.
    SdoTransferState refuseFrame(SdoTransferState state);

    State m_state = State::Idle;
    unsigned int m_total = 0;     // size announced by the server (0: not given)
    unsigned int m_announced = 0; // m_total rounded up to a multiple of 7
    SdoBlockWindow m_window;
    unsigned int m_lastSequence = 0; // of the segment marked last in this block, 0 = not seen
    unsigned int m_blockSize = SdoBlockFrame::BLOCK_SIZE;
    unsigned int m_completed = 0; // segments confirmed
    bool m_retryUsed = false;
};
