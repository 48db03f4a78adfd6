#pragma once

#include "liboxcan/stack/can_service.h"
#include "liboxcan/stack/i_service_access.h"
#include "liboxcan/stack/sdo_callback.h"
#include "liboxcan/stack/sdo_client.h"
#include "liboxcan/stack/sdo_transfer_settings.h"
#include "liboxio/runtime/semaphore_fd_async.h"

#include <functional>
#include <memory>

class SdoLogger;

// The gateway's SDO client channel: reads and writes objects of other nodes, one request
// at a time. Before its SDO frames flow the channel connects to the server node with the
// handshake on 0x400 + own node and keeps that connection between requests.
//
// Requests from other threads take the CAN lock first (acquireCanLock) and post
// setSdoTransferSettings to the CAN thread; every request that reaches the channel ends
// in exactly one ISdoCallback::finish, and the lock is released once when it ends.
class CanClient : public CanService, public IServiceAccess {
public:
    // The channel's states.
    enum class ChannelState : uint8_t {
        Idle = 0,              // not connected, no request
        Connected = 1,         // connected to m_connectedNode; a transfer may run
        Connecting = 2,        // connection request sent, waiting for the server's response
        Releasing = 3,         // release request sent; a new connection follows
        ReleasingFailed = 4,   // release request sent after a failed transfer; the request ends
    };

    // How long a handshake step waits for its response, in milliseconds.
    static constexpr unsigned int HANDSHAKE_TIMEOUT = 1000;

    explicit CanClient(CanInterface& canInterface);
    ~CanClient() override;

    // The CAN lock, taken by the requesting thread before a request is posted.
    bool acquireCanLock();
    oxio::SemaphoreFdAsync& canlock() { return m_canLock; }

    void createSdoTransfer(unsigned int address, unsigned char node, SdoProtocol protocol,
        const std::shared_ptr<ISdoCallback>& callback, void* data, unsigned int len,
        std::function<void(unsigned int, unsigned int)> progress);
    // Starts a request on the CAN thread; the requester holds the CAN lock.
    void setSdoTransferSettings(SdoTransferSettings& settings);
    bool checkDestinationNodeValid(unsigned char node);
    std::unique_ptr<SdoClient> sdoClientFactory(SdoProtocol protocol, unsigned long address, unsigned long canId,
        unsigned char* data, unsigned int len);

    // A connection response of `serverNode` addressed to this client.
    void mpdoNewConnectionState(unsigned int serverNode, bool connected);
    void canNodeReset(unsigned int node) override;

    void handleRecvCanMsg(can_msg* msg) override;
    void time_highResTick() override;
    // Idle, or connected without a transfer: nothing counts down.
    bool needsHighResTick() const override
    {
        return m_state != ChannelState::Idle && (m_state != ChannelState::Connected || m_transfer != nullptr);
    }

    // IServiceAccess, for the client transfer.
    int handleSendMsg(can_msg* msg) override;
    CanSettings getCanSettings() override;
    ICanObject* getCanObject(unsigned long address) override;

    void setSdoLogger(std::shared_ptr<SdoLogger>& logger);

    ChannelState channelState() const { return m_state; }
    unsigned int connectedNode() const { return m_connectedNode; }
    bool transferActive() const { return m_transfer != nullptr; }
    // A request has reached the channel and not finished yet.
    bool requestActive() const { return m_requestActive; }

    // Steps of the channel.
    void connect();
    void disconnect();
    void handleConnect();
    void sendInitTransferPacket();
    void time_setupSdoChannel();
    void sdoFinish(SdoTransferState state);

private:
    uint8_t ownNode() const;
    void sendHandshake(bool release, unsigned int server);
    void writeEvent(const char* text, unsigned int number, bool withNumber);

    oxio::SemaphoreFdAsync m_canLock;
    std::shared_ptr<SdoLogger> m_sdoLogger;
    std::unique_ptr<SdoClient> m_transfer;
    std::shared_ptr<ISdoCallback> m_callback;
    bool m_requestActive = false;
    ChannelState m_state = ChannelState::Idle;
    unsigned int m_destination = 0;
    unsigned int m_connectedNode = 0;
    unsigned int m_handshakeTimer = 0;
    bool m_retryMark = false;
};
