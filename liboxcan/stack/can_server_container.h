#pragma once

#include "liboxcan/stack/can_server.h"
#include "liboxcan/stack/can_service.h"

#include <cstdint>
#include <memory>
#include <vector>

class SdoLogger;

// The gateway's SDO server: a fixed set of server channels through which other nodes read
// and write the object dictionary, and the table of the clients connected to this node.
// Only a client that has connected (handshake on 0x400, see MpdoAdressHandler) is served.
class CanServerContainer : public CanService {
public:
    static constexpr unsigned char DEFAULT_CHANNELS = 4;
    static constexpr unsigned int DEFAULT_BUFFER_SIZE = 250000;
    static constexpr unsigned int MAX_CLIENT_NODE = 62;

    struct Connection {
        uint32_t requestId = 0; // the identifier the client's requests come with; 0 = none
        uint8_t node = 0;
    };

    // Throws std::bad_alloc when a channel's buffer cannot be had.
    CanServerContainer(CanInterface& canInterface, unsigned char count = DEFAULT_CHANNELS,
        unsigned int bufferSize = DEFAULT_BUFFER_SIZE);
    ~CanServerContainer() override;

    void handleRecvCanMsg(can_msg* msg) override;
    void time_highResTick() override;
    bool needsHighResTick() const override;
    void canNodeReset(unsigned int node) override;

    void mpdoCreateConnection(unsigned int clientNode, unsigned int requestId);
    void mpdoResetConnection(unsigned int clientNode);
    Connection connection(unsigned int clientNode) const;

    void setLoggingSettings(CanLogSettings settings) override;
    void setLoggingStream(std::ostream* stream) override;
    void setSdoLogger(std::shared_ptr<SdoLogger>& logger);

    unsigned int channelCount() const { return static_cast<unsigned int>(m_channels.size()); }
    CanServer& channel(unsigned int index) { return *m_channels.at(index); }

private:
    void freeChannelsOf(unsigned int clientNode);

    std::vector<std::unique_ptr<unsigned char[]>> m_buffers;
    std::vector<std::unique_ptr<CanServer>> m_channels;
    std::shared_ptr<SdoLogger> m_sdoLogger;
    Connection m_connections[MAX_CLIENT_NODE + 1];
};
