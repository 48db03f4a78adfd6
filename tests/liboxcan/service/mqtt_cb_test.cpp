// The MQTT binding end to end: a real broker, the virtual CAN bus, the facade with its CAN
// thread, and a simulated controller node sending frames from the protocol tables.
#include "liboxcan/service/mqtt_cb.h"

#include "liboxcan/stack/can_time.h"
#include "liboxio/mqtt/config_paths.h"
#include "liboxio/mqtt/mqtt.h"
#include "support/log_recorder.h"
#include "support/mosquitto_broker.h"
#include "support/retained_snapshot.h"
#include "support/temp_dir.h"
#include "tests/liboxcan/service/galvori_fixture.h"
#include "tests/liboxcan/service/mqtt_observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

using oxtest::Message;
using oxtest::Observer;
using oxtest::RESPONSE;
// Answers the binding publishes on the response topic for accepted and refused set or delete
// requests.
constexpr const char* OK = R"({"status":"ok"})";
constexpr const char* INVALID = R"({"status":"invalid-data"})";

// Wraps a configuration in the versioned file format. A major version other than 1 is used to
// check that the file is refused.
std::string configFile(const json& configuration, unsigned versionMajor = 1)
{
    return json{{"version_major", versionMajor}, {"version_minor", 0}, {"configuration", configuration}}.dump();
}

// One analog input following output 1 of node 5, plus two outputs, each following its own source
// topic. Tests publish on those topics to drive the outputs.
const json DEFAULT_CONFIGURATION = {
    {"can/config/get/input/analog/1", {{"numb", 1}, {"designation", "Flow"}, {"node_nr", 5}, {"nw_output", 1}}},
    {"can/config/get/output/analog/1", {{"numb", 1}, {"designation", "Setpoint"}, {"source", "test/source/a1"}}},
    {"can/config/get/output/digital/2", {{"numb", 2}, {"designation", "Pump"}, {"source", "test/source/d2"}}},
};

// Each test gets a fresh broker, a credentials environment, a temporary configuration directory
// holding the default file, a log recorder and a connected observer.
class MqttCbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set with overwrite before any service starts, so the binding finds its JSON schemas in
        // the test tree.
        setenv("OX_JSON_SCHEMA_PATH", OX_TEST_SCHEMA_DIR, 1);
        ASSERT_TRUE(broker.start()) << broker.error();
        // Kept for the whole test, so the binding started later finds the broker's credentials.
        env = std::make_unique<oxtest::MosquittoBroker::ScopedEnv>(broker.credentialsFile());
        // The service reads service/can.json below this path. Tests rewrite it through writeConfig
        // before startService or before a reload.
        oxio::config::setConfigPath(configDir.path());
        writeConfig(configFile(DEFAULT_CONFIGURATION));
        ASSERT_TRUE(observer.connect(broker.port())) << broker.logText();
    }
    void TearDown() override
    {
        // Stopping the bus ends the binding before the broker and observer go away. Resetting the
        // path keeps the next test from reading this test's directory.
        bus->stop();
        oxio::config::setConfigPath("");
    }

    void writeConfig(const std::string& text) { configDir.write("service/can.json", text); }

    // The binding and the facade as the daemon builds them; returns once "running" is out.
    void startService()
    {
        // Starts from the binding's own MQTT settings and changes only the port, so it connects to
        // this test's broker.
        auto binding = std::make_shared<MqttCb>();
        MqttSettings settings = binding->mqtt()->getMqttSettings();
        settings.port = broker.port();
        binding->mqtt()->setMqttSettings(settings);
        // Kept as a raw pointer only. After start the facade owns the binding.
        cb = binding.get();
        const size_t first = observer.count();
        bus->start(binding);
        // Only a running state published after this call counts; an earlier run's retained state
        // cannot end the wait.
        ASSERT_TRUE(observer.waitFor("can/state", R"({"state":"running"})", first));
    }

    // Sends a request and returns what was published until its answer arrived (the
    // observer's own requests left out), the answer last.
    std::vector<Message> exchange(const std::string& topic, const std::string& payload)
    {
        // Index taken before the request, so the answer and the publications collected are those
        // that follow it.
        const size_t first = observer.count();
        EXPECT_TRUE(observer.request(topic, payload));
        auto answer = observer.waitFor(RESPONSE, std::nullopt, first);
        EXPECT_TRUE(answer) << "no answer to " << topic;
        std::vector<Message> result;
        // Collects in arrival order, skipping the observer's own topics, and stops at the first
        // response. If no answer came, everything published since the request is returned.
        for (const Message& m : observer.since(first)) {
            if (!observer.ownTopic(m.topic)) {
                result.push_back(m);
            }
            // The response is pushed before the break, so it is always the last element when it
            // arrived.
            if (m.topic == RESPONSE) {
                break;
            }
        }
        return result;
    }

    // Whether a value reaches the bus as a frame matching `pattern` after `payload` went to `topic`.
    bool reachesBus(const std::string& topic, const std::string& payload, const CanFramePattern& pattern,
        std::chrono::milliseconds window = 5000ms)
    {
        // True only if a frame matching the pattern appears on the virtual bus within the window.
        // A short window is used where the frame must not come.
        EXPECT_TRUE(observer.publish(topic, payload));
        return static_cast<bool>(bus->node.expectFrame(pattern, window));
    }

    oxtest::MosquittoBroker broker;
    std::unique_ptr<oxtest::MosquittoBroker::ScopedEnv> env;
    oxtest::TempDir configDir;
    oxtest::LogRecorder log;
    Observer observer;
    std::unique_ptr<oxtest::GalvoriOnBus> bus = std::make_unique<oxtest::GalvoriOnBus>();
    MqttCb* cb = nullptr; // owned by the facade; touched only on the CAN thread
};

TEST_F(MqttCbTest, StartPublishesConfigurationBetweenConfiguringAndRunningAndDestructionClearsIt)
{
    // What an earlier run left at the broker.
    ASSERT_TRUE(observer.publish("can/config/get/input/analog/5", R"({"stale":true})", true));
    // A retained configuration for channel 5 is left from an earlier run. The wait makes sure the
    // broker holds it before the service starts, so clearing it is observable.
    ASSERT_TRUE(observer.waitFor("can/config/get/input/analog/5", R"({"stale":true})"));
    const size_t first = observer.count();
    startService();

    // Each wait returns the message's index in the observer's log. The comparisons below check the
    // order of publication, not just its presence.
    auto configuring = observer.waitFor("can/state", R"({"state":"configuring"})", first);
    auto staleCleared = observer.waitFor("can/config/get/input/analog/5", "", first);
    // The stored file gives only four fields. The published configuration also carries the default
    // of every other field.
    auto input = observer.waitFor("can/config/get/input/analog/1",
        R"({"auto_unit":true,"designation":"Flow","mode_at_timeout":0,"node_nr":5,"numb":1,"nw_output":1,)"
        R"("send_value_at_timeout":true,"timeout":5,"unit":0,"value_at_timeout":0.0})",
        first);
    auto output = observer.waitFor("can/config/get/output/analog/1",
        R"({"blocking_time":10,"designation":"Setpoint","interval":5,"numb":1,"source":"test/source/a1",)"
        R"("transmission_change_cond":3.0})",
        first);
    auto designation = observer.waitFor("inputs/can/analog/1/designation", R"({"designation":"Flow"})", first);
    auto iface = observer.waitFor("can/config/get/interface", R"({"bus_rate":50,"can_node":55,"can_title":"RVK"})",
        first);
    // Lists are published as indented JSON text, so the expected payload is compared byte for
    // byte.
    auto list = observer.waitFor("outputs/can/digital/list",
        "[\n    {\n        \"designation\": \"Pump\",\n        \"numb\": 2\n    }\n]", first);
    auto emptyList = observer.waitFor("inputs/can/digital/list", "[]", first);
    auto running = observer.waitFor("can/state", R"({"state":"running"})", first);
    ASSERT_TRUE(configuring && staleCleared && input && output && designation && iface && list && emptyList &&
        running);
    // Configuring comes first, then stale configurations are cleared, then the new ones, then the
    // lists. Running comes last, after the interface too.
    EXPECT_LT(*configuring, *staleCleared);
    EXPECT_LT(*staleCleared, *input);
    EXPECT_LT(*input, *list);
    EXPECT_LT(*list, *running);
    EXPECT_LT(*iface, *running);

    const size_t beforeStop = observer.count();
    // Stopping the service clears the retained configurations and lists.
    bus->stop();
    // Digital output 64 was never configured, yet its configuration topic must also receive an
    // empty payload.
    for (const char* topic : {"can/config/get/input/analog/1", "can/config/get/output/analog/1",
             "can/config/get/output/digital/64", "inputs/can/analog/list", "outputs/can/digital/list"}) {
        // On failure the message lists what was seen since the stop, with the service's and the
        // broker's logs.
        EXPECT_TRUE(observer.waitFor(topic, "", beforeStop, 3s)) << topic << [&] {
            std::string seen;
            for (const Message& m : observer.since(beforeStop)) {
                seen += m.topic + "=" + m.payload.substr(0, 30) + " ";
            }
            return seen + "\nlog:\n" + log.all() + "\nbroker:\n" + broker.logText();
        }();
    }
    // The last state published after stopping is inactive.
    EXPECT_TRUE(observer.waitFor("can/state", R"({"state":"inactive"})", beforeStop));
}

TEST_F(MqttCbTest, ValuesTravelBetweenBusAndBroker)
{
    startService();
    // A heartbeat from node 5 with device code 135 makes the node known, so its frames are taken
    // as inputs.
    ASSERT_TRUE(bus->sendHeartbeat(5, 135));
    ASSERT_TRUE(bus->waitForNode(5));

    // A controller's short analog group: outputs 1 to 4 of node 5.
    const size_t first = observer.count();
    // Identifier 0x205 is node 5's short analog group. Its first field, 0x00D7, reaches input 1,
    // which follows output 1 of node 5, as 215.0.
    ASSERT_TRUE(bus->node.send(can_msg(8, 0x205, 0x000000D7, 0x03E8FFCE)));
    EXPECT_TRUE(observer.waitFor("inputs/can/analog/1/value", R"({"unit":0,"value":215.0})", first));
    // Retained: a client that subscribes later still gets it.
    Observer late;
    ASSERT_TRUE(late.connect(broker.port(), "inputs/can/analog/1/value"));
    EXPECT_TRUE(late.waitFor("inputs/can/analog/1/value", R"({"unit":0,"value":215.0})"));

    // A value on an output's source topic goes out in the short group frame of the gateway.
    EXPECT_TRUE(reachesBus("test/source/a1", R"({"unit":1,"value":21.5})",
        CanFramePattern::withId(0x200 + 55).byte(0, 0xD7).byte(1, 0x00)));
    // The frame just checked carried 0xD7 and 0x00: 21.5 went out as 215, low byte first. The
    // output's own value topic then publishes what was sent, with its unit.
    EXPECT_TRUE(observer.waitFor("outputs/can/analog/1/value", R"({"unit":1,"value":21.5})", first));
    // Digital output 2 goes out in the gateway's 0x180 frame with byte 0 equal to 0x02.
    EXPECT_TRUE(reachesBus("test/source/d2", R"({"unit":43,"value":true})",
        CanFramePattern::withId(0x180 + 55).byte(0, 0x02)));

    // An empty message (the source's retained value removed) reaches the channel as "no value".
    ASSERT_TRUE(observer.publish("test/source/a1", ""));
    // Polls for up to 500 rounds of 5 ms. The flag is read on the CAN thread, which owns the PDO
    // outputs.
    for (int i = 0; i < 500; ++i) {
        if (!bus->onCanThread([this] { return bus->galvori->pdoIo()->get_analogOutput(1)->hasData; })) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(bus->onCanThread([this] { return bus->galvori->pdoIo()->get_analogOutput(1)->hasData; }));
}

// A broker killed and started again holds nothing retained; the binding publishes all of it
// again once it is reconnected: settings, configurations, designations, lists, values and
// the node list, and nothing else: not the channel removed before, nor a value for an
// output or input that never had one.
TEST_F(MqttCbTest, BrokerThatComesBackEmptyGetsEveryRetainedTopicAgain)
{
    startService();
    ASSERT_TRUE(bus->sendHeartbeat(5, 135));
    ASSERT_TRUE(bus->waitForNode(5));
    const size_t first = observer.count();
    // Node 5 sends 215 for input 1. Together with the output value below, both value directions
    // have a retained value before the restart.
    ASSERT_TRUE(bus->node.send(can_msg(8, 0x205, 0x000000D7, 0)));
    ASSERT_TRUE(observer.waitFor("inputs/can/analog/1/value", R"({"unit":0,"value":215.0})", first));
    ASSERT_TRUE(observer.publish("test/source/a1", R"({"unit":1,"value":21.5})"));
    ASSERT_TRUE(observer.waitFor("outputs/can/analog/1/value", R"({"unit":1,"value":21.5})", first));
    // A channel added and removed again at run time, and one configured whose value never came.
    ASSERT_EQ(exchange("can/config/set/input/analog/7", R"({"designation":"Gone","node_nr":5,"nw_output":7})")
                  .back()
                  .payload,
        OK);
    // Deleting input 7 again leaves nothing of it retained, which the absent list below checks.
    ASSERT_EQ(exchange("can/config/delete/input/analog/7", "").back().payload, OK);
    // Digital output 9 is configured but never gets a value, so its value topic must not appear
    // after the restart either.
    ASSERT_EQ(exchange("can/config/set/output/digital/9", R"({"designation":"Quiet","source":"test/source/d9"})")
                  .back()
                  .payload,
        OK);
    // The snapshot waits 300 ms for retained messages; it is the reference for the comparison
    // after the restart.
    auto before = oxtest::retainedSnapshot(broker.port(), 300ms);
    ASSERT_TRUE(before);
    for (const char* topic : {"can/state", "can/config/get/interface", "can/config/get/input/analog/1",
             "can/config/get/output/digital/2", "outputs/can/digital/2/designation", "inputs/can/analog/list",
             "inputs/can/analog/1/value", "outputs/can/analog/1/value", "can/interface/nodes",
             "can/config/get/output/digital/9", "outputs/can/digital/9/designation"}) {
        EXPECT_TRUE(before->count(topic)) << topic;
    }
    // None of these may be retained. The comparison after the restart then also shows that they
    // are not published again.
    for (const char* topic : {"can/config/get/input/analog/7", "inputs/can/analog/7/designation",
             "inputs/can/analog/7/value", "outputs/can/digital/9/value", "outputs/can/digital/2/value"}) {
        EXPECT_FALSE(before->count(topic)) << topic;
    }

    // The new broker starts empty, so every retained topic found later was published again by the
    // binding.
    broker.crash();
    ASSERT_TRUE(broker.start()) << broker.error();
    // Values and the node list may move on meanwhile (time-outs): those only have to be there.
    const std::set<std::string> moving{"inputs/can/analog/1/value", "can/interface/nodes"};
    // Takes the map by value. Each moving topic that is present gets a marker payload, so its
    // value may differ but it must still be there.
    auto comparable = [&moving](std::map<std::string, std::string> retained) {
        for (const std::string& topic : moving) {
            if (retained.count(topic)) {
                retained[topic] = "<present>";
            }
        }
        return retained;
    };
    std::map<std::string, std::string> after;
    // Polls snapshots until they match the reference, at most 100 times, because republishing
    // begins only after the reconnect.
    for (int i = 0; i < 100 && after != comparable(*before); ++i) {
        after = comparable(oxtest::retainedSnapshot(broker.port()).value_or(std::map<std::string, std::string>{}));
    }
    EXPECT_EQ(after, comparable(*before));
    // One reconnect must republish the retained topics and the running state once each, not once
    // per snapshot or per retry.
    EXPECT_EQ(log.countExact("can re-publishing retained topics\n"), 1u);
    EXPECT_EQ(log.countExact("can re-publishing running state\n"), 1u);
}

TEST_F(MqttCbTest, NetworkTimeAndSystemTimeValidity)
{
    startService();
    // 2 January 1984, 00:00:01.5, daylight-saving time.
    const size_t first = observer.count();
    // A 6-byte frame with identifier 0x100 carries the network time described above. The binding
    // publishes it as a Unix timestamp with microseconds and the daylight-saving flag.
    ASSERT_TRUE(bus->node.send(can_msg(6, 0x100, 1500u | 0x80000000u, 1)));
    EXPECT_TRUE(observer.waitFor("can/time", R"({"dst":true,"microseconds":500000,"timestamp":441849601})", first));

    // System time validity is read on the CAN thread. It stays false until a time_valid message
    // arrives on time/systime.
    auto valid = [this] { return bus->onCanThread([this] { return bus->galvori->canTime()->systemTimeValid(); }); };
    EXPECT_FALSE(valid());
    ASSERT_TRUE(observer.publish("time/systime", R"({"time_valid":true})"));
    // Polls for up to 1000 rounds of 5 ms, since the message is handled asynchronously.
    for (int i = 0; i < 1000 && !valid(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(valid());
}

TEST_F(MqttCbTest, SetAndDeleteRequestsAnswerAndPublishExactlyWhatChanged)
{
    startService();
    // One request and everything the binding must publish for it, in order, with the response
    // last. Anything extra or missing fails the step.
    struct Step {
        const char* name;
        std::string topic;
        std::string payload;
        std::vector<Message> published; // in order, the answer last
    };
    // Expected configuration of input 2: the three fields given, with the defaults filled in.
    const std::string input2 =
        R"({"auto_unit":true,"designation":"Return","mode_at_timeout":0,"node_nr":5,"numb":2,"nw_output":2,)"
        R"("send_value_at_timeout":true,"timeout":5,"unit":0,"value_at_timeout":0.0})";
    // Lists hold each configured channel's number and designation, ordered by channel number.
    const std::string listOne = "[\n    {\n        \"designation\": \"Flow\",\n        \"numb\": 1\n    }\n]";
    const std::string listTwo = "[\n    {\n        \"designation\": \"Flow\",\n        \"numb\": 1\n    },\n"
                                "    {\n        \"designation\": \"Return\",\n        \"numb\": 2\n    }\n]";
    // Steps run in order and depend on one another. "same again" and "interface unchanged" publish
    // only the answer because nothing changed. A source change republishes the configuration and
    // designation but not the list, which holds no source.
    const Step steps[] = {
        {"new input", "can/config/set/input/analog/2", R"({"designation":"Return","node_nr":5,"nw_output":2})",
            {{"can/config/get/input/analog/2", input2}, {"inputs/can/analog/2/designation", R"({"designation":"Return"})"},
                {"inputs/can/analog/list", listTwo}, {RESPONSE, OK}}},
        {"same again", "can/config/set/input/analog/2", R"({"designation":"Return","node_nr":5,"nw_output":2})",
            {{RESPONSE, OK}}},
        {"channel 65", "can/config/set/input/analog/65", R"({"designation":"x"})", {{RESPONSE, INVALID}}},
        // Resetting an input withdraws its value, whether it had one or not.
        {"delete inactive", "can/config/delete/input/analog/3", "",
            {{"inputs/can/analog/3/value", ""}, {"can/config/get/input/analog/3", ""}, {"inputs/can/analog/3/designation", ""}, {RESPONSE, OK}}},
        {"delete active", "can/config/delete/input/analog/2", "",
            {{"inputs/can/analog/2/value", ""}, {"can/config/get/input/analog/2", ""}, {"inputs/can/analog/2/designation", ""},
                {"inputs/can/analog/list", listOne}, {RESPONSE, OK}}},
        {"delete without number", "can/config/delete/input/analog/x", "", {{RESPONSE, INVALID}}},
        {"output designation", "can/config/set/output/analog/1",
            R"({"designation":"Setpoint 2","source":"test/source/a1"})",
            {{"can/config/get/output/analog/1",
                 R"({"blocking_time":10,"designation":"Setpoint 2","interval":5,"numb":1,"source":"test/source/a1",)"
                 R"("transmission_change_cond":3.0})"},
                {"outputs/can/analog/1/designation", R"({"designation":"Setpoint 2"})"},
                {"outputs/can/analog/list",
                    "[\n    {\n        \"designation\": \"Setpoint 2\",\n        \"numb\": 1\n    }\n]"},
                {RESPONSE, OK}}},
        {"output source", "can/config/set/output/analog/1", R"({"designation":"Setpoint 2","source":"test/source/b1"})",
            {{"can/config/get/output/analog/1",
                 R"({"blocking_time":10,"designation":"Setpoint 2","interval":5,"numb":1,"source":"test/source/b1",)"
                 R"("transmission_change_cond":3.0})"},
                {"outputs/can/analog/1/designation", R"({"designation":"Setpoint 2"})"}, {RESPONSE, OK}}},
        {"interface unchanged", "can/config/set/interface", R"({"can_title":"RVK","can_node":55,"bus_rate":50})",
            {{RESPONSE, OK}}},
        {"interface renamed", "can/config/set/interface", R"({"can_title":"Cellar","can_node":55,"bus_rate":50})",
            {{"can/config/get/interface", R"({"bus_rate":50,"can_node":55,"can_title":"Cellar"})"}, {RESPONSE, OK}}},
        {"digital output delete", "can/config/delete/output/digital/2", "",
            {{"can/config/get/output/digital/2", ""}, {"outputs/can/digital/2/designation", ""},
                {"outputs/can/digital/list", "[]"}, {RESPONSE, OK}}},
    };
    // Each step is checked against exactly what was published in answer to it. A count mismatch
    // stops the test with the messages seen.
    for (const Step& step : steps) {
        const std::vector<Message> published = exchange(step.topic, step.payload);
        std::string seen;
        for (const Message& m : published) {
            seen += m.topic + " " + m.payload + "\n";
        }
        ASSERT_EQ(published.size(), step.published.size()) << step.name << "\n" << seen;
        for (size_t i = 0; i < published.size(); ++i) {
            EXPECT_EQ(published[i].topic, step.published[i].topic) << step.name;
            EXPECT_EQ(published[i].payload, step.published[i].payload) << step.name << " " << published[i].topic;
        }
    }

    // After the source change only the new source reaches the bus->
    ASSERT_TRUE(bus->sendHeartbeat(5, 135));
    ASSERT_TRUE(bus->waitForNode(5));
    // The old source topic must give no frame within 300 ms.
    EXPECT_FALSE(reachesBus("test/source/a1", R"({"unit":1,"value":30.0})", CanFramePattern::withId(0x200 + 55),
        300ms));
    // The new source does: 30.0 goes out as 300 in tenths, bytes 0x2C and 0x01, low byte first.
    EXPECT_TRUE(reachesBus("test/source/b1", R"({"unit":1,"value":30.0})",
        CanFramePattern::withId(0x200 + 55).byte(0, 0x2C).byte(1, 0x01)));
    // The deleted digital output no longer follows its source.
    EXPECT_FALSE(reachesBus("test/source/d2", R"({"unit":43,"value":true})", CanFramePattern::withId(0x180 + 55),
        300ms));
}

// Set requests at the limits of every number they carry, one below, at and one above: the
// channel in the topic (1 to 64 for all four kinds), the followed node (0 leaves the input
// unused, bus nodes end at 62) and output, the times that must fit 16 bits as seconds
// (1092 minutes) and the blocking time, and the gateway's own node.
TEST_F(MqttCbTest, SetRequestsAtTheLimitsOfTheirNumbers)
{
    // Each row sends one set request and expects only the given answer. Rows for the same channel
    // overwrite one another in order.
    startService();
    struct Row {
        std::string topic;
        std::string payload;
        const char* answer;
    };
    const std::string analogOut = R"({"designation":"o","source":"test/limits/ao"})";
    const std::string digitalOut = R"({"designation":"o","source":"test/limits/do"})";
    // Each row sends one set request and expects only the given answer. Rows for the same channel
    // overwrite one another in order.
    const std::vector<Row> rows = {
        {"can/config/set/input/analog/0", R"({"designation":"i"})", INVALID},
        {"can/config/set/input/analog/1", R"({"designation":"i"})", OK},
        {"can/config/set/input/analog/63", R"({"designation":"i"})", OK},
        {"can/config/set/input/analog/64", R"({"designation":"i"})", OK},
        {"can/config/set/input/analog/65", R"({"designation":"i"})", INVALID},
        {"can/config/set/input/digital/0", R"({"designation":"i"})", INVALID},
        {"can/config/set/input/digital/64", R"({"designation":"i"})", OK},
        {"can/config/set/input/digital/65", R"({"designation":"i"})", INVALID},
        {"can/config/set/output/analog/0", analogOut, INVALID},
        {"can/config/set/output/analog/64", analogOut, OK},
        {"can/config/set/output/analog/65", analogOut, INVALID},
        {"can/config/set/output/digital/0", digitalOut, INVALID},
        {"can/config/set/output/digital/64", digitalOut, OK},
        {"can/config/set/output/digital/65", digitalOut, INVALID},
        {"can/config/set/input/analog/10", R"({"node_nr":0,"nw_output":1})", OK},
        {"can/config/set/input/analog/10", R"({"node_nr":61,"nw_output":1})", OK},
        {"can/config/set/input/analog/10", R"({"node_nr":62,"nw_output":1})", OK},
        {"can/config/set/input/analog/10", R"({"node_nr":63,"nw_output":1})", INVALID},
        {"can/config/set/input/digital/10", R"({"node_nr":62,"nw_output":63})", OK},
        {"can/config/set/input/digital/10", R"({"node_nr":62,"nw_output":64})", OK},
        {"can/config/set/input/digital/10", R"({"node_nr":62,"nw_output":65})", INVALID},
        {"can/config/set/input/analog/10", R"({"node_nr":5,"nw_output":1,"timeout":1091})", OK},
        {"can/config/set/input/analog/10", R"({"node_nr":5,"nw_output":1,"timeout":1092})", OK},
        {"can/config/set/input/analog/10", R"({"node_nr":5,"nw_output":1,"timeout":1093})", INVALID},
        {"can/config/set/output/analog/10", R"({"interval":1092,"source":"test/limits/a10"})", OK},
        {"can/config/set/output/analog/10", R"({"interval":1093,"source":"test/limits/a10"})", INVALID},
        {"can/config/set/output/digital/10", R"({"blocking_time":65534,"source":"test/limits/d10"})", OK},
        {"can/config/set/output/digital/10", R"({"blocking_time":65535,"source":"test/limits/d10"})", OK},
        {"can/config/set/output/digital/10", R"({"blocking_time":65536,"source":"test/limits/d10"})", INVALID},
        {"can/config/set/interface", R"({"can_title":"RVK","can_node":0,"bus_rate":50})", INVALID},
        {"can/config/set/interface", R"({"can_title":"RVK","can_node":62,"bus_rate":50})", OK},
        {"can/config/set/interface", R"({"can_title":"RVK","can_node":63,"bus_rate":50})", INVALID},
        {"can/config/set/interface", R"({"can_title":"RVK","can_node":55,"bus_rate":50})", OK},
    };
    // The trace names the row in any failure. Only the final answer is compared, since accepted
    // rows also publish configuration topics.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.topic + " " + row.payload);
        std::vector<Message> published = exchange(row.topic, row.payload);
        ASSERT_FALSE(published.empty());
        // The answer is the last message of the exchange.
        EXPECT_EQ(published.back().payload, row.answer);
    }
    // What was taken is stored as given: the 16-bit fields hold the largest values.
    auto stored = oxtest::retainedSnapshot(broker.port(), 300ms);
    // The last accepted rows for channel 10 set 1092, 1092, 65535 and 64. The refused rows after
    // them must have left those stored values untouched.
    ASSERT_TRUE(stored);
    EXPECT_EQ(json::parse((*stored)["can/config/get/input/analog/10"]).value("timeout", 0), 1092);
    EXPECT_EQ(json::parse((*stored)["can/config/get/output/analog/10"]).value("interval", 0), 1092);
    EXPECT_EQ(json::parse((*stored)["can/config/get/output/digital/10"]).value("blocking_time", 0), 65535);
    EXPECT_EQ(json::parse((*stored)["can/config/get/input/digital/10"]).value("nw_output", 0), 64);
}

TEST_F(MqttCbTest, ReloadReappliesTheFileAndValidateAnswersLoadable)
{
    startService();
    // The new file replaces the whole configuration. Only digital input 3 remains, so analog input
    // 1 and the analog input list go away on reload.
    writeConfig(configFile({
        {"can/config/get/input/digital/3", {{"numb", 3}, {"designation", "Door"}, {"node_nr", 7}, {"nw_output", 40}}},
    }));
    const size_t first = observer.count();
    // Reload republishes the configuration and the running state. The new designation must appear
    // before running.
    ASSERT_TRUE(observer.publish("can/config/reload", R"({"reload":true})"));
    auto door = observer.waitFor("inputs/can/digital/3/designation", R"({"designation":"Door"})", first);
    auto flowGone = observer.waitFor("can/config/get/input/analog/1", "", first);
    auto running = observer.waitFor("can/state", R"({"state":"running"})", first);
    ASSERT_TRUE(door && flowGone && running);
    EXPECT_LT(*door, *running);
    // The analog input list is republished empty, since the new file has no analog input.
    EXPECT_TRUE(observer.waitFor("inputs/can/analog/list", "[]", first));
    EXPECT_TRUE(log.contains("reloading configuration\n"));

    struct Case {
        std::string candidate;
        const char* answer;
    };
    // Candidates for validation: the default file, the same with major version 2, an input
    // following node 99, and text that is not JSON. Only the first may be loadable.
    const Case cases[] = {
        {configFile(DEFAULT_CONFIGURATION), R"({"config-loadable":true})"},
        {configFile(DEFAULT_CONFIGURATION, 2), R"({"config-loadable":false})"},
        {configFile({{"can/config/get/input/analog/1", {{"numb", 1}, {"node_nr", 99}}}}), R"({"config-loadable":false})"},
        {"{broken", R"({"config-loadable":false})"},
    };
    for (const Case& c : cases) {
        const size_t before = observer.count();
        ASSERT_TRUE(observer.request("can/config/validate", c.candidate));
        EXPECT_TRUE(observer.waitFor(RESPONSE, std::string(c.answer), before)) << c.candidate;
    }
}

TEST_F(MqttCbTest, DamagedFileGivesDefaultsAndALogLine)
{
    // A truncated document, an empty file and a JSON array each make the service fall back to
    // defaults, with a log line and an empty input list.
    for (const char* text : {"{\"version_major\":1,", "", "[]"}) {
        writeConfig(text);
        startService();
        EXPECT_TRUE(log.contains("failed to valid configuration file, using default settings\n")) << text;
        EXPECT_TRUE(observer.waitFor("inputs/can/analog/list", "[]")) << text;
        // A fresh facade for the next text, with the log cleared, so each check sees only its own
        // start.
        bus = std::make_unique<oxtest::GalvoriOnBus>();
        log.clear();
    }
}

TEST_F(MqttCbTest, BadInputChangesNothingAndTheServiceKeepsServing)
{
    startService();
    // One byte over the binding's payload limit. The log line expected below reports 16385 bytes,
    // one above MAX_PAYLOAD.
    const std::string big(MqttCb::MAX_PAYLOAD + 1, ' ');
    // A well-formed request whose designation alone is 20000 characters long.
    const std::string bigDesignation = R"({"designation":")" + std::string(20000, 'x') + R"("})";
    const std::vector<std::string> requestTopics = {"can/config/set/interface", "can/config/set/input/analog/1",
        "can/config/set/input/digital/1", "can/config/set/output/analog/1", "can/config/set/output/digital/2"};
    // Wrong JSON shapes and types, out-of-range numbers, an invalid bus rate, a source topic with
    // a wildcard, an oversized payload and bytes that are not UTF-8.
    const std::vector<std::string> badPayloads = {"", "{", "null", "[]", "42", R"({"can_node":"5"})",
        R"({"node_nr":-1})", R"({"nw_output":1e9})", R"({"bus_rate":7})", R"({"interval":"5"})",
        R"({"source":"a/#"})", big, bigDesignation, std::string("\xff\xfe", 2)};
    // Every pair must give only the invalid answer: no configuration, designation or list topic is
    // published.
    for (const std::string& topic : requestTopics) {
        for (const std::string& payload : badPayloads) {
            const std::vector<Message> published = exchange(topic, payload);
            ASSERT_EQ(published.size(), 1u) << topic << " " << payload.substr(0, 40);
            EXPECT_EQ(published[0].payload, INVALID) << topic << " " << payload.substr(0, 40);
        }
    }
    // Channel numbers that are zero, huge, above 64 or negative are refused in the topic before
    // the payload counts.
    for (const char* topic : {"can/config/set/input/analog/0", "can/config/set/input/analog/99999999999",
             "can/config/delete/output/analog/65", "can/config/delete/input/digital/-1"}) {
        const std::vector<Message> published = exchange(topic, R"({"designation":"x"})");
        ASSERT_EQ(published.size(), 1u) << topic;
        EXPECT_EQ(published[0].payload, INVALID) << topic;
    }

    // Topics without an answer: a log line, nothing changes.
    ASSERT_TRUE(observer.publish("time/systime", "{no"));
    // Topics that get no answer: a bad systime message, an oversized or non-numeric source value,
    // and a broken reload. Each may only log.
    ASSERT_TRUE(observer.publish("test/source/a1", big));
    ASSERT_TRUE(observer.publish("test/source/a1", R"({"unit":1,"value":"warm"})"));
    ASSERT_TRUE(observer.publish("can/config/reload", "{"));
    // Setting input 1 to the settings it already had publishes only the answer. This proves none
    // of the bad messages changed it.
    const std::vector<Message> last = exchange("can/config/set/input/analog/1",
        R"({"designation":"Flow","node_nr":5,"nw_output":1})");
    std::string seen;
    for (const Message& m : last) {
        seen += m.topic + " " + m.payload.substr(0, 80) + "\n";
    }
    ASSERT_EQ(last.size(), 1u) << seen; // the same settings as before: nothing changed meanwhile
    EXPECT_EQ(last[0].payload, OK);
    // Each kind of bad input must leave its own log line.
    EXPECT_TRUE(log.contains("error parsing json data from time/systime\n"));
    EXPECT_TRUE(log.contains("error payload too large from: test/source/a1 (16385 bytes)\n"));
    EXPECT_TRUE(log.contains("error parsing json data from: can/config/set/input/analog/1\n"));
    // Neither the oversized nor the non-numeric source value gave analog output 1 a value.
    EXPECT_FALSE(bus->onCanThread([this] { return bus->galvori->pdoIo()->get_analogOutput(1)->hasData; }));
}

} // namespace
