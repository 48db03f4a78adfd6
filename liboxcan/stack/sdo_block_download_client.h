#pragma once

#include "liboxcan/stack/sdo_client.h"

// Writes the caller's buffer to an object of another node as a block download: after the
// server's initiate response, up to a block size of numbered 7-byte segments go out
// without waiting, one per pacing interval of the bus rate; the server's confirmation
// names the last segment it has without a gap and sending goes on from the one after it.
// When every segment is confirmed, the end frame carries the CRC-16 of the data and the
// unused bytes of the last segment.
class SdoBlockDownloadClient : public SdoClient {
public:
    enum class State : uint8_t {
        Idle,                  // nothing sent yet
        AwaitInitiateResponse, // 0xC6 sent; waiting for 0xA4 (1000 ms)
        SendingSegments,       // one segment whenever the pacing counter runs out
        AwaitConfirmation,     // block or data complete; waiting for 0xA2 (1000 ms)
        AwaitEndResponse,      // end frame sent; waiting for 0xA1 (6000 ms)
    };

    // How long the server may take to answer the end frame: it checks the CRC and writes
    // the object first.
    static constexpr unsigned int END_RESPONSE_TIMEOUT = 6000;

    SdoBlockDownloadClient(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer, bool reconnectOnTimeout = false);

    SdoTransferState sendInitialMessage() override;
    SdoTransferState handleMessage(can_msg* msg) override;
    // Paces the segments; runs out while waiting: SDO_TIMEOUT, without an abort.
    SdoTransferState timeTick() override;

    State state() const { return m_state; }
    unsigned int confirmedSegments() const { return m_confirmed; }
    unsigned int blockSize() const { return m_blockSize; }
    uint16_t crc() const { return m_crc; }
    // Data byte at `position`; the padding of the last segment reads as 0.
    unsigned char getBlockNextByte(unsigned long position) const;

private:
    void sendInit();
    void sendDownloadSegment();
    void sendBlockEnd(unsigned short crc);
    SdoTransferState handleRecvInitResponse(const can_msg& msg);
    SdoTransferState handleRecvConfirmBlock(const can_msg& msg);
    SdoTransferState handleRecvBlockEndResponse(const can_msg& msg);
    void updatePercentUserCallback();
    void startBlock();
    // Ends the transfer on a frame that has no place in it; the server is told, so that its
    // channel does not stay in the middle of a block.
    SdoTransferState refuseFrame(SdoTransferState state);

    State m_state = State::Idle;
    uint16_t m_crc = 0;
    unsigned int m_blockSize = 0; // offered by the server
    unsigned int m_sequence = 0;  // last sequence number sent in the block
    unsigned int m_confirmed = 0; // segments confirmed
    unsigned int m_unused = 0;    // unused bytes of the last segment
    unsigned int m_pace = 0;      // milliseconds between two segments
};
