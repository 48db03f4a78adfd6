#pragma once

#include "liboxcan/stack/can_service.h"
#include "liboxcan/stack/i_service_access.h"
#include "liboxcan/stack/sdo_server.h"

#include <memory>

class SdoLogger;

// One SDO server channel: serves one client node at a time from its first request until
// the transfer ends, the client's connection is reset or the client node is reset. The
// buffer is the container's and outlives the channel.
class CanServer : public CanService, public IServiceAccess {
public:
    CanServer(CanInterface& canInterface, unsigned char* buffer, unsigned int size);
    ~CanServer() override;

    void handleRecvCanMsg(can_msg* msg) override;
    void time_highResTick() override;
    bool needsHighResTick() const override { return m_transfer != nullptr; }

    int handleSendMsg(can_msg* msg) override;
    CanSettings getCanSettings() override;
    ICanObject* getCanObject(unsigned long address) override;

    // The client node served; 0 = free.
    unsigned int getClientId() const { return m_clientNode; }
    bool transferActive() const { return m_transfer != nullptr; }
    // Drops the transfer and frees the channel.
    void reset();
    std::unique_ptr<SdoServer> sdoServerFactory(can_msg& request, unsigned long canId, unsigned char* buffer,
        unsigned int size);

    void setSdoLogger(std::shared_ptr<SdoLogger> logger) { m_sdoLogger = std::move(logger); }

private:
    // Event texts go to the log stream while the high byte of the logging settings is set.
    bool writesEvents() const { return m_logStream != nullptr && (m_logSettings >> 8) != 0; }
    void finishTransfer(SdoTransferState state, const char* how);

    unsigned int m_clientNode = 0;
    std::unique_ptr<SdoServer> m_transfer;
    unsigned char* m_buffer;
    unsigned int m_size;
    std::shared_ptr<SdoLogger> m_sdoLogger;
};
