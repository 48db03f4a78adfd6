/*
 * Runs one SDO server channel. The first request from a client claims the channel and creates a
 * transfer object chosen by the frame's command specifier. Later frames and the millisecond ticks
 * go to that transfer. When it reports anything but SDO_IN_PROGRESS, the channel drops it and
 * becomes free. Replies leave through handleSendMsg, which logs them and then sends them through
 * the interface on SDO_RESPONSE_BASE plus the client's node number.
 */
#include "liboxcan/stack/can_server.h"

#include "liboxcan/stack/can_function_codes.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/sdo_block_factory.h"
#include "liboxcan/stack/sdo_download_server.h"
#include "liboxcan/stack/sdo_frame.h"
#include "liboxcan/stack/sdo_logger.h"
#include "liboxcan/stack/sdo_upload_server.h"
#include "liboxio/runtime/log.h"

using oxio::Log;

namespace {
constexpr uint32_t SDO_RESPONSE_BASE = oxcan::FC_SDO_RESPONSE_ALT;
}

CanServer::CanServer(CanInterface& canInterface, unsigned char* buffer, unsigned int size)
    : CanService(canInterface), m_buffer(buffer), m_size(size), m_sdoLogger(std::make_shared<SdoLogger>())
{
}

CanServer::~CanServer() = default;

void CanServer::handleRecvCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    unsigned int client = msg->msg_id & CanInterface::NODE_MASK;
    // The client is recorded before the handler exists, and it is cleared again when no handler
    // can be created, so a failed request leaves the channel free.
    if (m_clientNode == 0) {
        m_clientNode = client;
    }
    if (!m_transfer) {
        // The reply identifier is fixed here for the whole transfer: client node 5 is answered on
        // SDO_RESPONSE_BASE + 5.
        m_transfer = sdoServerFactory(*msg, SDO_RESPONSE_BASE + client, m_buffer, m_size);
        if (!m_transfer) {
            m_clientNode = 0;
            Log::printOxSystemLog(3, "error server: new sdo handler could not be created\n");
            // An abort is never answered: the client has ended whatever it had begun.
            if (!SdoFrame::isAbort(*msg)) {
                SdoTransfer::sendAbortTransfer(
                    *this, SDO_RESPONSE_BASE + client, SDO_ABORT_NO_HANDLER, SdoFrame::multiplexer(*msg));
            }
            return;
        }
        if (writesEvents()) {
            *m_logStream << '\n' << "server: new sdo handler created";
        }
    }
    // Every frame, the initiating one included, is handed to the transfer, so an exchange of a
    // single frame can finish right away.
    SdoTransferState result = m_transfer->recvMessage(msg);
    if (result != SDO_IN_PROGRESS) {
        finishTransfer(result, "server: sdo handler finished transfer with state (");
    }
}

void CanServer::time_highResTick()
{
    if (!m_transfer) {
        return;
    }
    SdoTransferState result = m_transfer->timeTick();
    if (result != SDO_IN_PROGRESS) {
        finishTransfer(result, "server: sdo handler finished transfer in timeTick with state (");
    }
}

void CanServer::finishTransfer(SdoTransferState state, const char* how)
{
    // Any end state, success or failure, drops the transfer and frees the channel before the text
    // is written.
    reset();
    if (writesEvents()) {
        // The stream is shared with other services, so its format flags are restored after
        // std::dec is applied.
        std::ios_base::fmtflags flags = m_logStream->flags();
        *m_logStream << '\n' << how << std::dec << static_cast<unsigned int>(state) << ") "
                     << sdoTransferStateToString(state);
        m_logStream->flags(flags);
    }
}

void CanServer::reset()
{
    // The buffer belongs to the container and is untouched; only the transfer and the claim on the
    // channel go.
    m_transfer.reset();
    m_clientNode = 0;
}

std::unique_ptr<SdoServer> CanServer::sdoServerFactory(can_msg& request, unsigned long canId, unsigned char* buffer,
    unsigned int size)
{
    unsigned int multiplexer = SdoFrame::multiplexer(request);
    // Unknown specifiers give null, and the caller then answers with an abort unless the frame is
    // itself an abort.
    switch (SdoFrame::specifier(request)) {
    case SdoFrame::CLIENT_INITIATE_DOWNLOAD:
        return std::make_unique<SdoDownloadServer>(*this, buffer, size, canId, multiplexer);
    case SdoFrame::CLIENT_INITIATE_UPLOAD:
        return std::make_unique<SdoUploadServer>(*this, buffer, size, canId, multiplexer);
    case SdoFrame::BLOCK_UPLOAD:
    case SdoFrame::BLOCK_DOWNLOAD:
        return sdoBlockServerFactory(*this, request, canId, buffer, size);
    default:
        return nullptr;
    }
}

int CanServer::handleSendMsg(can_msg* msg)
{
    // The frame is logged before it is sent, so a log line appears even when the send returns -1.
    if (logsFrames()) {
        m_canInterface.logCanMsg(msg);
    }
    if (logsDecoded()) {
        m_sdoLogger->log_server_msg(*msg, m_logStream);
    }
    return m_canInterface.sendCanMsg(msg);
}

CanSettings CanServer::getCanSettings()
{
    return m_canInterface.getCanSettings();
}

ICanObject* CanServer::getCanObject(unsigned long address)
{
    return m_canInterface.getCanObject(address);
}
