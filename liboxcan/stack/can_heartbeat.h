#pragma once

#include "liboxcan/stack/can_msg.h"
#include "liboxcan/stack/can_node_info.h"
#include "liboxcan/stack/can_service.h"
#include "liboxio/device/device_code.h"

// Announces the gateway (and the CAN-over-Ethernet nodes it represents) every 10 s and
// watches the heartbeats of the other nodes: keeps the node table and reports node
// registrations, device changes, boot-ups and losses.
class CanHeartbeat : public CanService {
public:
    static constexpr uint32_t FUNCTION_CODE = 0x700;
    static constexpr unsigned int PERIOD_S = 10;
    // A node counts as lost this long after its last operational heartbeat.
    static constexpr uint16_t NODE_TIMEOUT_S = 22;
    static constexpr uint8_t REPRESENTED_DEVICE_ID = 127;
    static constexpr unsigned int MAX_NODE = 62;

    explicit CanHeartbeat(CanInterface& canInterface);

    void handleRecvCanMsg(can_msg* msg) override;
    void time_lowResTick() override;

    void activateBroadcastForCoeNode(unsigned int node);
    void updateCanNodeInfoCoe(unsigned int node);
    bool representsCoeNode(unsigned int node) const { return node >= 1 && node <= MAX_NODE && m_coeNodes[node - 1]; }

    void log_heartbeatPackage(can_msg* msg);
    static can_msg buildHeartbeatV1(unsigned char node, DeviceCanState state);
    static can_msg buildHeartbeatV2(unsigned char node, DeviceCanState state, oxio::DeviceCode code,
        unsigned char subGeneration, unsigned char features);

private:
    void sendOwnHeartbeat();
    void sendCoeHeartbeat(unsigned int node, bool logIt);
    void superviseNodes();
    void publish(const CanNodeInfoEvent& event);

    DeviceCanState m_state = DEVICE_CAN_STATE_OPERATIONAL;
    can_msg m_v1;
    can_msg m_v2;
    unsigned int m_countdown = PERIOD_S;
    bool m_coeNodes[MAX_NODE] = {};
};
