// The example bridge configuration for fleets: its topic lines keep to one direction, QoS 1
// and the gateway's own subtree; and, run on a gateway's local broker with only addresses,
// certificates and the gateway's name filled in, it carries the CAN service's values to a
// central broker over TLS and brings central requests and setpoints to the gateway.
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/mosquitto_broker.h"
#include "support/plain_mqtt_client.h"
#include "support/temp_dir.h"
#include "tests/liboxcan/service/mqtt_observer.h"
#include "tools/vcan/vcan_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string EXAMPLE = std::string(OX_SOURCE_DIR) + "/etc/mosquitto/oxio-bridge.conf.example";
const std::string BUSGATED = std::string(OX_BINARY_DIR) + "/busgated/busgated";
const std::string CTRLSIM = std::string(OX_BINARY_DIR) + "/tools/ctrlsim/ox-ctrlsim";
const std::string DEMO_NODES = std::string(OX_SOURCE_DIR) + "/tools/ctrlsim/demo-nodes.json";

// The placeholder of the gateway's name in the example.
constexpr const char* GATEWAY_PLACEHOLDER = "GATEWAY-ID";

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) {
        result.push_back(word);
    }
    return result;
}

// The option lines of a mosquitto configuration, without comments and blank lines.
std::vector<std::vector<std::string>> optionLines(const std::string& text)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words(line);
        if (!w.empty() && w[0][0] != '#') {
            lines.push_back(std::move(w));
        }
    }
    return lines;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One "topic" line: where a local topic filter goes and what it is called on the other side.
struct BridgedTopic {
    std::string pattern;
    std::string direction;
    std::string qos;
    std::string localFilter;
    std::string remoteFilter;
};

std::vector<BridgedTopic> bridgedTopics(const std::string& text)
{
    auto prefix = [](const std::string& word) { return word == "\"\"" ? std::string() : word; };
    std::vector<BridgedTopic> topics;
    for (const std::vector<std::string>& w : optionLines(text)) {
        if (w[0] != "topic") {
            continue;
        }
        BridgedTopic topic{w.at(1), w.size() > 2 ? w[2] : "out", w.size() > 3 ? w[3] : "0", w.at(1), w.at(1)};
        if (w.size() > 5) {
            topic.localFilter = prefix(w[4]) + w[1];
            topic.remoteFilter = prefix(w[5]) + w[1];
        }
        topics.push_back(topic);
    }
    return topics;
}

// Whether some topic matches both filters.
bool filtersOverlap(const std::string& a, const std::string& b)
{
    std::vector<std::string> la;
    std::vector<std::string> lb;
    std::istringstream ia(a);
    std::istringstream ib(b);
    for (std::string level; std::getline(ia, level, '/');) {
        la.push_back(level);
    }
    for (std::string level; std::getline(ib, level, '/');) {
        lb.push_back(level);
    }
    for (size_t i = 0; i < la.size() && i < lb.size(); ++i) {
        if (la[i] == "#" || lb[i] == "#") {
            return true;
        }
        if (la[i] != "+" && lb[i] != "+" && la[i] != lb[i]) {
            return false;
        }
    }
    return la.size() == lb.size() || (la.size() == lb.size() + 1 && la.back() == "#") ||
        (lb.size() == la.size() + 1 && lb.back() == "#");
}

// What a gateway's installer changes in the example: the central broker's address, the
// certificate files and the gateway's name. Everything else is taken as it stands.
struct BridgeSetting {
    std::string address;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string gatewayId;
};

// The example's options with `setting` filled in; false (with the reason) when one of the
// places to fill in is missing or doubled, so a changed example cannot slip past the test.
bool deriveBridgeConfig(const std::string& example, const BridgeSetting& setting, std::string& config,
    std::string& error)
{
    const std::map<std::string, std::string> values{{"address", setting.address}, {"bridge_cafile", setting.caFile},
        {"bridge_certfile", setting.certFile}, {"bridge_keyfile", setting.keyFile}};
    std::map<std::string, int> seen;
    config.clear();
    for (std::vector<std::string> w : optionLines(example)) {
        auto value = values.find(w[0]);
        if (value != values.end()) {
            w = {w[0], value->second};
            ++seen[w[0]];
        }
        std::string line;
        for (const std::string& word : w) {
            line += (line.empty() ? "" : " ") + replaceAll(word, GATEWAY_PLACEHOLDER, setting.gatewayId);
        }
        config += line + "\n";
    }
    for (const auto& [key, value] : values) {
        if (seen[key] != 1) {
            error = key + " appears " + std::to_string(seen[key]) + " times in the example";
            return false;
        }
    }
    if (example.find(GATEWAY_PLACEHOLDER) == std::string::npos) {
        error = "the example has no gateway name to fill in";
        return false;
    }
    return true;
}

TEST(BridgeExampleTest, BridgesEachTopicOneWayWithQos1IntoTheGatewaysOwnSubtree)
{
    const std::string example = oxtest::TempDir::read(EXAMPLE);
    const std::vector<BridgedTopic> topics = bridgedTopics(example);
    ASSERT_FALSE(topics.empty());
    const std::string subtree = std::string("gateways/") + GATEWAY_PLACEHOLDER + "/";
    std::vector<std::string> in;
    std::vector<std::string> out;
    for (const BridgedTopic& topic : topics) {
        SCOPED_TRACE(topic.pattern);
        EXPECT_TRUE(topic.direction == "in" || topic.direction == "out") << topic.direction;
        EXPECT_EQ(topic.qos, "1");
        EXPECT_EQ(topic.remoteFilter.rfind(subtree, 0), 0u) << topic.remoteFilter;
        (topic.direction == "in" ? in : out).push_back(topic.localFilter);
    }
    // What comes in is never sent back out.
    for (const std::string& i : in) {
        for (const std::string& o : out) {
            EXPECT_FALSE(filtersOverlap(i, o)) << i << " and " << o;
        }
    }
    // The filter comparison itself.
    EXPECT_TRUE(filtersOverlap("can/config/#", "can/config/set/x"));
    EXPECT_TRUE(filtersOverlap("a/+/c", "a/b/#"));
    EXPECT_TRUE(filtersOverlap("a/#", "a"));
    EXPECT_FALSE(filtersOverlap("can/config/get/#", "can/config/set/#"));
    EXPECT_FALSE(filtersOverlap("can/interface/nodes", "can/interface/nodes/load/designation"));

    // Only the placeholders are filled in; the rest stays as the example has it.
    std::string config;
    std::string error;
    ASSERT_TRUE(deriveBridgeConfig(example, {"127.0.0.1:1", "/c/ca", "/c/crt", "/c/key", "gw-7"}, config, error))
        << error;
    EXPECT_EQ(config.find(GATEWAY_PLACEHOLDER), std::string::npos);
    EXPECT_NE(config.find("\naddress 127.0.0.1:1\n"), std::string::npos);
    EXPECT_NE(config.find("\nbridge_keyfile /c/key\n"), std::string::npos);
    EXPECT_NE(config.find("\ntopic inputs/# out 1 \"\" gateways/gw-7/\n"), std::string::npos) << config;
    EXPECT_FALSE(deriveBridgeConfig("topic a out 1\n", {"x", "y", "z", "w", "v"}, config, error));
}

// A throwaway CA, a server certificate for 127.0.0.1 and the gateway's client certificate.
class TestPki {
public:
    bool create(const oxtest::TempDir& dir, const std::string& gatewayId, std::string& error)
    {
        caCert = dir.file("pki/ca.crt");
        serverCert = dir.file("pki/server.crt");
        serverKey = dir.file("pki/server.key");
        gatewayCert = dir.file("pki/gateway.crt");
        gatewayKey = dir.file("pki/gateway.key");
        const std::string caKey = dir.file("pki/ca.key");
        dir.write("pki/server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        dir.write("pki/gateway.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
        const std::string log = dir.file("pki/openssl.log");
        const std::vector<std::string> newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto request = [&](const std::string& key, const std::string& subject, const std::string& csr) {
            std::vector<std::string> args{"openssl", "req"};
            args.insert(args.end(), newKey.begin(), newKey.end());
            args.insert(args.end(), {"-keyout", key, "-out", csr, "-subj", subject});
            return args;
        };
        auto sign = [&](const std::string& csr, const std::string& ext, const std::string& cert) {
            return std::vector<std::string>{"openssl", "x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey,
                "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert};
        };
        std::vector<std::string> ca{"openssl", "req", "-x509"};
        ca.insert(ca.end(), newKey.begin(), newKey.end());
        ca.insert(ca.end(), {"-keyout", caKey, "-out", caCert, "-days", "2", "-subj", "/CN=fleet test CA", "-addext",
                                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        for (const std::vector<std::string>& step : {ca, request(serverKey, "/CN=central", dir.file("pki/server.csr")),
                 sign(dir.file("pki/server.csr"), dir.file("pki/server.ext"), serverCert),
                 request(gatewayKey, "/CN=" + gatewayId, dir.file("pki/gateway.csr")),
                 sign(dir.file("pki/gateway.csr"), dir.file("pki/gateway.ext"), gatewayCert)}) {
            if (oxtest::runProgram(step, log) != 0) {
                error = "openssl " + step[1] + " failed: " + oxtest::TempDir::read(log);
                return false;
            }
        }
        return true;
    }

    std::string caCert;
    std::string serverCert;
    std::string serverKey;
    std::string gatewayCert;
    std::string gatewayKey;
};

// A gateway (its local broker with the bridge, busgated, simulated controllers on the
// virtual bus) and a central broker that takes gateways only over TLS with a client
// certificate and confines each to gateways/<its certificate's name>/.
class BridgeFleetTest : public ::testing::Test {
protected:
    static constexpr const char* GATEWAY = "gw-test-01";

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(pki.create(dir, GATEWAY, error)) << error;

        centralTlsPort = oxtest::freeLoopbackPort();
        ASSERT_GT(centralTlsPort, 0);
        const std::string centralAcl = dir.write("central.acl",
            "user ox-intern\ntopic readwrite #\n\npattern readwrite gateways/%u/#\n");
        for (const std::string& line : {"listener " + std::to_string(centralTlsPort) + " 127.0.0.1",
                 "cafile " + pki.caCert, "certfile " + pki.serverCert, "keyfile " + pki.serverKey,
                 std::string("require_certificate true"), std::string("use_identity_as_username true"),
                 "acl_file " + centralAcl}) {
            central.addConfig(line);
        }
        ASSERT_TRUE(central.start()) << central.error();

        // The gateway's broker admits only the internal user; the bridge needs no local login.
        std::string bridge;
        ASSERT_TRUE(deriveBridgeConfig(oxtest::TempDir::read(EXAMPLE),
            {"127.0.0.1:" + std::to_string(centralTlsPort), pki.caCert, pki.gatewayCert, pki.gatewayKey, GATEWAY},
            bridge, error))
            << error;
        local.addConfig("acl_file " + dir.write("local.acl", "user ox-intern\ntopic readwrite #\n"));
        local.addConfig(bridge);

        {
            oxtest::MosquittoBroker::ScopedEnv env(central.credentialsFile());
            ASSERT_TRUE(centralView.connect(central.port(), "gateways/#"));
            ASSERT_TRUE(centralClient.connect(central.port(), "central/unused"));
        }
        ASSERT_TRUE(local.start()) << local.error();
        {
            oxtest::MosquittoBroker::ScopedEnv env(local.credentialsFile());
            ASSERT_TRUE(localView.connect(local.port()));
        }
        ASSERT_TRUE(centralView.waitFor(remote("bridge/state"), "1"))
            << local.logText() << "\n--- central ---\n" << central.logText();

        busPath = dir.file("bus.sock");
        ASSERT_TRUE(hub.open(busPath));
        ASSERT_TRUE(hub.start());
    }

    void TearDown() override
    {
        busgated.stop();
        simulator.stop();
        hub.stop();
    }

    static std::string remote(const std::string& topic) { return std::string("gateways/") + GATEWAY + "/" + topic; }

    void startGateway()
    {
        // The demo's configuration for node 5's first output and the first analog output,
        // whose source is a setpoint of the central system.
        dir.write("config/service/can.json", R"({
            "version_major": 1, "version_minor": 0,
            "configuration": {
                "can/config/get/interface": { "can_title": "Fleet gateway", "can_node": 55, "bus_rate": 50 },
                "can/config/get/input/analog/1": {
                    "numb": 1, "designation": "Boiler flow temperature", "node_nr": 5, "nw_output": 1,
                    "timeout": 1, "auto_unit": true, "unit": 0, "send_value_at_timeout": true,
                    "mode_at_timeout": 0, "value_at_timeout": 0 },
                "can/config/get/output/analog/1": {
                    "numb": 1, "designation": "Room setpoint", "blocking_time": 1,
                    "transmission_change_cond": 0.1, "interval": 1, "source": "setpoints/room" }
            }})");
        ASSERT_TRUE(busgated.start({BUSGATED, "-c", dir.file("config"), "-H", "127.0.0.1", "-p",
                                       std::to_string(local.port()), "-b", busPath},
            {"OX_MQTT_INTERN_CREDENTIALS=" + local.credentialsFile(),
                std::string("OX_JSON_SCHEMA_PATH=") + OX_TEST_SCHEMA_DIR, "OX_CONFIG_PATH=" + dir.file("config"),
                "OX_CONTROLLER_DATA_PATH=" + dir.file("device/"), "OX_CAN_TMP_PATH=" + dir.file("can/"),
                "OX_CAN_FIRMWARE_FILE=" + dir.file("can_firmware.bin"), "OX_EVENTLOG_PATH=" + dir.file("eventlog/")},
            dir.file("busgated.log")));
        // As in the demo, the controllers start once the gateway runs and hears them.
        ASSERT_TRUE(centralView.waitFor(remote("can/state"), R"({"state":"running"})"))
            << oxtest::TempDir::read(dir.file("busgated.log"));
        ASSERT_TRUE(simulator.start({CTRLSIM, "--vcan", busPath, "--config", DEMO_NODES}, {}, simulatorLog()));
    }

    // Publishes at the central broker with QoS 1, as a request when `responseTopic` is given.
    bool publishCentrally(const std::string& topic, const std::string& payload, const std::string& responseTopic = "",
        bool retain = false)
    {
        mosquitto_property* properties = nullptr;
        if (!responseTopic.empty()) {
            mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
        }
        const int rc = mosquitto_publish_v5(centralClient.handle(), nullptr, topic.c_str(),
            static_cast<int>(payload.size()), payload.data(), 1, retain, properties);
        mosquitto_property_free_all(&properties);
        return rc == MOSQ_ERR_SUCCESS;
    }

    std::string simulatorLog() const { return dir.file("ctrlsim.log"); }

    bool simulatorPrints(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (oxtest::TempDir::read(simulatorLog()).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    oxtest::TempDir dir;
    TestPki pki;
    int centralTlsPort = -1;
    oxtest::MosquittoBroker central;
    oxtest::MosquittoBroker local;
    oxtest::Observer centralView;
    oxtest::Observer localView;
    oxtest::PlainMqttClient centralClient{[](mosquitto*, const mosquitto_message*, const mosquitto_property*) {}};
    std::string busPath;
    VcanHub hub;
    oxtest::ChildProcess busgated;
    oxtest::ChildProcess simulator;
};

TEST_F(BridgeFleetTest, CanValuesReachTheCentralBrokerAndCentralRequestsReachTheGateway)
{
    ASSERT_NO_FATAL_FAILURE(startGateway());

    // The retained configuration and a value of node 5's first output (°C, 45 to 65).
    EXPECT_TRUE(centralView.waitFor(remote("can/config/get/input/analog/1"), std::nullopt));
    const std::optional<size_t> value = centralView.waitFor(remote("inputs/can/analog/1/value"), std::nullopt);
    ASSERT_TRUE(value) << oxtest::TempDir::read(simulatorLog());
    const nlohmann::json document = nlohmann::json::parse(centralView.since(*value).front().payload);
    EXPECT_EQ(document.at("unit"), 1);
    EXPECT_GE(document.at("value").get<double>(), 45.0);
    EXPECT_LE(document.at("value").get<double>(), 65.0);

    // Local administration stays local: a .dat request sent centrally never arrives, and
    // the gateway's own request of that kind never leaves. Both go first, so the messages
    // that follow on the same links show they would have passed by now.
    const size_t centralMark = centralView.count();
    const size_t localMark = localView.count();
    ASSERT_TRUE(publishCentrally(remote("functiondata/dat/load/file"), R"({"file_path":"/tmp/x.dat"})"));
    ASSERT_TRUE(localView.publish("functiondata/dat/save/file", R"({"file_path":"/tmp/y.dat"})"));

    // A setpoint sent centrally reaches the bus (22.5 °C with one decimal) and comes back as
    // the output's value.
    ASSERT_TRUE(publishCentrally(remote("setpoints/room"), R"({"unit":1,"value":22.5})"));
    EXPECT_TRUE(simulatorPrints("ox-ctrlsim: received node 55 analog 1 = 225", 20s))
        << oxtest::TempDir::read(simulatorLog());
    EXPECT_TRUE(centralView.waitFor(remote("outputs/can/analog/1/value"), R"({"unit":1,"value":22.5})", centralMark));

    // A configuration request sent centrally is answered on its response topic, which the
    // central requester names below the gateway's subtree.
    ASSERT_TRUE(publishCentrally(remote("can/config/set/input/analog/5"),
        R"({"designation":"Heat pump flow","node_nr":12,"nw_output":5})", remote("replies/1")));
    EXPECT_TRUE(centralView.waitFor(remote("replies/1"), R"({"status":"ok"})", centralMark));
    EXPECT_TRUE(centralView.waitFor(remote("inputs/can/analog/5/designation"), R"({"designation":"Heat pump flow"})",
        centralMark));

    EXPECT_FALSE(localView.waitFor("functiondata/dat/load/file", std::nullopt, localMark, 0ms));
    EXPECT_FALSE(centralView.waitFor(remote("functiondata/dat/save/file"), std::nullopt, centralMark, 0ms));
    EXPECT_TRUE(busgated.running());
}

} // namespace
