/*
 * Common plumbing of every SDO transfer: recvMessage filters null and abort frames before a
 * subclass's handleMessage sees them, and aborts go out through the IServiceAccess the transfer
 * was built with.
 */
#include "liboxcan/stack/sdo_transfer.h"

#include "liboxcan/stack/sdo_frame.h"

SdoTransfer::SdoTransfer(IServiceAccess& access, unsigned char* buffer, unsigned int size, unsigned long canId,
    unsigned int multiplexer)
    : m_access(access), m_buffer(buffer), m_size(size), m_multiplexer(multiplexer), m_canId(canId)
{
}

SdoTransferState SdoTransfer::recvMessage(can_msg* msg)
{
    // A null frame changes nothing; the transfer keeps running.
    if (msg == nullptr) {
        return SDO_IN_PROGRESS;
    }
    // Checked here so no subclass has to recognise an abort.
    if (isAbortMessage(msg)) {
        return SDO_ABORTED_BY_PEER;
    }
    return handleMessage(msg);
}

bool SdoTransfer::isAbortMessage(can_msg* msg)
{
    return msg != nullptr && SdoFrame::isAbort(*msg);
}

void SdoTransfer::sendAbortTransfer(SdoAbortCode code, unsigned long multiplexer)
{
    sendAbortTransfer(m_access, m_canId, code, multiplexer);
}

// The static form lets code without a transfer object send an abort on a given CAN ID.
void SdoTransfer::sendAbortTransfer(IServiceAccess& access, unsigned long canId, SdoAbortCode code,
    unsigned long multiplexer)
{
    can_msg msg = SdoFrame::abort(static_cast<uint32_t>(canId), static_cast<uint32_t>(multiplexer), code);
    access.handleSendMsg(&msg);
}

unsigned int SdoTransfer::getCanTimeout(CanBusRate rate)
{
    // Rate values 1 to 6 give shorter pacing, e.g. 3 gives 5 ms; any other value falls back to the
    // longest, 44.
    switch (static_cast<int>(rate)) {
    case 1:
        return 22;
    case 2:
        return 11;
    case 3:
        return 5;
    case 4:
        return 3;
    case 5:
        return 2;
    case 6:
        return 1;
    default:
        return 44;
    }
}
