/*
 * Maps a device code to the features that device runs, then builds the features and sets them up
 * in that order.
 */
#include "liboxcan/service/feature.h"

#include "liboxcan/service/coe_handler.h"
#include "liboxcan/service/firmware_update.h"
#include "liboxcan/service/functiondata_k5.h"
#include "liboxcan/service/logdata_k5.h"

// Each factory makes a fresh instance, so every call to setupDefaultFeatureList builds new
// objects.
std::list<Feature::Factory> Feature::defaultFeatureFactories(oxio::DeviceCode code)
{
    // The gateway (164) runs firmware update and function data over CAN, the GWX2 (165) log
    // read-out and CoE inputs.
    switch (static_cast<uint32_t>(code)) {
    case 164:
        return {[] { return std::make_unique<FirmwareUpdate>(); }, [] { return std::make_unique<FunctiondataK5>(); }};
    case 165:
        return {[] { return std::make_unique<LogdataK5>(); }, [] { return std::make_unique<CoeHandler>(); }};
    default:
        return {};
    }
}

bool Feature::setupDefaultFeatureList(MqttCb& binding, std::list<std::unique_ptr<Feature>>& list,
    oxio::DeviceCode code)
{
    // Existing features are destroyed first. On failure the list keeps every feature built,
    // including the ones after the failing feature, which were never set up.
    list.clear();
    for (const Factory& factory : defaultFeatureFactories(code)) {
        list.push_back(factory());
    }
    for (const std::unique_ptr<Feature>& feature : list) {
        // A factory that returns null counts as a failed setup.
        if (!feature || !feature->setup(binding)) {
            return false;
        }
    }
    return true;
}
