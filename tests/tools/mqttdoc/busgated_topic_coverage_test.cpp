// Every topic the CAN daemon's service subscribes to or publishes on, with every feature of
// both device variants running and each kind of request and bus traffic handled, is one the
// API reference describes.
#include "liboxcan/service/mqtt_cb.h"
#include "liboxcan/stack/can_msg.h"
#include "liboxio/mqtt/config_paths.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "tests/liboxcan/service/galvori_fixture.h"
#include "tests/tools/mqttdoc/topic_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace {

// The configuration holds one input and one output of each kind, for node 5 or with sources under
// test/source. It is the service's stored file and is sent again as the validate request's
// payload.
constexpr const char* CONFIGURATION = R"({"version_major":1,"version_minor":0,"configuration":{
    "can/config/get/input/analog/1":{"numb":1,"designation":"Flow","node_nr":5,"nw_output":1},
    "can/config/get/input/digital/1":{"numb":1,"designation":"Burner","node_nr":5,"nw_output":1},
    "can/config/get/output/analog/1":{"numb":1,"designation":"Setpoint","source":"test/source/a1"},
    "can/config/get/output/digital/1":{"numb":1,"designation":"Pump","source":"test/source/d1"}}})";

// The messages a client may send the service, one of each kind.
const std::vector<std::pair<std::string, std::string>> REQUESTS = {
    {"can/config/set/input/analog/2", R"({"designation":"Return","node_nr":5,"nw_output":2})"},
    {"can/config/delete/input/analog/2", ""},
    {"can/config/set/input/digital/2", R"({"designation":"Alarm","node_nr":5,"nw_output":2})"},
    {"can/config/delete/input/digital/2", ""},
    {"can/config/set/output/analog/2", R"({"designation":"Limit","source":"test/source/a2"})"},
    {"can/config/delete/output/analog/2", ""},
    {"can/config/set/output/digital/2", R"({"designation":"Valve","source":"test/source/d2"})"},
    {"can/config/delete/output/digital/2", ""},
    {"can/config/set/interface", R"({"can_title":"Cellar","can_node":55,"bus_rate":50})"},
    {"can/config/reload", R"({"reload":true})"},
    {"can/config/validate", CONFIGURATION},
    {"can/interface/nodes/load/designation", ""},
    {"can/log/read", R"({"nodes":[0]})"},
    {"time/systime", R"({"time_valid":true})"},
    {"test/source/a1", R"({"unit":1,"value":21.5})"},
    {"test/source/d1", R"({"unit":43,"value":true})"},
};

// The parameter is the device code, so the check runs once per variant.
class BusgatedTopicCoverage : public ::testing::TestWithParam<oxio::DeviceCode> {
protected:
    void SetUp() override
    {
        // The third argument 1 overwrites any schema path already in the environment.
        setenv("OX_JSON_SCHEMA_PATH", OX_TEST_SCHEMA_DIR, 1);
        // The service reads can.json from the temporary directory written just below.
        oxio::config::setConfigPath(configDir.path());
        configDir.write("service/can.json", CONFIGURATION);
    }
    void TearDown() override
    {
        // The bus stops before the configuration path is reset, so the service never runs without
        // its directory.
        bus.stop();
        oxio::config::setConfigPath("");
    }

    oxtest::TempDir configDir;
    oxtest::GalvoriOnBus bus;
};

TEST_P(BusgatedTopicCoverage, EveryTopicIsInTheCatalogue)
{
    auto binding = std::make_shared<MqttCb>();
    // The recorder stands in for the broker connection and notes every subscription and
    // publication.
    auto* recorder = new oxtest::TopicRecorder(MqttCb::CLIENT_ID, false);
    binding->mqtt(recorder);
    bus.start(binding, GetParam());

    // The node is known before its process data arrives, so the values are published under input
    // topics.
    ASSERT_TRUE(bus.sendHeartbeat(5, 135));
    ASSERT_TRUE(bus.waitForNode(5));
    // A short analog group, a digital group and the network time of a controller.
    ASSERT_TRUE(bus.node.send(can_msg(8, 0x205, 0x000000D7, 0)));
    ASSERT_TRUE(bus.node.send(can_msg(2, 0x185, 0x0001, 0)));
    ASSERT_TRUE(bus.node.send(can_msg(6, 0x100, 1500u, 1)));
    for (const auto& request : REQUESTS) {
        // Each request is delivered on the CAN thread, where the service runs. Its response topic,
        // test/response, is excluded below.
        bus.onCanThread([&request, recorder] {
            recorder->deliver(request.first, request.second, "test/response");
            return 0;
        });
    }
    // What the requests started on the bus (designations, log read-out) has time to answer.
    std::this_thread::sleep_for(oxtest::scaled(std::chrono::milliseconds(500)));
    const std::set<std::string> subscribed = recorder->subscribed();
    const std::set<std::string> published = recorder->published();
    // Stopping after the sets are copied means nothing records into them while they are checked.
    bus.stop();

    // Topics the test itself supplied (sources and response topics) are not the service's own and
    // are excluded.
    const std::vector<std::string> ownTopics{"test/", "mqtt/req/resp/"};
    // These checks stop the comparison from passing on an empty recording.
    EXPECT_TRUE(published.count("can/state"));
    EXPECT_TRUE(published.count("inputs/can/analog/1/value"));
    EXPECT_TRUE(subscribed.count("can/config/set/input/analog/+"));
    // The result lists the topics the API reference lacks; none may remain.
    EXPECT_EQ(oxtest::uncatalogued(oxtest::without(subscribed, ownTopics)), std::vector<std::string>{});
    EXPECT_EQ(oxtest::uncatalogued(oxtest::without(published, ownTopics)), std::vector<std::string>{});
}

// Both device variants are covered.
INSTANTIATE_TEST_SUITE_P(BothVariants, BusgatedTopicCoverage,
    ::testing::Values(oxio::DeviceCode::RVK, oxio::DeviceCode::GWX2));

} // namespace
