#pragma once

#include "liboxcan/stack/can_bus_rate.h"
#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/i_service_access.h"
#include "liboxcan/stack/sdo_transfer_state.h"

// One SDO transfer, driven by its channel: every received frame goes to recvMessage and
// every millisecond to timeTick; a result other than SDO_IN_PROGRESS ends the transfer and
// the channel discards it. A transfer touches nothing but its IServiceAccess.
class SdoTransfer {
public:
    SdoTransfer(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
        unsigned int multiplexer);
    virtual ~SdoTransfer() = default;
    SdoTransfer(const SdoTransfer&) = delete;
    SdoTransfer& operator=(const SdoTransfer&) = delete;

    // Default: never times out.
    virtual SdoTransferState timeTick() { return SDO_IN_PROGRESS; }
    virtual SdoTransferState handleMessage(can_msg* msg) = 0;

    // An abort ends the transfer with SDO_ABORTED_BY_PEER and is not answered.
    SdoTransferState recvMessage(can_msg* msg);
    static bool isAbortMessage(can_msg* msg);

    void sendAbortTransfer(SdoAbortCode code, unsigned long multiplexer);
    static void sendAbortTransfer(IServiceAccess& access, unsigned long canId, SdoAbortCode code,
        unsigned long multiplexer);

    // Milliseconds per frame that paces block transfers at a bus rate.
    static unsigned int getCanTimeout(CanBusRate rate);

    unsigned int multiplexer() const { return m_multiplexer; }
    unsigned long canId() const { return m_canId; }
    unsigned int timeoutCounter() const { return m_timeout; }

protected:
    int send(can_msg msg) { return m_access.handleSendMsg(&msg); }

    IServiceAccess& m_access;
    unsigned int m_timeout = 0; // response time-out, in millisecond ticks
    unsigned char* m_buffer;
    unsigned int m_size;
    unsigned int m_multiplexer;
    unsigned long m_canId;
};
