#pragma once

#include "liboxio/device/device_code.h"

#include <functional>
#include <list>
#include <memory>

class MqttCb;

// Base of the optional services of the CAN service (firmware and function data over CAN,
// log read-out, CoE inputs, node information). Each is set up on the CAN thread with the
// MQTT binding, through which it reaches the broker and the CAN core.
class Feature {
public:
    using Factory = std::function<std::unique_ptr<Feature>()>;

    virtual ~Feature() = default;
    virtual bool setup(MqttCb& binding) = 0;

    // Fills `list` with the features of device `code`, in their order, and sets each up;
    // false at the first that fails. A device without features gives an empty list and true.
    static bool setupDefaultFeatureList(MqttCb& binding, std::list<std::unique_ptr<Feature>>& list,
        oxio::DeviceCode code);

    // The factories of device `code`'s features, in set-up order.
    static std::list<Factory> defaultFeatureFactories(oxio::DeviceCode code);
};
