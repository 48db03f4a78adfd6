/*
 * Runs the client side of SDO transfers, one request at a time. setSdoTransferSettings builds a
 * transfer for the requested protocol. handleConnect then brings the channel to the destination
 * node through MPDO connect and release handshakes. The state in m_state is driven by
 * mpdoNewConnectionState, canNodeReset and the high-resolution tick, and frames addressed to this
 * node are fed to the transfer. A request ends in sdoFinish, which gives back the lock and hands
 * the byte count and buffer to the callback.
 */
#include "liboxcan/stack/can_client.h"

#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/mpdo_connection_frame.h"
#include "liboxcan/stack/sdo_block_factory.h"
#include "liboxcan/stack/sdo_download_client.h"
#include "liboxcan/stack/sdo_frame.h"
#include "liboxcan/stack/sdo_logger.h"
#include "liboxcan/stack/sdo_upload_client.h"
#include "liboxio/runtime/log.h"

#include <cstdlib>

using oxio::Log;

CanClient::CanClient(CanInterface& canInterface)
    : CanService(canInterface), m_canLock(1), m_sdoLogger(std::make_shared<SdoLogger>())
{
}

CanClient::~CanClient()
{
    // A request still open at shutdown is told so; its lock goes with the channel.
    if (m_requestActive) {
        // sdoFinish also frees the transfer's buffer or hands it to the callback.
        sdoFinish(SDO_NODE_RESET);
    }
}

bool CanClient::acquireCanLock()
{
    return m_canLock.acquire(0);
}

uint8_t CanClient::ownNode() const
{
    // The own node is the configured node number masked by NODE_MASK; it addresses request frames
    // and filters received ones.
    return static_cast<uint8_t>(m_canInterface.getCanSettings().nodeNumber & CanInterface::NODE_MASK);
}

void CanClient::createSdoTransfer(unsigned int address, unsigned char node, SdoProtocol protocol,
    const std::shared_ptr<ISdoCallback>& callback, void* data, unsigned int len,
    std::function<void(unsigned int, unsigned int)> progress)
{
    SdoTransferSettings settings(address, node, protocol, callback, static_cast<unsigned char*>(data), len,
        std::move(progress));
    setSdoTransferSettings(settings);
}

void CanClient::setSdoTransferSettings(SdoTransferSettings& settings)
{
    if (m_requestActive) {
        // Only the new request is refused: the running one keeps its callback and the lock.
        Log::printOxSystemLog(3, "error client: starting sdo transfer in spite of already active transfer\n");
        if (std::shared_ptr<ISdoCallback> callback = settings.callback) {
            // The refused requester gets SDO_CLIENT_BUSY with no data, while m_callback,
            // m_transfer and the lock stay with the running request.
            callback->finish(SDO_CLIENT_BUSY, 0, nullptr);
        }
        return;
    }
    m_callback = settings.callback;
    // The request is marked active before validation, so the failures below end through sdoFinish
    // and give the lock back.
    m_requestActive = true;
    m_retryMark = false;
    // For example, node 0 or node 64 fails, while a node without a table entry passes.
    if (!checkDestinationNodeValid(settings.node)) {
        Log::printOxSystemLog(3, "error client: sdo transfer node error\n");
        sdoFinish(SDO_NODE_RESET);
        return;
    }
    m_transfer = sdoClientFactory(settings.protocol, settings.address,
        MpdoConnectionFrame::SDO_REQUEST_BASE + ownNode(), settings.data, settings.len);
    if (!m_transfer) {
        Log::printOxSystemLog(3, "error client: creating new sdo handler failed\n");
        sdoFinish(SDO_NOT_STARTED);
        return;
    }
    // The destination is set only once a transfer exists; handleConnect compares it with the node
    // already connected.
    m_destination = settings.node;
    if (settings.progress) {
        m_transfer->setUserCallbackInfo(settings.progress);
    }
    handleConnect();
}

bool CanClient::checkDestinationNodeValid(unsigned char node)
{
    if (node == 0 || node >= 64) {
        return false;
    }
    const CanNodeInfo* info = m_canInterface.getCanNodeInfo(node);
    if (info == nullptr) {
        return true;
    }
    return info->remainingTime != 0 && info->subGeneration <= 1;
}

std::unique_ptr<SdoClient> CanClient::sdoClientFactory(SdoProtocol protocol, unsigned long address,
    unsigned long canId, unsigned char* data, unsigned int len)
{
    auto multiplexer = static_cast<unsigned int>(address);
    switch (protocol) {
    case SDO_PROTOCOL_UPLOAD:
        return std::make_unique<SdoUploadClient>(*this, data, len, canId, multiplexer, true);
    case SDO_PROTOCOL_DOWNLOAD:
        if (data == nullptr && len != 0) {
            return nullptr;
        }
        return std::make_unique<SdoDownloadClient>(*this, data, len, canId, multiplexer, true);
    case SDO_PROTOCOL_BLOCK_DOWNLOAD:
    case SDO_PROTOCOL_BLOCK_UPLOAD:
        return sdoBlockClientFactory(*this, protocol, address, canId, data, len);
    }
    return nullptr;
}

void CanClient::handleConnect()
{
    // Connected to the destination already, the transfer starts at once. Connected elsewhere, the
    // channel releases first, and mpdoNewConnectionState moves on to connecting once the old
    // server confirms.
    if (m_connectedNode != 0 && m_connectedNode == m_destination) {
        m_state = ChannelState::Connected;
        sendInitTransferPacket();
    } else if (m_connectedNode != 0) {
        m_state = ChannelState::Releasing;
        disconnect();
    } else {
        m_state = ChannelState::Connecting;
        connect();
    }
}

void CanClient::sendInitTransferPacket()
{
    if (m_state != ChannelState::Connected || !m_transfer) {
        return;
    }
    SdoTransferState result = m_transfer->sendInitialMessage();
    if (result != SDO_IN_PROGRESS) {
        sdoFinish(result);
    }
}

void CanClient::sendHandshake(bool release, unsigned int server)
{
    uint8_t own = ownNode();
    // A release goes to the connected server and a connect request to the destination; both frames
    // carry the own node.
    can_msg msg = release ? MpdoConnectionFrame::releaseRequest(own, static_cast<uint8_t>(server))
                          : MpdoConnectionFrame::connectRequest(own, static_cast<uint8_t>(server));
    if (logsFrames()) {
        m_canInterface.logCanMsg(&msg);
    }
    if (logsDecoded()) {
        std::ios_base::fmtflags flags = m_logStream->flags();
        if (release) {
            *m_logStream << std::dec << " mpdo disconnection request cli:" << unsigned(own) << " to srv:" << server;
        } else {
            *m_logStream << std::dec << " mpdo connection request cli:" << unsigned(own) << " to cli:" << server;
        }
        m_logStream->flags(flags);
    }
    m_canInterface.sendCanMsg(&msg);
}

void CanClient::connect()
{
    // Each handshake restarts the countdown that time_setupSdoChannel decrements.
    m_handshakeTimer = HANDSHAKE_TIMEOUT;
    sendHandshake(false, m_destination);
}

void CanClient::disconnect()
{
    m_handshakeTimer = HANDSHAKE_TIMEOUT;
    sendHandshake(true, m_connectedNode);
}

void CanClient::mpdoNewConnectionState(unsigned int serverNode, bool connected)
{
    if (connected) {
        // Only the answer to our own pending connection request counts.
        if (m_state != ChannelState::Connecting || serverNode != m_destination) {
            return;
        }
        m_state = ChannelState::Connected;
        m_connectedNode = serverNode;
        m_handshakeTimer = 0;
        m_retryMark = false;
        sendInitTransferPacket();
        return;
    }
    // A release counts only when it names the node we are connected to; stray or repeated releases
    // are dropped.
    if (m_connectedNode == 0 || serverNode != m_connectedNode) {
        return;
    }
    m_connectedNode = 0;
    m_handshakeTimer = 0;
    m_retryMark = false;
    switch (m_state) {
    case ChannelState::Idle:
    case ChannelState::Connecting:
        break;
    case ChannelState::Connected:
        // The server let go of us: a running transfer starts again after a new connection.
        if (m_transfer) {
            m_state = ChannelState::Connecting;
            connect();
        } else {
            m_state = ChannelState::Idle;
        }
        break;
    // The release from the old node is confirmed, so the connection to m_destination starts.
    case ChannelState::Releasing:
        m_state = ChannelState::Connecting;
        connect();
        break;
    // ReleasingFailed means the transfer has already given up, so the request ends with
    // SDO_CONNECTION_FAILED once the release is confirmed.
    case ChannelState::ReleasingFailed:
        m_state = ChannelState::Idle;
        sdoFinish(SDO_CONNECTION_FAILED);
        break;
    }
}

void CanClient::canNodeReset(unsigned int node)
{
    // Only a reset of the connected node matters; node 0 never matches, since m_connectedNode 0
    // means no connection.
    if (node == 0 || node != m_connectedNode) {
        return;
    }
    writeEvent("client: node reset, node ", node, true);
    if (m_state == ChannelState::Releasing && m_destination != node) {
        // We were leaving that node for another one anyway: go on to the new one.
        m_connectedNode = 0;
        m_retryMark = false;
        m_state = ChannelState::Connecting;
        connect();
        return;
    }
    if (m_transfer) {
        // The dynamic buffer is taken back and freed here, because the callback on this path
        // receives none.
        unsigned char* buffer = m_transfer->getAndResetDynMemPointer();
        std::free(buffer);
        m_transfer.reset();
    }
    // A release frame is still sent to the reset node before the channel drops to Idle.
    disconnect();
    m_connectedNode = 0;
    m_handshakeTimer = 0;
    m_state = ChannelState::Idle;
    // Without a pending request there is nobody to tell and no lock to give back.
    if (m_requestActive) {
        sdoFinish(SDO_NODE_RESET);
    }
}

void CanClient::handleRecvCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    if (logsFrames()) {
        *m_logStream << *msg;
    }
    if (logsDecoded()) {
        m_sdoLogger->log_server_msg(*msg, m_logStream);
    }
    uint8_t own = ownNode();
    // Only frames whose bits under NODE_MASK equal the own node are meant for this client.
    if ((msg->msg_id & CanInterface::NODE_MASK) != own) {
        return;
    }
    if (m_transfer) {
        // Frames that arrive while the channel is (re)connecting belong to no transfer.
        if (m_state != ChannelState::Connected) {
            return;
        }
        SdoTransferState result = m_transfer->recvMessage(msg);
        if (result != SDO_IN_PROGRESS) {
            sdoFinish(result);
        }
        return;
    }
    writeEvent("client: no sdo handler active, nor any data was awaited", 0, false);
    // An unexpected frame gets a general abort unless it is itself an abort, so aborts are not
    // answered with aborts.
    if (!SdoFrame::isAbort(*msg)) {
        SdoTransfer::sendAbortTransfer(*this, MpdoConnectionFrame::SDO_REQUEST_BASE + own, SDO_ABORT_GENERAL, 0);
    }
}

void CanClient::time_highResTick()
{
    switch (m_state) {
    case ChannelState::Idle:
        return;
    case ChannelState::Connected: {
        if (!m_transfer) {
            return;
        }
        SdoTransferState result = m_transfer->timeTick();
        if (result == SDO_IN_PROGRESS) {
            return;
        }
        // The transfer has sent its abort. A plain transfer may start over once on a new
        // connection; otherwise the request ends after the release.
        if (m_transfer->getReconnectOnTimeout()) {
            m_transfer->setReconnectOnTimeout(false);
            // m_transfer is kept, so once the release is confirmed the channel reconnects and the
            // transfer starts again.
            m_state = ChannelState::Releasing;
        } else {
            m_transfer.reset();
            // The transfer is dropped; after the release is answered or times out, the request
            // ends with SDO_CONNECTION_FAILED.
            m_state = ChannelState::ReleasingFailed;
        }
        m_retryMark = false;
        disconnect();
        return;
    }
    case ChannelState::Connecting:
    case ChannelState::Releasing:
    case ChannelState::ReleasingFailed:
        time_setupSdoChannel();
        return;
    }
}

void CanClient::time_setupSdoChannel()
{
    // After a handshake the counter starts at HANDSHAKE_TIMEOUT, and the branch below runs on the
    // tick that finds it at 1 or 0. For example, a counter of 3 runs it on the third tick.
    if (m_handshakeTimer > 1) {
        --m_handshakeTimer;
        return;
    }
    m_handshakeTimer = 0;
    switch (m_state) {
    case ChannelState::Connecting:
        // Connecting gets one retry: the first time-out sends the request again and sets
        // m_retryMark, and the second time-out ends the request.
        if (m_retryMark) {
            m_transfer.reset();
            m_state = ChannelState::Idle;
            sdoFinish(SDO_CONNECTION_FAILED);
        } else {
            m_retryMark = true;
            connect();
        }
        break;
    case ChannelState::Releasing:
        // A release still unanswered after its retry is taken as done: the old node is forgotten
        // and the channel connects to the destination.
        if (m_retryMark) {
            m_retryMark = false;
            m_connectedNode = 0;
            m_state = ChannelState::Connecting;
            connect();
        } else {
            m_retryMark = true;
            disconnect();
        }
        break;
    // The failed request ends without waiting any longer for the release answer.
    case ChannelState::ReleasingFailed:
        m_transfer.reset();
        m_connectedNode = 0;
        m_state = ChannelState::Idle;
        sdoFinish(SDO_CONNECTION_FAILED);
        break;
    case ChannelState::Idle:
    case ChannelState::Connected:
        break;
    }
}

void CanClient::sdoFinish(SdoTransferState state)
{
    unsigned int count = 0;
    unsigned char* buffer = nullptr;
    if (m_transfer) {
        count = m_transfer->getByteCount();
        buffer = m_transfer->getAndResetDynMemPointer();
        m_transfer.reset();
    }
    // The callback is taken out before it is called, so a new request started from inside finish()
    // sets a fresh m_callback.
    std::shared_ptr<ISdoCallback> callback = std::move(m_callback);
    m_callback.reset();
    // The lock is given back only when a request was active, so an sdoFinish without an open
    // request leaves it untouched.
    bool holdsLock = m_requestActive;
    m_requestActive = false;
    // The lock goes back before the requester hears of the end, so that a callback on the
    // CAN thread may start the next request at once.
    if (holdsLock) {
        m_canLock.release();
    }
    if (callback) {
        callback->finish(state, count, buffer);
    } else {
        // With no callback to receive it, the buffer taken from the transfer is freed here.
        std::free(buffer);
    }
}

int CanClient::handleSendMsg(can_msg* msg)
{
    if (logsFrames()) {
        m_canInterface.logCanMsg(msg);
    }
    if (logsDecoded()) {
        m_sdoLogger->log_client_msg(*msg, m_logStream);
    }
    // Frames from the transfers are logged and then sent, and the core's send result is returned
    // unchanged.
    return m_canInterface.sendCanMsg(msg);
}

CanSettings CanClient::getCanSettings()
{
    return m_canInterface.getCanSettings();
}

ICanObject* CanClient::getCanObject(unsigned long address)
{
    return m_canInterface.getCanObject(address);
}

void CanClient::setSdoLogger(std::shared_ptr<SdoLogger>& logger)
{
    if (logger) {
        m_sdoLogger = logger;
    }
}

void CanClient::writeEvent(const char* text, unsigned int number, bool withNumber)
{
    // Events are written only when a log stream exists and bits above the low byte of
    // m_logSettings are set; for example, 0x100 logs and 0x0FF does not.
    if (m_logStream == nullptr || (m_logSettings >> 8) == 0) {
        return;
    }
    std::ios_base::fmtflags flags = m_logStream->flags();
    *m_logStream << '\n' << text;
    if (withNumber) {
        *m_logStream << std::dec << number;
    }
    m_logStream->flags(flags);
}
