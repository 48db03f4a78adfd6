// The simulator's configuration file and the node built from it.
#include "support/temp_dir.h"
#include "tools/ctrlsim/sim_node.h"
#include "tools/ctrlsim/sim_node_config.h"
#include "tools/ctrlsim/sim_pdo_frames.h"

#include <gtest/gtest.h>

namespace {

// One node with every key; the expectations also show the defaults and conversions the parser
// applies.
TEST(SimNodeConfigTest, ReadsANodeWithEveryMember)
{
    // "index" may be a hex string or a plain number (8193 is 0x2001); "u32" becomes four
    // little-endian bytes, so 258 gives {2, 1, 0, 0}.
    const char* text = R"({"nodes": [{
        "node": 7, "device_code": 135, "designation": "Sol", "format": "long",
        "heartbeat_period_ms": 5000, "value_period_ms": 500, "unit_period_ms": 2000,
        "analog_outputs": [{"output": 40, "unit": 10, "wave": "sine", "min": 1, "max": 3, "period_s": 4},
                           {"output": 2, "value": 21.5}],
        "digital_outputs": [{"output": 3, "wave": "square", "period_s": 2}, {"output": 4, "value": true}],
        "objects": [{"index": "0x2000", "subindex": 1, "u32": 258},
                    {"index": 8193, "text": "ab", "writable": false},
                    {"index": "0x2002", "bytes": [1, 255]}]}]})";
    std::vector<SimNodeConfig> nodes;
    std::string error;
    ASSERT_TRUE(parseSimNodeConfig(text, nodes, error)) << error;
    ASSERT_EQ(nodes.size(), 1u);
    const SimNodeConfig& node = nodes[0];
    EXPECT_EQ(node.node, 7);
    EXPECT_EQ(node.deviceCode, 135);
    EXPECT_EQ(node.format, SimAnalogFormat::Long);
    EXPECT_EQ(node.heartbeatPeriodMs, 5000u);
    EXPECT_EQ(node.valuePeriodMs, 500u);
    EXPECT_EQ(node.unitPeriodMs, 2000u);
    ASSERT_EQ(node.analogOutputs.size(), 2u);
    EXPECT_EQ(node.analogOutputs[0].output, 40u);
    EXPECT_EQ(node.analogOutputs[0].unit, 10);
    // The sine runs between min 1 and max 3 with a 4 s period: at 0 s it sits at the middle, 2.0,
    // and a quarter period later, at 1 s, at the top, 3.0.
    EXPECT_EQ(node.analogOutputs[0].wave.kind, SimWaveform::Kind::Sine);
    EXPECT_DOUBLE_EQ(node.analogOutputs[0].wave.at(0), 2.0);
    EXPECT_DOUBLE_EQ(node.analogOutputs[0].wave.at(1), 3.0);
    // An output with a fixed "value" yields it at any time, here 21.5 at 100 s.
    EXPECT_DOUBLE_EQ(node.analogOutputs[1].wave.at(100), 21.5);
    // An analog output without "unit" gets 0, while the digital output below gets 43.
    EXPECT_EQ(node.analogOutputs[1].unit, 0);
    ASSERT_EQ(node.digitalOutputs.size(), 2u);
    EXPECT_EQ(node.digitalOutputs[0].unit, 43);
    // A square wave with a 2 s period is 1 in the first half and 0 in the second.
    EXPECT_EQ(node.digitalOutputs[0].wave.at(0.5), 1.0);
    EXPECT_EQ(node.digitalOutputs[0].wave.at(1.5), 0.0);
    EXPECT_EQ(node.digitalOutputs[1].wave.at(7), 1.0);
    ASSERT_EQ(node.objects.size(), 3u);
    EXPECT_EQ(node.objects[0].index, 0x2000);
    EXPECT_EQ(node.objects[0].subindex, 1);
    EXPECT_EQ(node.objects[0].data, (std::vector<uint8_t>{2, 1, 0, 0}));
    EXPECT_EQ(node.objects[1].data, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_FALSE(node.objects[1].writable);
    EXPECT_EQ(node.objects[2].data, (std::vector<uint8_t>{1, 255}));
    // An object stays writable unless "writable" is false.
    EXPECT_TRUE(node.objects[2].writable);
}

// Each bad document must fail with this exact message, prefixed by where the error was found, and
// must leave the list empty, even when a valid node was read before the error.
TEST(SimNodeConfigTest, FaultsAreNamed)
{
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"{", "not valid JSON"},
        {R"({"node": 5})", "configuration: needs an array \"nodes\""},
        {R"({"nodes": [{"node": 63, "device_code": 1}]})", "nodes: \"node\" must be 1 to 62"},
        {R"({"nodes": [{"node": 5}]})", "node 5: \"device_code\" is missing"},
        {R"({"nodes": [{"node": 5, "device_code": 1}, {"node": 5, "device_code": 1}]})", "node 5: appears twice"},
        {R"({"nodes": [{"node": 5, "device_code": 1, "format": "wide"}]})",
            "node 5: \"format\" must be \"short\" or \"long\""},
        {R"({"nodes": [{"node": 5, "device_code": 1, "analog_outputs": [{"output": 33}]}]})",
            "node 5 analog: \"output\" must be 1 to 32"},
        {R"({"nodes": [{"node": 5, "device_code": 1, "analog_outputs": [{"output": 1, "wave": "saw"}]}]})",
            "node 5 analog output 1: unknown wave \"saw\""},
        {R"({"nodes": [{"node": 5, "device_code": 1, "digital_outputs": [{"output": 1}, {"output": 1}]}]})",
            "node 5: digital output 1 appears twice"},
        {R"({"nodes": [{"node": 5, "device_code": 1, "objects": [{"index": "0x2000"}]}]})",
            "node 5 object 0x2000/0: needs \"u32\", \"text\" or \"bytes\""},
        {R"({"nodes": [{"node": 5, "device_code": 1, "objects": [{"index": "0xZZ", "u32": 1}]}]})",
            "node 5: \"index\" is not a number"},
        {R"({"nodes": [{"node": 5, "device_code": 1, "analog_outputs": [{"output": 1, "wave": "sine", "period_s": 0}]}]})",
            "node 5 analog output 1: \"period_s\" must be above 0"},
    };
    // SCOPED_TRACE labels any failure with the input text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<SimNodeConfig> nodes;
        std::string error;
        EXPECT_FALSE(parseSimNodeConfig(c.text, nodes, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(nodes.empty());
    }
}

TEST(SimNodeConfigTest, DemoConfigurationIsValid)
{
    // Reads the demo file from the source tree under OX_SOURCE_DIR and requires at least two nodes
    // from it.
    std::string text = oxtest::TempDir::read(std::string(OX_SOURCE_DIR) + "/tools/ctrlsim/demo-nodes.json");
    std::vector<SimNodeConfig> nodes;
    std::string error;
    ASSERT_TRUE(parseSimNodeConfig(text, nodes, error)) << error;
    EXPECT_GE(nodes.size(), 2u);
}

TEST(SimNodeConfigTest, WideStringHasThePrefixAndTheTerminator)
{
    // The encoding is a 0x1F 0x00 prefix, UTF-16 little-endian code units and two zero bytes;
    // U+1F600 becomes the surrogate pair D83D DE00, written 3D D8 00 DE.
    EXPECT_EQ(simWideString("AB"), (std::vector<uint8_t>{0x1F, 0, 'A', 0, 'B', 0, 0, 0}));
    // ä (U+00E4) and a character outside the basic plane (U+1F600, a surrogate pair)
    EXPECT_EQ(simWideString("\xC3\xA4\xF0\x9F\x98\x80"),
        (std::vector<uint8_t>{0x1F, 0, 0xE4, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    // A lone 0xC3 lead byte is not valid UTF-8 and becomes U+FFFD, written FD FF.
    EXPECT_EQ(simWideString("\xC3"), (std::vector<uint8_t>{0x1F, 0, 0xFD, 0xFF, 0, 0}));
}

// One configuration yields the heartbeat, the object dictionary and the outputs of a node.
TEST(SimNodeTest, BuildsHeartbeatObjectsAndOutputsFromTheConfiguration)
{
    SimNodeConfig config;
    config.node = 7;
    config.deviceCode = 135;
    config.designation = "AB";
    config.format = SimAnalogFormat::Long;
    SimOutputConfig output;
    output.output = 40;
    output.unit = 1;
    output.wave.kind = SimWaveform::Kind::Ramp;
    output.wave.min = 0;
    output.wave.max = 10;
    output.wave.period = 10;
    config.analogOutputs.push_back(output);
    SimNode node(config);

    // Byte 1 is the device code 135 (0x87) and byte 3 is 1 for the long format; byte 0 is 5, not
    // the node number 7.
    EXPECT_EQ(node.heartbeat().frame().data_a, 0x01018705u); // features: long format
    // The device code is stored as one byte in 0x23E2/1, and the designation as a wide string in
    // 0x2512/0.
    EXPECT_EQ(node.sdo().object(0x23E2, 1), std::vector<uint8_t>{135});
    EXPECT_EQ(node.sdo().object(0x2512, 0), simWideString("AB"));

    // The ramp from 0 to 10 over 10 s is 2.5 at 2.5 s; unit 1 keeps one decimal, so the long raw
    // value is 25.
    node.update(2.5);
    std::vector<can_msg> frames = node.outputs().valueFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(SimPdoFrame::describe(SimPdoFrame::decode(frames[0]).at(0)), "node 7 analog 40 = 25 unit 1 (long)");
}

} // namespace
