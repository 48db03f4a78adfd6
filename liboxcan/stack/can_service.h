#pragma once

#include "liboxcan/stack/can_log_settings.h"
#include "liboxcan/stack/can_msg.h"

#include <ostream>

class CanInterface;

// Base of every protocol service of the stack. Services run on the CAN thread only; they
// receive the frames of their function codes and the ticks through CanInterface.
class CanService {
public:
    explicit CanService(CanInterface& canInterface) : m_canInterface(canInterface) {}
    virtual ~CanService() = default;
    CanService(const CanService&) = delete;
    CanService& operator=(const CanService&) = delete;

    virtual void handleRecvCanMsg(can_msg* msg) = 0;
    virtual void time_highResTick() {}
    // Whether time_highResTick would do anything now; the 1 ms source sleeps while no
    // service needs it (its ticks are still all delivered later, so a service that says
    // false must not count them).
    virtual bool needsHighResTick() const { return true; }
    virtual void time_lowResTick() {}
    virtual void setLoggingSettings(CanLogSettings settings) { m_logSettings = settings; }
    virtual void setLoggingStream(std::ostream* stream) { m_logStream = stream; }
    // A node booted or was lost: channels bound to it start over. Only the SDO channels
    // keep per-node state.
    virtual void canNodeReset(unsigned int /*node*/) {}

    CanLogSettings loggingSettings() const { return m_logSettings; }

protected:
    bool logsFrames() const { return m_logStream != nullptr && (m_logSettings & oxcan::LOG_FRAME) != 0; }
    bool logsDecoded() const { return m_logStream != nullptr && (m_logSettings & oxcan::LOG_DECODED) != 0; }

    CanInterface& m_canInterface;
    std::ostream* m_logStream = nullptr;
    CanLogSettings m_logSettings = 0;
};
