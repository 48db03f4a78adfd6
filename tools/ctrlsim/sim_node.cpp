/*
 * Wires one configured node's heartbeat, outputs and SDO server together and seeds the server's
 * objects.
 */
#include "tools/ctrlsim/sim_node.h"

#include "tools/ctrlsim/sim_bus_runner.h"

// The initialisers after m_config read the moved-in configuration. This works only because
// m_config is declared first and so is initialised first.
SimNode::SimNode(SimNodeConfig config)
    : m_config(std::move(config)),
      m_heartbeat(m_config.node, m_config.deviceCode,
          m_config.format == SimAnalogFormat::Long ? SimHeartbeat::FEATURE_LONG_FORMAT : 0, m_config.heartbeatPeriodMs),
      m_outputs(m_config.node, m_config.format, m_config.valuePeriodMs, m_config.unitPeriodMs), m_sdo(m_config.node)
{
    // The device code is stored read-only as a single byte.
    m_sdo.setObject(DEVICE_CODE_INDEX, DEVICE_CODE_SUBINDEX, {m_config.deviceCode}, false);
    if (!m_config.designation.empty()) {
        m_sdo.setObject(DESIGNATION_INDEX, DESIGNATION_SUBINDEX, simWideString(m_config.designation));
    }
    for (const SimObjectConfig& object : m_config.objects) {
        m_sdo.setObject(object.index, object.subindex, object.data, object.writable);
    }
    // Outputs hold their time-zero values before the first tick can send them.
    update(0);
}

void SimNode::update(double seconds)
{
    for (const SimOutputConfig& output : m_config.analogOutputs) {
        m_outputs.setAnalog(output.output, output.wave.at(seconds), output.unit);
    }
    for (const SimOutputConfig& output : m_config.digitalOutputs) {
        m_outputs.setDigital(output.output, output.wave.at(seconds) != 0, output.unit);
    }
}

void SimNode::addTo(SimBusRunner& runner)
{
    runner.add(m_heartbeat);
    runner.add(m_sdo);
    runner.add(m_outputs);
}
