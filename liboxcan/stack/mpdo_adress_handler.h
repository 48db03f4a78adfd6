#pragma once

#include "liboxcan/stack/can_service.h"

#include <cstdint>
#include <memory>

class CanClient;
class CanServerContainer;

// The SDO connection handshake on function code 0x400: connection and release requests of
// clients addressed to this node (answered, and entered into the server container's
// connection table), and the servers' responses (handed to this node's client channel, or
// noted in the node table for other clients). The client channel and the server container
// are those installed beside it (installSdoServices).
class MpdoAdressHandler : public CanService {
public:
    MpdoAdressHandler(CanInterface& canInterface, std::shared_ptr<CanClient> client,
        std::shared_ptr<CanServerContainer> servers);

    void handleRecvCanMsg(can_msg* msg) override;
    void sendServerConnectResponse(unsigned char clientNode);
    void sendServerDisconnectResponse(unsigned char clientNode);

private:
    void handleResponse(const can_msg& msg, unsigned int sender);
    void handleConnectRequest(const can_msg& msg, unsigned int sender);
    void handleReleaseRequest(const can_msg& msg);
    void send(can_msg msg);
    uint8_t ownNode() const;

    std::shared_ptr<CanClient> m_client;
    std::shared_ptr<CanServerContainer> m_servers;
};
