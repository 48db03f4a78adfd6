#pragma once

#include "liboxcan/service/can_task.h"
#include "liboxcan/service/feature.h"
#include "liboxcan/stack/can_node_info.h"
#include "liboxio/mqtt/mqtt_subscription.h"
#include "liboxio/runtime/timeout.h"

#include <bitset>
#include <map>
#include <memory>
#include <string>

// Publishes the nodes present on the bus ("can/interface/nodes", retained) whenever the
// core reports a change, with each node's designation read from the node itself (object
// 0x2512/0) for newly operational nodes, on request and once a day. Held by the MQTT
// binding on every device; runs on the CAN thread.
class NodeInfoHandler : public Feature {
public:
    static constexpr unsigned int NODE_COUNT = 63;
    static constexpr unsigned int DESIGNATION_INDEX = 0x2512;
    static constexpr unsigned int DESIGNATION_SUBINDEX = 0;
    // Room of the designation read: a 2-byte type word, then at most 32 UTF-16 characters
    // and their terminating zero.
    static constexpr unsigned int DESIGNATION_BUFFER = 68;
    static constexpr unsigned int DAILY_MS = 86400000;

    NodeInfoHandler() = default;
    ~NodeInfoHandler() override;

    bool setup(MqttCb& binding) override;
    // Ends the read-out, the subscription and the daily refresh; the binding does this on
    // its way out while its client is still connected, so the unsubscription reaches the
    // broker.
    void stop();
    void handleCanNodeEvent(const CanNodeInfoEvent* events, unsigned int count);
    void subNodesLoadDesignation(const char* topic, const char* payload, unsigned int len);
    // All nodes are read again (the daily refresh).
    void dailyRefresh();

    void startReadDesignation();
    bool publishCanNodes();
    bool serializeNodeInfo(const CanNodeInfo* table, unsigned int count, std::string& out) const;
    static bool designationLoadSupportedFor(oxio::DeviceCode code);
    // The text of a designation object as read: UTF-16LE from byte 2 to the first zero
    // character or the end of the bytes received.
    static std::string decodeDesignation(const unsigned char* data, unsigned int len);

    bool readerRunning() const { return m_reader.running(); }
    const std::map<unsigned int, std::string>& designations() const { return m_designations; }

private:
    CanTask readDesignation();

    CanTask m_reader;
    std::bitset<NODE_COUNT> m_pendingNodes;
    std::map<unsigned int, std::string> m_designations;
    MqttCb* m_binding = nullptr;
    std::unique_ptr<MqttSubCb> m_subLoad;
    std::unique_ptr<TimeoutCb> m_daily;
};
