#pragma once

#include "tools/ctrlsim/sim_bus_participant.h"

#include <cstdint>

// The heartbeat of one simulated node on 0x700 + node. Format V2 (length 8): byte 0 state,
// byte 1 device code, byte 2 sub-generation, byte 3 features (bit 0: the node uses the long
// analog format), bytes 4-7 authorisation word. Format V1 (length 1): the state alone.
//
// The first tick sends a heartbeat at once (so the gateway sees the node without waiting a
// period), then one every period. A silent heartbeat sends nothing (a lost node).
class SimHeartbeat : public SimBusParticipant {
public:
    static constexpr uint8_t STATE_BOOT_UP = 0;
    static constexpr uint8_t STATE_OPERATIONAL = 5;
    static constexpr uint8_t FEATURE_LONG_FORMAT = 1;

    SimHeartbeat(uint8_t node, uint8_t deviceCode, uint8_t features, unsigned int periodMs = 10000);

    static can_msg v1(uint8_t node, uint8_t state);
    static can_msg v2(uint8_t node, uint8_t state, uint8_t deviceCode, uint8_t subGeneration, uint8_t features,
        uint32_t authorisation = 0);

    uint8_t node() const { return m_node; }
    void setState(uint8_t state) { m_state = state; }
    void setSubGeneration(uint8_t subGeneration) { m_subGeneration = subGeneration; }
    void setAuthorisation(uint32_t word) { m_authorisation = word; }
    void setSilent(bool silent) { m_silent = silent; }
    // The V2 frame this node sends now.
    can_msg frame() const;
    // A boot-up frame (V1, state 0); the next heartbeat follows one period later.
    can_msg bootUp();

    std::vector<can_msg> handleFrame(const can_msg&) override { return {}; }
    std::vector<can_msg> tick(unsigned int elapsedMs) override;

private:
    uint8_t m_node;
    uint8_t m_deviceCode;
    uint8_t m_features;
    uint8_t m_subGeneration = 1;
    uint8_t m_state = STATE_OPERATIONAL;
    uint32_t m_authorisation = 0;
    unsigned int m_periodMs;
    unsigned int m_dueMs = 0;
    bool m_silent = false;
};
