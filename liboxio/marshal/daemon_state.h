#pragma once

#include <cstdint>

enum class DaemonStateEnum : uint32_t {
    INACTIVE = 0,    // not running; what the broker publishes as the service's last will
    CONFIGURING = 1, // (re)loading its configuration
    RUNNING = 2,     // running with its configuration
};

// State a service publishes on its "<name>/state" topic.
class DaemonState {
public:
    DaemonState() = default;
    DaemonState(DaemonStateEnum state) : m_state(state) {}

    DaemonStateEnum get() const { return m_state; }
    void set(DaemonStateEnum state) { m_state = state; }

    bool operator==(const DaemonState& other) const = default;
    bool operator==(DaemonStateEnum state) const { return m_state == state; }

private:
    DaemonStateEnum m_state = DaemonStateEnum::INACTIVE;
};
