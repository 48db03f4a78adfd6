#pragma once

#include "liboxcan/stack/sdo_server.h"

// Serves an object as a block upload: reads it once into the server channel's buffer,
// announces its size, and after the client's start streams blocks of numbered 7-byte
// segments, one per pacing interval of the bus rate. Each confirmation names the last
// segment the client has without a gap; the next block starts after it. When all data is
// confirmed the end frame carries the CRC-16 of the data and the unused bytes of the last
// segment. It never ends a transfer by time-out.
class SdoBlockUploadServer : public SdoServer {
public:
    enum class State : uint8_t {
        AwaitInitiate,     // waiting for the client's 0xA4
        AwaitStart,        // size announced with 0xC6; waiting for the start 0xA3
        SendingSegments,   // one segment whenever the pacing counter runs out
        AwaitConfirmation, // block or data complete; waiting for 0xA2
        AwaitEndResponse,  // end frame sent; waiting for 0xA1
    };

    // Pause before the first segment after the start and after a confirmation.
    static constexpr unsigned int START_DELAY = 4;

    SdoBlockUploadServer(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer);

    SdoTransferState handleMessage(can_msg* msg) override;
    // Paces the segments; never ends the transfer.
    SdoTransferState timeTick() override;

    State state() const { return m_state; }
    unsigned int dataSize() const { return m_dataSize; }
    unsigned int confirmedSegments() const { return m_confirmed; }
    unsigned int clientBlockSize() const { return m_blockSize; }
    // Data byte at `position`; the padding of the last segment reads as 0.
    unsigned char getBlockNextByte(unsigned long position) const;

private:
    SdoTransferState handleRecvInit(const can_msg& msg);
    SdoTransferState handleRecvInitStart(const can_msg& msg);
    SdoTransferState handleRecvBlockConfirm(const can_msg& msg);
    SdoTransferState handleRecvBlockEndResponse(const can_msg& msg);
    void sendInitResponse();
    void sendBlockSegment();
    void sendBlockEnd(unsigned int crc);
    // 0 or more than 64 counts as 64.
    void setCliReqBlockSize(unsigned char blockSize);
    void startBlock();

    State m_state = State::AwaitInitiate;
    unsigned int m_dataSize = 0;  // what the object's read delivered
    unsigned int m_sequence = 0;  // last sequence number sent in the block
    unsigned int m_confirmed = 0; // segments confirmed
    unsigned int m_unused = 0;    // unused bytes of the last segment
    unsigned int m_blockSize = 0; // asked for by the client
    unsigned int m_pace = 0;      // milliseconds between two segments
};
