// Which features a device runs, in which order.
#include "liboxcan/service/coe_handler.h"
#include "liboxcan/service/feature.h"
#include "liboxcan/service/firmware_update.h"
#include "liboxcan/service/functiondata_k5.h"
#include "liboxcan/service/logdata_k5.h"
#include "liboxcan/service/mqtt_cb.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace {

// The same list goes into each call, so each size check also shows that setting up replaces what
// the previous device left instead of appending: after RVK and then GWX2 it holds two entries, not
// four.
TEST(FeatureListTest, TheGatewayRunsFirmwareAndFunctionDataTheGwx2LogsAndCoe)
{
    MqttCb binding;
    std::list<std::unique_ptr<Feature>> list;
    ASSERT_TRUE(Feature::setupDefaultFeatureList(binding, list, oxio::DeviceCode::RVK));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(dynamic_cast<FirmwareUpdate*>(list.front().get()), nullptr);
    EXPECT_NE(dynamic_cast<FunctiondataK5*>(list.back().get()), nullptr);

    ASSERT_TRUE(Feature::setupDefaultFeatureList(binding, list, oxio::DeviceCode::GWX2));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(dynamic_cast<LogdataK5*>(list.front().get()), nullptr);
    EXPECT_NE(dynamic_cast<CoeHandler*>(list.back().get()), nullptr);

    // A code matching neither device still returns true, and the list is emptied rather than left
    // with the GWX2 features.
    ASSERT_TRUE(Feature::setupDefaultFeatureList(binding, list, static_cast<oxio::DeviceCode>(136)));
    EXPECT_TRUE(list.empty());
}

} // namespace
