#pragma once

#include "liboxcan/stack/can_service.h"

#include <cstdint>

// The SDO connection handshake on function code 0x400: connection and release requests of
// clients addressed to this node (answered, and entered into the server container's
// connection table), and the servers' responses (handed to this node's client channel, or
// noted in the node table for other clients).
class MpdoAdressHandler : public CanService {
public:
    explicit MpdoAdressHandler(CanInterface& canInterface);

    void handleRecvCanMsg(can_msg* msg) override;
    void sendServerConnectResponse(unsigned char clientNode);
    void sendServerDisconnectResponse(unsigned char clientNode);

private:
    void handleResponse(const can_msg& msg, unsigned int sender);
    void handleConnectRequest(const can_msg& msg, unsigned int sender);
    void handleReleaseRequest(const can_msg& msg);
    void send(can_msg msg);
    uint8_t ownNode() const;
};
