/*
 * Every second tick counts down from PERIOD_S; at zero it sends this node's heartbeat as a
 * one-byte and an eight-byte frame, then repeats an eight-byte heartbeat for each represented node
 * while the state is operational. Every tick also counts down each node's remaining time and
 * reports a node whose time runs out. Received heartbeats update the node table and berechtigung
 * records held by CanInterface. Events are published through the interface's ipc callback only
 * when a field a listener sees has changed.
 */
#include "liboxcan/stack/can_heartbeat.h"

#include "liboxcan/stack/can_interface.h"

#include <ios>

// Both cached frames start with node 0; sendOwnHeartbeat rewrites their identifier and bytes
// before each send, so a node number changed in the settings takes effect at the next period.
CanHeartbeat::CanHeartbeat(CanInterface& canInterface)
    : CanService(canInterface), m_v1(buildHeartbeatV1(0, DEVICE_CAN_STATE_OPERATIONAL)),
      m_v2(buildHeartbeatV2(0, DEVICE_CAN_STATE_OPERATIONAL, oxio::DeviceCode::UNKNOWN, 1, 1))
{
}

can_msg CanHeartbeat::buildHeartbeatV1(unsigned char node, DeviceCanState state)
{
    // The OR acts as an addition while the node stays below 0x100: node 5 gives identifier 0x705.
    return can_msg(1, FUNCTION_CODE | node, static_cast<uint8_t>(state), 0);
}

can_msg CanHeartbeat::buildHeartbeatV2(unsigned char node, DeviceCanState state, oxio::DeviceCode code,
    unsigned char subGeneration, unsigned char features)
{
    can_msg msg(8, FUNCTION_CODE | node, 0, 0);
    msg.setByte(0, static_cast<uint8_t>(state));
    // Only the low byte of the device code fits into the frame; higher bits are dropped.
    msg.setByte(1, static_cast<uint8_t>(static_cast<uint32_t>(code)));
    msg.setByte(2, subGeneration);
    msg.setByte(3, features);
    return msg;
}

void CanHeartbeat::publish(const CanNodeInfoEvent& event)
{
    m_canInterface.ipc()->publishCanNodeInfoChange(&event, 1);
}

void CanHeartbeat::time_lowResTick()
{
    // Starting at PERIOD_S, the count reaches zero on the tenth tick, which sends and reloads it
    // to 10, so a heartbeat goes out every tenth call.
    if (m_countdown > 0) {
        --m_countdown;
    }
    if (m_countdown == 0) {
        sendOwnHeartbeat();
        m_countdown = PERIOD_S;
        if (m_state == DEVICE_CAN_STATE_OPERATIONAL) {
            unsigned int ownNode = m_canInterface.getCanSettings().nodeNumber;
            for (unsigned int node = 1; node <= MAX_NODE; ++node) {
                if (m_coeNodes[node - 1] && node != ownNode) {
                    // The repeats stay out of the frame log; only the first one is logged.
                    sendCoeHeartbeat(node, false);
                    // Refreshing the represented node's entry restarts its remaining time on every
                    // period, so superviseNodes never reports it as lost.
                    updateCanNodeInfoCoe(node);
                }
            }
        }
    }
    // Node supervision runs on every tick, not only in the ticks that send.
    superviseNodes();
}

void CanHeartbeat::sendOwnHeartbeat()
{
    CanSettings settings = m_canInterface.getCanSettings();
    uint32_t id = FUNCTION_CODE + settings.nodeNumber;
    m_v1.setMsgID(id);
    m_v1.setByte(0, static_cast<uint8_t>(m_state));
    m_v2.setMsgID(id);
    m_v2.setByte(0, static_cast<uint8_t>(m_state));
    m_v2.setByte(1, static_cast<uint8_t>(static_cast<uint32_t>(settings.deviceCode)));
    // The own eight-byte heartbeat always announces sub generation 1 and the long analog feature.
    m_v2.setByte(2, 1);
    m_v2.setByte(3, CAN_FEATURE_LONG_ANALOG);
    m_canInterface.sendCanMsg(&m_v1);
    log_heartbeatPackage(&m_v1);
    m_canInterface.sendCanMsg(&m_v2);
    log_heartbeatPackage(&m_v2);
}

void CanHeartbeat::sendCoeHeartbeat(unsigned int node, bool logIt)
{
    can_msg msg = buildHeartbeatV2(static_cast<unsigned char>(node), DEVICE_CAN_STATE_OPERATIONAL,
        static_cast<oxio::DeviceCode>(REPRESENTED_DEVICE_ID), 1, CAN_FEATURE_LONG_ANALOG);
    m_canInterface.sendCanMsg(&msg);
    if (logIt) {
        log_heartbeatPackage(&msg);
    }
}

void CanHeartbeat::superviseNodes()
{
    // An entry whose remaining time is already zero is skipped, so a lost node is reported once
    // and is supervised again only after a new heartbeat sets its time.
    for (unsigned int node = 0; node < CanInterface::NODE_COUNT; ++node) {
        CanNodeInfo* info = m_canInterface.getCanNodeInfo(static_cast<unsigned char>(node));
        if (info == nullptr || info->remainingTime == 0) {
            continue;
        }
        if (--info->remainingTime == 0) {
            // nodeTimeoutEvent logs the loss and resets per-node service state before the event,
            // which is the only one published here with its first flag set.
            m_canInterface.nodeTimeoutEvent(node);
            publish(CanNodeInfoEvent(static_cast<uint8_t>(node), info->state, info->deviceId, info->subGeneration,
                info->features, true, false));
        }
    }
}

void CanHeartbeat::activateBroadcastForCoeNode(unsigned int node)
{
    // The range check and the already-represented test make the first heartbeat, the only logged
    // one, go out once per node.
    if (node < 1 || node > MAX_NODE || m_coeNodes[node - 1]) {
        return;
    }
    sendCoeHeartbeat(node, true);
    m_coeNodes[node - 1] = true;
    updateCanNodeInfoCoe(node);
}

void CanHeartbeat::updateCanNodeInfoCoe(unsigned int node)
{
    // This accepts up to 255, wider than MAX_NODE; getCanNodeInfo then returns null for numbers of
    // NODE_COUNT or more.
    if (node == 0 || node > 0xFF) {
        return;
    }
    CanNodeInfo* info = m_canInterface.getCanNodeInfo(static_cast<unsigned char>(node));
    if (info == nullptr) {
        return;
    }
    // changed is taken before the fields are overwritten, so the refresh on every period publishes
    // nothing while the entry already matches.
    bool changed = info->hasTimeout() || info->state != DEVICE_CAN_STATE_OPERATIONAL ||
        info->deviceId != REPRESENTED_DEVICE_ID || info->subGeneration != 1 || info->features != CAN_FEATURE_LONG_ANALOG;
    info->state = DEVICE_CAN_STATE_OPERATIONAL;
    info->remainingTime = NODE_TIMEOUT_S;
    info->deviceId = REPRESENTED_DEVICE_ID;
    info->subGeneration = 1;
    info->features = CAN_FEATURE_LONG_ANALOG;
    if (changed) {
        publish(CanNodeInfoEvent(static_cast<uint8_t>(node), DEVICE_CAN_STATE_OPERATIONAL, REPRESENTED_DEVICE_ID, 1,
            CAN_FEATURE_LONG_ANALOG, false, false));
    }
}

void CanHeartbeat::handleRecvCanMsg(can_msg* msg)
{
    if (msg == nullptr) {
        return;
    }
    // Node numbers of NODE_COUNT or more yield a null entry and the frame is dropped unlogged.
    unsigned char node = static_cast<unsigned char>(msg->msg_id & CanInterface::NODE_MASK);
    CanNodeInfo* info = m_canInterface.getCanNodeInfo(node);
    if (info == nullptr) {
        return; // node 63 is never a valid node
    }
    uint8_t state = msg->byte(0);
    if (state == DEVICE_CAN_STATE_OPERATIONAL) {
        bool changed = false;
        auto refresh = [&] {
            changed = info->state != DEVICE_CAN_STATE_OPERATIONAL || info->hasTimeout();
            info->state = DEVICE_CAN_STATE_OPERATIONAL;
            info->remainingTime = NODE_TIMEOUT_S;
        };
        // A one-byte heartbeat from a node that is not under supervision sets heartbeatMark to 3
        // before refresh restarts its time.
        if (msg->frame == 1) {
            if (info->remainingTime == 0) {
                info->heartbeatMark = 3;
            }
            refresh();
        } else if (msg->frame == 8) {
            refresh();
            berechtigung_struct record;
            m_canInterface.getNodeBerechtigung(&record, node);
            // The record is stored before the device check, so a device change at the next branch
            // resets it again straight away.
            if (record.word1 != msg->data_b) {
                berechtigung_struct fresh{0, msg->data_b, 0};
                m_canInterface.setNodeBerechtigung(&fresh, node);
            }
            uint8_t announced = msg->byte(1);
            uint8_t stored = info->deviceId;
            if (stored != 0 && stored != announced) {
                info->deviceId = 0;
                m_canInterface.resetNodeBerechtigung(node);
                // changed may already be true from refresh, so a returning node with a different
                // device gives this event and then the one below with device id 0.
                publish(CanNodeInfoEvent(node, DEVICE_CAN_STATE_OPERATIONAL, 0, info->subGeneration, info->features,
                    false, true));
            } else if (stored == announced) {
                info->subGeneration = msg->byte(2);
                info->features = msg->byte(3);
            } else if (announced != 0) {
                info->deviceId = announced;
                info->subGeneration = msg->byte(2);
                info->features = msg->byte(3);
                info->heartbeatMark = 3;
                berechtigung_struct fresh{0, msg->data_b, 0};
                m_canInterface.setNodeBerechtigung(&fresh, node);
                changed = true;
            }
        }
        if (changed) {
            publish(CanNodeInfoEvent(node, DEVICE_CAN_STATE_OPERATIONAL, info->deviceId, info->subGeneration,
                info->features, false, false));
        }
    } else if (state == DEVICE_CAN_STATE_BOOTUP) {
        bool hadDevice = info->deviceId != 0 || info->subGeneration != 0 || info->features != 0;
        m_canInterface.resetNodeBerechtigung(node);
        info->deviceId = 0;
        info->subGeneration = 0;
        info->features = 0;
        m_canInterface.nodeBootUpEvent(node);
        if (hadDevice) {
            publish(CanNodeInfoEvent(node, info->state, 0, 0, 0, false, false));
        }
        log_heartbeatPackage(msg);
        return;
    }
    // Heartbeats in other states, such as stopped or pre-operational, only update the controller
    // here.
    info->controller = msg->controller;
    log_heartbeatPackage(msg);
}

void CanHeartbeat::log_heartbeatPackage(can_msg* msg)
{
    // The raw frame and the decoded text are enabled separately; either can appear without the
    // other.
    if (logsFrames()) {
        *m_logStream << *msg;
    }
    if (!logsDecoded()) {
        return;
    }
    // The flags are restored at the end so that std::hex does not persist on the shared stream.
    std::ios_base::fmtflags flags = m_logStream->flags();
    *m_logStream << " node:" << std::dec << (msg->msg_id & CanInterface::NODE_MASK);
    switch (msg->byte(0)) {
    case DEVICE_CAN_STATE_BOOTUP:
        *m_logStream << " bootup";
        break;
    case DEVICE_CAN_STATE_STOPPED:
        *m_logStream << " stopped";
        break;
    case DEVICE_CAN_STATE_OPERATIONAL:
        *m_logStream << " operational";
        break;
    case DEVICE_CAN_STATE_PRE_OPERATIONAL:
        *m_logStream << " pre-operational";
        break;
    default:
        break;
    }
    if (msg->byte(1) != 0) {
        *m_logStream << " device_id:0x" << std::hex << static_cast<unsigned int>(msg->byte(1));
    }
    m_logStream->flags(flags);
}
