/*
 * Holds up to 64 analog and 64 digital output slots for one node and decides at each tick which
 * process-data frames to send. The setters and clearers only update slots, mark them changed and
 * raise a units-changed flag. tick turns these marks into frames built by the SimPdoFrame helpers
 * and then clears every mark, so each change is sent once. Periodic sends run on two countdowns,
 * one for values and one for units. handleFrame answers an MPDO request at once from the current
 * slots and leaves the marks and countdowns untouched.
 */
#include "tools/ctrlsim/sim_pdo_outputs.h"

#include "tools/ctrlsim/sim_pdo_frames.h"

using namespace SimPdoFrame;

// A period of 0 becomes 1 ms. tick then does not treat a tick with zero elapsed time as a due
// periodic send.
SimPdoOutputs::SimPdoOutputs(uint8_t node, SimAnalogFormat format, unsigned int valuePeriodMs,
    unsigned int unitPeriodMs)
    : m_node(node), m_format(format), m_valuePeriodMs(valuePeriodMs == 0 ? 1 : valuePeriodMs),
      m_unitPeriodMs(unitPeriodMs == 0 ? 1 : unitPeriodMs)
{
}

// In the long format outputs 33-64 are accepted as well. clearAnalog accepts 1-64 in either
// format.
bool SimPdoOutputs::setAnalog(unsigned int output, double value, uint8_t unit)
{
    unsigned int limit = m_format == SimAnalogFormat::Short ? 32 : 64;
    if (output < 1 || output > limit) {
        return false;
    }
    Output& slot = m_analog[output - 1];
    Output next{true, value, unit, false};
    // Change is judged on the encoded value, not the double. At precision 1, setting 21.51 after
    // 21.5 gives the same raw 215, so no early frame goes out.
    bool differs = !slot.present || slot.unit != unit || analogRaw(slot) != analogRaw(next);
    // A first set counts as a unit change too, so the next tick also sends the unit frames.
    m_unitsChanged = m_unitsChanged || !slot.present || slot.unit != unit;
    slot.present = true;
    slot.value = value;
    slot.unit = unit;
    slot.changed = slot.changed || differs;
    return true;
}

// A change means a different on/off state or a different unit. The value is stored as exactly 0 or
// 1.
bool SimPdoOutputs::setDigital(unsigned int output, bool on, uint8_t unit)
{
    if (output < 1 || output > 64) {
        return false;
    }
    Output& slot = m_digital[output - 1];
    bool differs = !slot.present || (slot.value != 0) != on || slot.unit != unit;
    m_unitsChanged = m_unitsChanged || !slot.present || slot.unit != unit;
    slot.present = true;
    slot.value = on ? 1 : 0;
    slot.unit = unit;
    slot.changed = slot.changed || differs;
    return true;
}

// The slot is reset with changed cleared, so no frame announces the removal. In the short format
// the output then reads 0 in its group frame, and the unit flag is not raised.
void SimPdoOutputs::clearAnalog(unsigned int output)
{
    if (output >= 1 && output <= 64) {
        m_analog[output - 1] = Output{};
    }
}

// Only a present output is reset. The reset slot keeps changed set, so tick's change pass sends
// the 64-bit frame with this bit now clear.
void SimPdoOutputs::clearDigital(unsigned int output)
{
    if (output >= 1 && output <= 64 && m_digital[output - 1].present) {
        m_digital[output - 1] = Output{};
        // The frame still has to tell that the output is off now.
        m_digital[output - 1].changed = true;
    }
}

// Uses the same encoding the format sends, so setAnalog's change test matches what the receiver
// would see.
int32_t SimPdoOutputs::analogRaw(const Output& output) const
{
    return m_format == SimAnalogFormat::Short ? toShortRaw(output.value, output.unit)
                                              : toLongRaw(output.value, output.unit);
}

// Group g covers slots 4g..4g+3, so group 7 covers outputs 29-32. Absent outputs go out as 0.
can_msg SimPdoOutputs::groupFrame(unsigned int group) const
{
    std::array<int16_t, 4> raws{};
    for (unsigned int i = 0; i < 4; ++i) {
        const Output& slot = m_analog[4 * group + i];
        raws[i] = slot.present ? toShortRaw(slot.value, slot.unit) : 0;
    }
    return shortGroup(m_node, group, raws);
}

// output is 1-based and must be present to be meaningful. The unit travels inside the long frame.
can_msg SimPdoOutputs::analogFrame(unsigned int output) const
{
    const Output& slot = m_analog[output - 1];
    return longValue(m_node, output, slot.unit, toLongRaw(slot.value, slot.unit));
}

// Absent and off outputs both leave their bit at 0.
can_msg SimPdoOutputs::digitalFrame() const
{
    uint64_t bits = 0;
    for (unsigned int k = 0; k < 64; ++k) {
        if (m_digital[k].present && m_digital[k].value != 0) {
            bits |= uint64_t{1} << k;
        }
    }
    return digital(m_node, bits);
}

bool SimPdoOutputs::anyDigital() const
{
    for (const Output& slot : m_digital) {
        if (slot.present) {
            return true;
        }
    }
    return false;
}

// Short format: one frame per group with at least one present output, so outputs 1 and 3 share the
// single frame of group 0. Long format: one frame per present output. A single digital frame
// follows whenever any digital output is present.
std::vector<can_msg> SimPdoOutputs::valueFrames() const
{
    std::vector<can_msg> frames;
    if (m_format == SimAnalogFormat::Short) {
        for (unsigned int group = 0; group < 8; ++group) {
            for (unsigned int i = 0; i < 4; ++i) {
                if (m_analog[4 * group + i].present) {
                    frames.push_back(groupFrame(group));
                    break;
                }
            }
        }
    } else {
        for (unsigned int output = 1; output <= 64; ++output) {
            if (m_analog[output - 1].present) {
                frames.push_back(analogFrame(output));
            }
        }
    }
    if (anyDigital()) {
        frames.push_back(digitalFrame());
    }
    return frames;
}

// Skips groups with no present output. An unused position stays 0, which decode reads as no unit.
// The long format starts at group 6 because long frames carry their own unit.
std::vector<can_msg> SimPdoOutputs::unitFrames() const
{
    std::vector<can_msg> frames;
    // Analog groups 0-5 (outputs up to 32) only for the short format.
    unsigned int first = m_format == SimAnalogFormat::Short ? 0 : 6;
    for (unsigned int group = first; group <= 16; ++group) {
        std::array<uint8_t, 6> unitIds{};
        bool any = false;
        for (unsigned int i = 0; i < 6; ++i) {
            // Group 5 maps to outputs 31-36 and group 16 to 61-66. The checks below keep only
            // analog 31-32 and digital 61-64.
            unsigned int output = group <= 5 ? 6 * group + 1 + i : 6 * group - 35 + i;
            const Output* slot = nullptr;
            if (group <= 5 && output <= 32) {
                slot = &m_analog[output - 1];
            } else if (group > 5 && output <= 64) {
                slot = &m_digital[output - 1];
            }
            if (slot != nullptr && slot->present) {
                unitIds[i] = slot->unit;
                any = true;
            }
        }
        if (any) {
            frames.push_back(units(m_node, static_cast<uint8_t>(group), unitIds));
        }
    }
    return frames;
}

// Analog outputs go out only for 1-32, with the short encoding, even in the long format. Digital
// output k uses subindex k+32 and a value of 0 or 1.
std::vector<can_msg> SimPdoOutputs::informationFrames() const
{
    std::vector<can_msg> frames;
    for (unsigned int output = 1; output <= 32; ++output) {
        const Output& slot = m_analog[output - 1];
        if (slot.present) {
            frames.push_back(mpdoInfo(m_node, static_cast<uint8_t>(output), toShortRaw(slot.value, slot.unit), slot.unit));
        }
    }
    for (unsigned int output = 1; output <= 64; ++output) {
        const Output& slot = m_digital[output - 1];
        if (slot.present) {
            frames.push_back(mpdoInfo(m_node, static_cast<uint8_t>(output + 32), slot.value != 0 ? 1 : 0, slot.unit));
        }
    }
    return frames;
}

// Any frame other than an MPDO request for this node is ignored.
std::vector<can_msg> SimPdoOutputs::handleFrame(const can_msg& frame)
{
    if (isMpdoRequestFor(frame, m_node)) {
        return informationFrames();
    }
    return {};
}

// Worked countdown with period 1000 and ticks of 300 ms: the first tick sends and loads 1000, then
// the remaining time goes 700, 400, 100. The next tick finds 100 ≤ 300, sends, and reloads the
// full 1000. The leftover 200 ms is dropped, so sends are 1200 ms apart here.
std::vector<can_msg> SimPdoOutputs::tick(unsigned int elapsedMs)
{
    std::vector<can_msg> frames;
    // Before the first tick both sends count as due, so the first tick sends everything.
    bool valuesDue = !m_started || m_valueDueMs <= elapsedMs;
    bool unitsDue = !m_started || m_unitDueMs <= elapsedMs;
    m_started = true;
    m_valueDueMs = valuesDue ? m_valuePeriodMs : m_valueDueMs - elapsedMs;
    m_unitDueMs = unitsDue ? m_unitPeriodMs : m_unitDueMs - elapsedMs;

    // Units first, so that a receiver shows the first value in its unit already.
    if (unitsDue || m_unitsChanged) {
        // A unit change made between ticks is covered by this one send of all unit frames.
        m_unitsChanged = false;
        frames = unitFrames();
    }
    // A periodic send already includes every present output, so the change pass is skipped.
    if (valuesDue) {
        for (const can_msg& frame : valueFrames()) {
            frames.push_back(frame);
        }
    } else {
        // Mirrors valueFrames but keys on changed. A changed short output resends its whole group,
        // and a changed long output resends only its own frame.
        if (m_format == SimAnalogFormat::Short) {
            for (unsigned int group = 0; group < 8; ++group) {
                for (unsigned int i = 0; i < 4; ++i) {
                    if (m_analog[4 * group + i].changed) {
                        frames.push_back(groupFrame(group));
                        break;
                    }
                }
            }
        } else {
            for (unsigned int output = 1; output <= 64; ++output) {
                if (m_analog[output - 1].changed) {
                    frames.push_back(analogFrame(output));
                }
            }
        }
        // One digital frame carries all 64 bits, so one is sent however many digital outputs
        // changed.
        for (const Output& slot : m_digital) {
            if (slot.changed) {
                frames.push_back(digitalFrame());
                break;
            }
        }
    }
    // Clearing all marks here makes each change go out once, whichever branch sent it.
    for (Output& slot : m_analog) {
        slot.changed = false;
    }
    for (Output& slot : m_digital) {
        slot.changed = false;
    }
    return frames;
}
