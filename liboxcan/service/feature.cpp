#include "liboxcan/service/feature.h"

std::list<Feature::Factory> Feature::defaultFeatureFactories(oxio::DeviceCode code)
{
    // The gateway (164) runs firmware update and function data over CAN, the GWX2 (165) log
    // read-out and CoE inputs; each entry is added here as its feature class exists.
    switch (static_cast<uint32_t>(code)) {
    case 164:
        return {};
    case 165:
        return {};
    default:
        return {};
    }
}

bool Feature::setupDefaultFeatureList(MqttCb& binding, std::list<std::unique_ptr<Feature>>& list,
    oxio::DeviceCode code)
{
    list.clear();
    for (const Factory& factory : defaultFeatureFactories(code)) {
        list.push_back(factory());
    }
    for (const std::unique_ptr<Feature>& feature : list) {
        if (!feature || !feature->setup(binding)) {
            return false;
        }
    }
    return true;
}
