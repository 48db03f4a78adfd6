#pragma once

#include <cstdint>

// A node's state as its heartbeat announces it; DEVICE_CAN_STATE_UNKNOWN marks a node
// number under which no node is known.
enum DeviceCanState : uint32_t {
    DEVICE_CAN_STATE_BOOTUP = 0,
    DEVICE_CAN_STATE_STOPPED = 4,
    DEVICE_CAN_STATE_OPERATIONAL = 5,
    DEVICE_CAN_STATE_PRE_OPERATIONAL = 127,
    DEVICE_CAN_STATE_UNKNOWN = 255,
};

// Feature bits a node announces in its heartbeat.
enum CanSubGenFeature : uint8_t {
    CAN_FEATURE_LONG_ANALOG = 1, // accepts analog output values in the long format
};

// What the stack knows of one node number (0 to 62).
struct CanNodeInfo {
    uint16_t remainingTime = 0; // seconds until the node counts as lost; 0 = not monitored
    uint8_t deviceId = 0;       // device code byte from the heartbeat; 127 = represented by us
    uint8_t subGeneration = 0;
    uint8_t features = 0;       // CanSubGenFeature bits
    DeviceCanState state = DEVICE_CAN_STATE_UNKNOWN;
    uint32_t mpdoConnection = 0; // 1 connected, 0 released
    uint8_t heartbeatMark = 0;   // 3 when a heartbeat registered the node
    uint8_t controller = 0;      // controller byte of the last heartbeat frame

    void reset() { *this = CanNodeInfo{}; }
    bool isActive() const { return state != DEVICE_CAN_STATE_UNKNOWN; }
    bool hasTimeout() const { return state == DEVICE_CAN_STATE_OPERATIONAL && remainingTime == 0; }
    bool supports(CanSubGenFeature feature) const { return subGeneration == 1 && (features & feature) != 0; }
};

// A report of a changed node.
struct CanNodeInfoEvent {
    uint8_t node = 0;
    DeviceCanState state = DEVICE_CAN_STATE_UNKNOWN;
    uint8_t deviceId = 0;
    uint8_t subGeneration = 0;
    uint8_t features = 0;
    bool timeout = false;       // the node has just been lost
    bool deviceChanged = false; // a different device now answers under this number

    CanNodeInfoEvent() = default;
    CanNodeInfoEvent(uint8_t nodeNumber, DeviceCanState nodeState, uint8_t device, uint8_t subGen,
        uint8_t featureBits, bool lost, bool changed)
        : node(nodeNumber), state(nodeState), deviceId(device), subGeneration(subGen), features(featureBits),
          timeout(lost), deviceChanged(changed)
    {
    }
};

// Authorisation record of a node, filled from its heartbeat as {0, bytes 4 to 7, 0}.
struct berechtigung_struct {
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    uint32_t word2 = 0;

    bool operator==(const berechtigung_struct&) const = default;
};
