/*
 * Handles received frames of the SDO connection handshake, dispatching each by its index. A
 * connect or release request naming this node as server updates the server container and is
 * answered through MpdoConnectionFrame and the CanInterface. A connect request to another server
 * drops that client's entry. A response goes to this node's client channel, or into the node table
 * for other clients.
 */
#include "liboxcan/stack/mpdo_adress_handler.h"

#include "liboxcan/stack/can_client.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_server_container.h"
#include "liboxcan/stack/mpdo_connection_frame.h"

#include <ios>

namespace Frame = MpdoConnectionFrame;

MpdoAdressHandler::MpdoAdressHandler(CanInterface& canInterface, std::shared_ptr<CanClient> client,
    std::shared_ptr<CanServerContainer> servers)
    : CanService(canInterface), m_client(std::move(client)), m_servers(std::move(servers))
{
}

uint8_t MpdoAdressHandler::ownNode() const
{
    return static_cast<uint8_t>(m_canInterface.getCanSettings().nodeNumber & CanInterface::NODE_MASK);
}

void MpdoAdressHandler::handleRecvCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    if (logsFrames()) {
        *m_logStream << *msg;
    }
    // Requests come on FC_MPDO + client and responses on FC_MPDO + server, so this is the node
    // that sent the frame.
    unsigned int sender = msg->msg_id & CanInterface::NODE_MASK;
    // Frames with any other index are ignored.
    switch (Frame::index(*msg)) {
    case Frame::INDEX_RESPONSE:
        handleResponse(*msg, sender);
        break;
    case Frame::INDEX_CONNECT:
        handleConnectRequest(*msg, sender);
        break;
    case Frame::INDEX_RELEASE:
        handleReleaseRequest(*msg);
        break;
    default:
        break;
    }
}

void MpdoAdressHandler::handleResponse(const can_msg& msg, unsigned int sender)
{
    uint32_t value = Frame::value(msg);
    bool released = (value & Frame::RELEASED_FLAG) != 0;
    // Bit 31 lies outside this mask, so release responses pass the check as well as connect
    // responses.
    if ((value & 0x7C0u) != Frame::SDO_REQUEST_BASE) {
        return;
    }
    unsigned int client = value & CanInterface::NODE_MASK;
    if (logsDecoded()) {
        // The flags are saved and restored so that std::dec does not stay set on the shared log
        // stream.
        std::ios_base::fmtflags flags = m_logStream->flags();
        *m_logStream << std::dec << (released ? " mpdo disconnected srv:" : " mpdo connection established srv:")
                     << sender << " to cli:" << client;
        m_logStream->flags(flags);
    }
    // The connection state handed to the client is connected unless the released flag is set.
    if (client == ownNode()) {
        if (m_client) {
            m_client->mpdoNewConnectionState(sender, !released);
        }
        return;
    }
    // Another client's connection: noted in its node record while it is monitored.
    CanNodeInfo* info = m_canInterface.getCanNodeInfo(static_cast<unsigned char>(client));
    // Only noted when the record belongs to a different controller from the one the frame arrived
    // on.
    if (info != nullptr && info->remainingTime != 0 && info->controller != msg.controller) {
        info->mpdoConnection = released ? 0 : 1;
    }
}

void MpdoAdressHandler::handleConnectRequest(const can_msg& msg, unsigned int sender)
{
    // Bytes 4 and 5 are the low two bytes of the request value: server, then client.
    unsigned int client = msg.byte(5) & 0x7Fu;
    unsigned int server = msg.byte(4) & 0x7Fu;
    if (logsDecoded()) {
        std::ios_base::fmtflags flags = m_logStream->flags();
        *m_logStream << std::dec << " mpdo connection request cli:" << client << " to srv:" << server;
        m_logStream->flags(flags);
    }
    if (server != ownNode()) {
        // The client has turned to another server.
        if (m_servers) {
            m_servers->mpdoResetConnection(client);
        }
        return;
    }
    // Built from the sender in the identifier, not from the client byte. With sender 5 and the
    // base 0x640 named in the frame header, this gives 0x645.
    unsigned int requestId = Frame::SDO_REQUEST_BASE + sender;
    if (m_servers) {
        m_servers->mpdoCreateConnection(client, requestId);
    }
    if (logsDecoded()) {
        std::ios_base::fmtflags flags = m_logStream->flags();
        *m_logStream << " establishing connection(server): " << std::hex << requestId;
        m_logStream->flags(flags);
    }
    sendServerConnectResponse(static_cast<unsigned char>(client));
}

void MpdoAdressHandler::handleReleaseRequest(const can_msg& msg)
{
    unsigned int client = msg.byte(5) & 0x7Fu;
    unsigned int server = msg.byte(4) & 0x7Fu;
    // Unlike a connect request, a release request for another server leaves the container
    // untouched.
    if (server != ownNode()) {
        return;
    }
    if (m_servers) {
        m_servers->mpdoResetConnection(client);
    }
    if (logsDecoded()) {
        std::ios_base::fmtflags flags = m_logStream->flags();
        *m_logStream << " closing connection(server): " << std::hex << (Frame::SDO_REQUEST_BASE + client);
        m_logStream->flags(flags);
    }
    sendServerDisconnectResponse(static_cast<unsigned char>(client));
}

void MpdoAdressHandler::sendServerConnectResponse(unsigned char clientNode)
{
    send(Frame::connectResponse(ownNode(), clientNode));
}

void MpdoAdressHandler::sendServerDisconnectResponse(unsigned char clientNode)
{
    send(Frame::releaseResponse(ownNode(), clientNode));
}

// The frame is taken by value, so the pointer passed on refers to this call's own copy.
void MpdoAdressHandler::send(can_msg msg)
{
    if (logsFrames()) {
        m_canInterface.logCanMsg(&msg);
    }
    m_canInterface.sendCanMsg(&msg);
}
