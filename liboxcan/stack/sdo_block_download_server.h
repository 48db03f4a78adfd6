#pragma once

#include "liboxcan/stack/sdo_block_window.h"
#include "liboxcan/stack/sdo_server.h"

// Receives a block download into the server channel's buffer: it offers blocks of 64
// segments, confirms each block with the last segment it has without a gap (so that the
// client resends from there), and at the end frame writes the data to the object when the
// CRC-16 matches. It never ends a transfer by time-out; a silent client is asked again for
// its missing segments every 100 ms.
class SdoBlockDownloadServer : public SdoServer {
public:
    enum class State : uint8_t {
        AwaitInitiate, // waiting for the client's 0xC6
        BlockOpen,     // every frame but an abort is a segment of the current block
        AwaitEnd,      // the last segment confirmed; waiting for the end frame 0xC1 + n × 4
    };

    // Silence in an open block after which the missing segments are asked for again.
    static constexpr unsigned int RECONFIRM_TIMEOUT = 100;

    SdoBlockDownloadServer(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer);

    SdoTransferState handleMessage(can_msg* msg) override;
    // Drives the re-confirmation; never ends the transfer.
    SdoTransferState timeTick() override;

    State state() const { return m_state; }
    unsigned int confirmedSegments() const { return m_confirmed; }
    unsigned int announcedSize() const { return m_announced; }

private:
    SdoTransferState handleRecvInit(const can_msg& msg);
    SdoTransferState hanldeRecvBlockSegment(const can_msg& msg);
    SdoTransferState handleRecvEndBlock(const can_msg& msg);
    void sendInitResponse();
    // Confirms the segments received without a gap; `last` is the sequence number of the
    // data's last segment when it has arrived (0 otherwise): confirming up to it closes
    // the data, anything less opens the next block.
    void sendConfirmBlock(unsigned int last);
    void sendEndBlockResponse();

    State m_state = State::AwaitInitiate;
    unsigned int m_blockSize = SdoBlockFrame::BLOCK_SIZE;
    unsigned int m_confirmed = 0;    // segments confirmed
    unsigned long m_received = 0;    // bytes confirmed, padding of the last segment included
    unsigned int m_announced = 0;    // data size of the initiate frame
    SdoBlockWindow m_window;
};
