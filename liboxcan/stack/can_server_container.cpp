/*
 * Routes SDO requests from connected clients to a fixed set of server channels, each with its own
 * buffer allocated here. A frame is served only when the client's entry in the connection table
 * holds exactly the frame's identifier. It then goes to the channel already serving that client,
 * or else to the first free one, or else an abort is sent back. mpdoCreateConnection and
 * mpdoResetConnection set and clear the entries. Dropping a connection or resetting a node also
 * frees that client's channels. The logging settings, the stream and the SDO logger given to the
 * container are passed on to every channel.
 */
#include "liboxcan/stack/can_server_container.h"

#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/sdo_frame.h"
#include "liboxcan/stack/sdo_logger.h"
#include "liboxcan/stack/sdo_transfer.h"
#include "liboxio/runtime/log.h"

using oxio::Log;

namespace {
constexpr uint32_t SDO_REQUEST_TO_RESPONSE = 0x80; // 0x640 + c is answered on 0x5C0 + c
}

CanServerContainer::CanServerContainer(CanInterface& canInterface, unsigned char count, unsigned int bufferSize)
    : CanService(canInterface), m_sdoLogger(std::make_shared<SdoLogger>())
{
    m_buffers.reserve(count);
    m_channels.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
        // If an allocation throws, the buffers and channels already built are released by their
        // owning vectors.
        m_buffers.emplace_back(new unsigned char[bufferSize]);
        m_channels.push_back(std::make_unique<CanServer>(canInterface, m_buffers.back().get(), bufferSize));
        m_channels.back()->setSdoLogger(m_sdoLogger);
    }
}

CanServerContainer::~CanServerContainer() = default;

void CanServerContainer::handleRecvCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    if (logsFrames()) {
        *m_logStream << *msg;
    }
    if (logsDecoded()) {
        m_sdoLogger->log_client_msg(*msg, m_logStream);
    }
    unsigned int client = msg->msg_id & CanInterface::NODE_MASK;
    // Masking gives 0 to 63, so node 63 is dropped here. A frame whose identifier differs from the
    // one recorded at connection is ignored without any reply.
    if (client > MAX_CLIENT_NODE || m_connections[client].requestId != msg->msg_id) {
        return;
    }
    CanServer* target = nullptr;
    // A client already being served keeps its channel, so every segment of one transfer reaches
    // the same transfer object.
    for (auto& channel : m_channels) {
        if (channel->getClientId() == client) {
            target = channel.get();
            break;
        }
    }
    if (target == nullptr) {
        for (auto& channel : m_channels) {
            if (channel->getClientId() == 0) {
                target = channel.get();
                break;
            }
        }
    }
    if (target != nullptr) {
        target->handleRecvCanMsg(msg);
        return;
    }
    // A request on 0x645 gets its abort on 0x5C5, with the request's multiplexer echoed.
    can_msg abort = SdoFrame::abort(msg->msg_id - SDO_REQUEST_TO_RESPONSE, SdoFrame::multiplexer(*msg), SDO_ABORT_GENERAL);
    // The abort bypasses the channels, so only frame logging applies to it, not the decoded form.
    if (logsFrames()) {
        m_canInterface.logCanMsg(&abort);
    }
    m_canInterface.sendCanMsg(&abort);
    Log::printOxSystemLog(3, "server: all server handlers busy\n");
}

void CanServerContainer::time_highResTick()
{
    for (auto& channel : m_channels) {
        channel->time_highResTick();
    }
}

bool CanServerContainer::needsHighResTick() const
{
    for (const auto& channel : m_channels) {
        if (channel->needsHighResTick()) {
            return true;
        }
    }
    return false;
}

void CanServerContainer::canNodeReset(unsigned int node)
{
    // Node numbers above 62 have no table entry and are ignored.
    if (node > MAX_CLIENT_NODE) {
        return;
    }
    // Once the entry is cleared, frames from this node are refused until it connects again.
    m_connections[node] = Connection{};
    freeChannelsOf(node);
}

void CanServerContainer::mpdoCreateConnection(unsigned int clientNode, unsigned int requestId)
{
    if (clientNode > MAX_CLIENT_NODE) {
        return;
    }
    m_connections[clientNode] = Connection{requestId, static_cast<uint8_t>(clientNode)};
}

void CanServerContainer::mpdoResetConnection(unsigned int clientNode)
{
    // Without a recorded connection nothing is reset, and channels serving this node are left as
    // they are.
    if (clientNode > MAX_CLIENT_NODE || m_connections[clientNode].requestId == 0) {
        return;
    }
    m_connections[clientNode] = Connection{};
    freeChannelsOf(clientNode);
}

CanServerContainer::Connection CanServerContainer::connection(unsigned int clientNode) const
{
    return clientNode <= MAX_CLIENT_NODE ? m_connections[clientNode] : Connection{};
}

void CanServerContainer::freeChannelsOf(unsigned int clientNode)
{
    // Free channels report client 0, so node 0 is skipped rather than resetting every free
    // channel.
    if (clientNode == 0) {
        return;
    }
    for (auto& channel : m_channels) {
        if (channel->getClientId() == clientNode) {
            channel->reset();
        }
    }
}

void CanServerContainer::setLoggingSettings(CanLogSettings settings)
{
    CanService::setLoggingSettings(settings);
    for (auto& channel : m_channels) {
        channel->setLoggingSettings(settings);
    }
}

void CanServerContainer::setLoggingStream(std::ostream* stream)
{
    CanService::setLoggingStream(stream);
    for (auto& channel : m_channels) {
        channel->setLoggingStream(stream);
    }
}

void CanServerContainer::setSdoLogger(std::shared_ptr<SdoLogger>& logger)
{
    // A null logger is ignored, so the channels keep the logger they already have.
    if (!logger) {
        return;
    }
    m_sdoLogger = logger;
    for (auto& channel : m_channels) {
        channel->setSdoLogger(logger);
    }
}
