#pragma once

#include "liboxcan/service/feature.h"
#include "liboxio/mqtt/mqtt_subscription.h"
#include "liboxio/runtime/timeout.h"

#include <memory>

class Pdo_IO;
class CanHeartbeat;

// Puts the values of the CAN-over-Ethernet side on the bus as the outputs of virtual nodes
// (the GWX2 gateway): the value lists on "coe/input/recv" for as long as it runs, and at
// start, for a short window, the retained single values "coe/input/<node>/<kind>/<n>".
class CoeHandler : public Feature {
public:
    static constexpr unsigned int SINGLE_VALUE_WINDOW_S = 15;

    CoeHandler() = default;
    ~CoeHandler() override;

    bool setup(MqttCb& binding) override;
    void subCoeInputsRecv(const char* topic, const char* payload, unsigned int len);
    void handleSubCoeAllInputs(unsigned int seconds);
    void subCoeInputValue(const char* topic, const char* payload, unsigned int len);
    // The single-value subscription of the start window is still open.
    bool singleValuesOpen() const { return static_cast<bool>(m_singleValues); }
    // Ends the start window now (what its time-out does).
    void closeSingleValues();

private:
    Pdo_IO* pdo() const;
    CanHeartbeat* heartbeat() const;

    std::unique_ptr<MqttSubCb> m_subRecv;
    MqttCb* m_binding = nullptr;
    std::shared_ptr<MqttSubCb> m_singleValues;
    std::unique_ptr<TimeoutCb> m_singleValuesEnd;
};
