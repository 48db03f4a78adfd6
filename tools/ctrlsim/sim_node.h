#pragma once

#include "tools/ctrlsim/sim_heartbeat.h"
#include "tools/ctrlsim/sim_node_config.h"
#include "tools/ctrlsim/sim_pdo_outputs.h"
#include "tools/ctrlsim/sim_sdo_server.h"

class SimBusRunner;

// One simulated controller node built from its configuration: heartbeat (feature bit 0 set
// for the long format), outputs following their waveforms, and an SDO server with the
// device code (0x23E2/1, read-only), the designation (0x2512/0, when configured) and the
// configured objects.
class SimNode {
public:
    static constexpr uint16_t DEVICE_CODE_INDEX = 0x23E2;
    static constexpr uint8_t DEVICE_CODE_SUBINDEX = 1;
    static constexpr uint16_t DESIGNATION_INDEX = 0x2512;
    static constexpr uint8_t DESIGNATION_SUBINDEX = 0;

    explicit SimNode(SimNodeConfig config);
    SimNode(const SimNode&) = delete;
    SimNode& operator=(const SimNode&) = delete;

    // Sets every output to its waveform's value at `seconds` since the start.
    void update(double seconds);
    // Heartbeat first, so the first tick announces the node before its values.
    void addTo(SimBusRunner& runner);

    const SimNodeConfig& config() const { return m_config; }
    SimHeartbeat& heartbeat() { return m_heartbeat; }
    SimPdoOutputs& outputs() { return m_outputs; }
    SimSdoServer& sdo() { return m_sdo; }

private:
    SimNodeConfig m_config;
    SimHeartbeat m_heartbeat;
    SimPdoOutputs m_outputs;
    SimSdoServer m_sdo;
};
