#pragma once

#include "tools/ctrlsim/sim_bus_participant.h"

#include <array>
#include <cstdint>
#include <optional>

enum class SimAnalogFormat {
    Short, // groups of four 16-bit values, outputs 1-32, units in unit frames
    Long,  // one 32-bit value per frame with its unit, outputs 1-64
};

// The analog and digital outputs of one simulated node (frame layouts in sim_pdo_frames.h).
//
// Sending: a changed output goes out at the next tick (short format: its whole group; long:
// its own frame; digital: the one 64-bit frame), and so do the unit frames when an output
// appears or changes its unit; every value period all outputs with a
// value go out, every unit period the unit frames (digital outputs always, analog outputs
// in the short format only: the long frame carries its unit). The first tick sends
// everything. Unit frames go out before the values of the same tick. An MPDO information request addressed to the node is answered at once with
// one information frame per output that has a value (analog 1-32, digital 1-64).
// The format must match the node's heartbeat: long only with feature bit 0 set.
class SimPdoOutputs : public SimBusParticipant {
public:
    static constexpr uint8_t DIGITAL_UNIT = 43;

    SimPdoOutputs(uint8_t node, SimAnalogFormat format, unsigned int valuePeriodMs = 1000,
        unsigned int unitPeriodMs = 10000);

    uint8_t node() const { return m_node; }
    SimAnalogFormat format() const { return m_format; }
    // false for an output the format cannot carry (short: 1-32; long: 1-64).
    bool setAnalog(unsigned int output, double value, uint8_t unit);
    bool setDigital(unsigned int output, bool on, uint8_t unit = DIGITAL_UNIT);
    void clearAnalog(unsigned int output);
    void clearDigital(unsigned int output);

    // The frames the periodic sends carry now.
    std::vector<can_msg> valueFrames() const;
    std::vector<can_msg> unitFrames() const;
    std::vector<can_msg> informationFrames() const;

    std::vector<can_msg> handleFrame(const can_msg& frame) override;
    std::vector<can_msg> tick(unsigned int elapsedMs) override;

private:
    struct Output {
        bool present = false;
        double value = 0;
        uint8_t unit = 0;
        bool changed = false;
    };
    int32_t analogRaw(const Output& output) const;
    can_msg groupFrame(unsigned int group) const;
    can_msg analogFrame(unsigned int output) const;
    can_msg digitalFrame() const;
    bool anyDigital() const;

    uint8_t m_node;
    SimAnalogFormat m_format;
    unsigned int m_valuePeriodMs;
    unsigned int m_unitPeriodMs;
    unsigned int m_valueDueMs = 0;
    unsigned int m_unitDueMs = 0;
    bool m_started = false;
    bool m_unitsChanged = false;
    std::array<Output, 64> m_analog{};
    std::array<Output, 64> m_digital{};
};
