/*
 * Builds heartbeat frames on 0x700 + node and times them with a countdown that tick lowers; bootUp
 * restarts the countdown at a full period.
 */
#include "tools/ctrlsim/sim_heartbeat.h"

SimHeartbeat::SimHeartbeat(uint8_t node, uint8_t deviceCode, uint8_t features, unsigned int periodMs)
    : m_node(node), m_deviceCode(deviceCode), m_features(features), m_periodMs(periodMs == 0 ? 1 : periodMs)
{
}

can_msg SimHeartbeat::v1(uint8_t node, uint8_t state)
{
    return can_msg(1, 0x700u | node, state, 0);
}

can_msg SimHeartbeat::v2(uint8_t node, uint8_t state, uint8_t deviceCode, uint8_t subGeneration, uint8_t features,
    uint32_t authorisation)
{
    // The state goes in the low byte and the features in the high byte; state 5, device code 0x12,
    // sub-generation 1 and features 1 give 0x01011205.
    uint32_t head = state | static_cast<uint32_t>(deviceCode) << 8 | static_cast<uint32_t>(subGeneration) << 16 |
        static_cast<uint32_t>(features) << 24;
    return can_msg(8, 0x700u | node, head, authorisation);
}

can_msg SimHeartbeat::frame() const
{
    return v2(m_node, m_state, m_deviceCode, m_subGeneration, m_features, m_authorisation);
}

can_msg SimHeartbeat::bootUp()
{
    m_dueMs = m_periodMs;
    return v1(m_node, STATE_BOOT_UP);
}

std::vector<can_msg> SimHeartbeat::tick(unsigned int elapsedMs)
{
    // m_dueMs starts at 0, so the first tick sends at once. Overshoot is not carried: 12000 ms
    // with a 10000 ms period makes the next frame due 10000 ms later.
    if (m_dueMs > elapsedMs) {
        m_dueMs -= elapsedMs;
        return {};
    }
    m_dueMs = m_periodMs;
    // A silent node keeps its schedule, so it resumes on the same grid when unsilenced.
    if (m_silent) {
        return {};
    }
    return {frame()};
}
