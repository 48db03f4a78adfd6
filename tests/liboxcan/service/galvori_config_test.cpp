// The CAN configuration against the schema files of the tree.
#include "liboxcan/service/galvori_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using json = nlohmann::json;

// Every parse and validate reads the schemas of the tree, so the variable is set once, before the
// suite's first test.
class GalvoriConfigTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("OX_JSON_SCHEMA_PATH", OX_TEST_SCHEMA_DIR, 1); }

    // Wraps entries in a file's envelope: the major version (1 unless given), minor 0, and the
    // configuration object keyed by topic.
    static std::string file(const json& configuration, unsigned versionMajor = 1)
    {
        return json{{"version_major", versionMajor}, {"version_minor", 0}, {"configuration", configuration}}.dump();
    }
};

// The map key is each entry's numb, not the topic's last segment, and the interface entry keeps
// the device code the config was built with.
TEST_F(GalvoriConfigTest, FileEntriesFillTheMapsByTheirNumb)
{
    GalvoriConfig config(oxio::DeviceCode::GWX2);
    ASSERT_TRUE(config.parse(file({
        {"can/config/get/interface", {{"can_title", "Boiler room"}, {"can_node", 12}, {"bus_rate", 125}}},
        {"can/config/get/input/analog/9", {{"numb", 3}, {"node_nr", 5}, {"nw_output", 2}}},
        {"can/config/get/input/digital/1", {{"numb", 1}, {"node_nr", 7}, {"nw_output", 40}}},
        {"can/config/get/output/analog/2", {{"numb", 2}, {"source", "sensors/flow"}, {"interval", 2}}},
        {"can/config/get/output/digital/4", {{"numb", 4}, {"transmission_change_cond", "false"}}},
        {"something/else", {{"numb", 1}}},
    })));
    EXPECT_EQ(config.interfaceSettings,
        CanSettings(oxio::DeviceCode::GWX2, "Boiler room", 12, CAN_BUS_RATE_125K)); // device code kept
    ASSERT_EQ(config.inputsAnalog.count(3), 1u); // number from "numb", not from the key
    EXPECT_EQ(config.inputsAnalog.at(3).nodeNr, 5);
    EXPECT_EQ(config.inputsAnalog.at(3).nwOutput, 2);
    EXPECT_EQ(config.inputsDigital.at(1).nwOutput, 40);
    // In the output maps, .first holds the setting and .second the MQTT source topic.
    EXPECT_EQ(config.outputsAnalog.at(2).second, "sensors/flow");
    // The interval is given in minutes and stored in seconds: 2 × 60 = 120.
    EXPECT_EQ(config.outputsAnalog.at(2).first.interval, 120);
    EXPECT_FALSE(config.outputsDigital.at(4).first.transmissionChangeCond);
}

// parse reads the file, while validate also checks its version: major 2 parses but does not
// validate. An empty or broken text, a missing or non-object configuration and a negative version
// fail both.
TEST_F(GalvoriConfigTest, EnvelopeAndVersion)
{
    const json entry = {{"can/config/get/input/analog/1", {{"numb", 1}}}};
    struct Case {
        std::string text;
        bool parses;
        bool validates;
    };
    const Case cases[] = {
        {file(entry, 1), true, true},
        {file(entry, 2), true, false}, // a newer major version is read but not accepted for loading
        {"", false, false},
        {"{not json", false, false},
        {R"({"version_major":1,"version_minor":0})", false, false},
        {R"({"version_major":1,"version_minor":0,"configuration":[]})", false, false},
        {R"({"version_major":-1,"version_minor":0,"configuration":{}})", false, false},
    };
    for (const Case& c : cases) {
        // A fresh config for each case, so nothing parsed earlier carries over.
        GalvoriConfig config;
        EXPECT_EQ(config.parse(c.text), c.parses) << c.text;
        EXPECT_EQ(GalvoriConfig::validate(c.text), c.validates) << c.text;
    }
}

// parse keeps the valid entries and drops the one whose node_nr is a string; validate refuses the
// whole file for it.
TEST_F(GalvoriConfigTest, BadEntryIsDroppedByParseButFailsValidate)
{
    const std::string text = file({
        {"can/config/get/input/analog/1", {{"numb", 1}, {"node_nr", 5}}},
        {"can/config/get/input/analog/2", {{"numb", 2}, {"node_nr", "5"}}},
    });
    GalvoriConfig config;
    ASSERT_TRUE(config.parse(text));
    EXPECT_EQ(config.inputsAnalog.size(), 1u);
    EXPECT_EQ(config.inputsAnalog.count(1), 1u);
    EXPECT_FALSE(GalvoriConfig::validate(text));
}

// The json object keeps its keys sorted, so ".../a" comes before ".../b" whatever the order
// written, and the first entry with numb 6 is the one kept.
TEST_F(GalvoriConfigTest, FirstEntryInKeyOrderWinsForTheSameNumb)
{
    GalvoriConfig config;
    ASSERT_TRUE(config.parse(file({
        {"can/config/get/output/analog/b", {{"numb", 6}, {"designation", "second"}}},
        {"can/config/get/output/analog/a", {{"numb", 6}, {"designation", "first"}}},
    })));
    ASSERT_EQ(config.outputsAnalog.size(), 1u);
    EXPECT_EQ(config.outputsAnalog.at(6).first.designation, "first");
}

// With auto_unit true the unit stays UNIT_NONE whatever unit says. The value at time-out is taken
// only when send_value_at_timeout is not false and mode_at_timeout is exactly 1.
TEST_F(GalvoriConfigTest, ConditionalInputMembers)
{
    struct Case {
        const char* name;
        json entry;
        UnityIDs unit;
        bool mode;
        double valueAtTimeout;
    };
    const Case cases[] = {
        {"auto unit ignores unit", {{"auto_unit", true}, {"unit", 1}}, UNIT_NONE, false, 0},
        {"fixed unit", {{"auto_unit", false}, {"unit", 1}}, static_cast<UnityIDs>(1), false, 0},
        {"no value at timeout ignores mode and value",
            {{"send_value_at_timeout", false}, {"mode_at_timeout", 1}, {"value_at_timeout", 5.5}}, UNIT_NONE, false,
            0},
        {"mode 1 takes the value", {{"mode_at_timeout", 1}, {"value_at_timeout", 5.5}}, UNIT_NONE, true, 5.5},
        {"mode 0 ignores the value", {{"mode_at_timeout", 0}, {"value_at_timeout", 5.5}}, UNIT_NONE, false, 0},
        {"mode other than 1 is off", {{"mode_at_timeout", 2}, {"value_at_timeout", 5.5}}, UNIT_NONE, false, 0},
    };
    for (const Case& c : cases) {
        InputPdoSetting<int> setting;
        // The entries carry no numb, so the 4 passed in is the one used.
        ASSERT_TRUE(GalvoriConfig::parseCanInputSettings(c.entry, setting, 4u)) << c.name;
        EXPECT_EQ(setting.numb, 4) << c.name;
        EXPECT_EQ(setting.unit, c.unit) << c.name;
        EXPECT_EQ(setting.modeAtTimeout, c.mode) << c.name;
        EXPECT_EQ(setting.valueAtTimeout, c.valueAtTimeout) << c.name;
    }
}

TEST_F(GalvoriConfigTest, DigitalChangeConditionIsTrueOnlyForTheStringTrue)
{
    // Only the exact lower-case string counts; "yes" and "TRUE" read as false and still parse.
    for (const auto& [text, expected] : {std::pair{"true", true}, {"false", false}, {"yes", false}, {"TRUE", false}}) {
        OutputPdoSetting<bool> setting;
        std::string source;
        ASSERT_TRUE(GalvoriConfig::parseCanOutputSettings(json{{"transmission_change_cond", text}}, setting, source,
            1u))
            << text;
        EXPECT_EQ(setting.transmissionChangeCond, expected) << text;
    }
}

// The file holds minutes and the setting seconds: 7 minutes is 420 s, and 90 s serialises as 1
// minute, dropping the half minute. 1092 × 60 = 65,520 s is the last whole minute within 65,535,
// while 1093 (65,580) is refused further down.
TEST_F(GalvoriConfigTest, MinutesAreStoredAsSecondsAndBack)
{
    InputPdoSetting<int> input;
    ASSERT_TRUE(GalvoriConfig::parseCanInputSettings(json{{"timeout", 7}}, input, 1u));
    EXPECT_EQ(input.timeout, 420u);
    std::string text;
    ASSERT_TRUE(GalvoriConfig::serializeCanInputSettings(input, text));
    EXPECT_EQ(json::parse(text)["timeout"], 7);

    OutputPdoSetting<double> output(2);
    output.interval = 90;
    ASSERT_TRUE(GalvoriConfig::serializeCanOutputSettings(output, "a/b", text));
    EXPECT_EQ(json::parse(text)["interval"], 1);

    // The largest interval still fits the 16-bit field.
    std::string source;
    ASSERT_TRUE(GalvoriConfig::parseCanOutputSettings(json{{"interval", 1092}}, output, source, 2u));
    EXPECT_EQ(output.interval, 65520);
}

// Keys come out sorted and every member is written, defaults included: timeout 5, and auto_unit
// and send_value_at_timeout true. A bool input has unit 43 and value_at_timeout false; an output
// has blocking_time 10 and interval 5.
TEST_F(GalvoriConfigTest, SerialisedEntriesAreCompleteAndInKeyOrder)
{
    InputPdoSetting<int> analog(3);
    analog.designation = "Flow";
    analog.nodeNr = 5;
    analog.nwOutput = 2;
    std::string text;
    ASSERT_TRUE(GalvoriConfig::serializeCanInputSettings(analog, text));
    EXPECT_EQ(text, R"({"auto_unit":true,"designation":"Flow","mode_at_timeout":0,"node_nr":5,"numb":3,)"
                    R"("nw_output":2,"send_value_at_timeout":true,"timeout":5,"unit":0,"value_at_timeout":0.0})");

    InputPdoSetting<bool> digital(1);
    ASSERT_TRUE(GalvoriConfig::serializeCanInputSettings(digital, text));
    EXPECT_EQ(text, R"({"auto_unit":true,"designation":"","mode_at_timeout":0,"node_nr":0,"numb":1,)"
                    R"("nw_output":0,"send_value_at_timeout":true,"timeout":5,"unit":43,"value_at_timeout":false})");

    OutputPdoSetting<bool> output(7);
    output.transmissionChangeCond = false;
    ASSERT_TRUE(GalvoriConfig::serializeCanOutputSettings(output, "x/y", text));
    EXPECT_EQ(text, R"({"blocking_time":10,"designation":"","interval":5,"numb":7,"source":"x/y",)"
                    R"("transmission_change_cond":"false"})");

    // What is serialised reads back to the same setting.
    InputPdoSetting<int> back;
    ASSERT_TRUE(GalvoriConfig::serializeCanInputSettings(analog, text));
    // With nullopt the numb comes from the entry itself, so the round trip also restores numb 3.
    ASSERT_TRUE(GalvoriConfig::parseCanInputSettings(json::parse(text), back, std::nullopt));
    EXPECT_EQ(back, analog);
}

// Each refused entry leaves the setting and source as they were, so parsing checks before it
// writes. Among the refusals are numb 0 and 65, node 63, timeouts of 0 or above 1092 minutes,
// unknown members and a 65-character designation.
TEST_F(GalvoriConfigTest, EntriesOutsideTheSchemaAreRefused)
{
    struct Case {
        const char* name;
        json entry;
        std::optional<unsigned> numb;
    };
    const Case inputs[] = {
        {"numb above the limit", json::object(), 65u},
        {"numb 0", json::object(), 0u},
        {"no numb in a file entry", json::object(), std::nullopt},
        {"node as string", {{"node_nr", "5"}}, 1u},
        {"node 63", {{"node_nr", 63}}, 1u},
        {"negative output", {{"nw_output", -1}}, 1u},
        {"timeout above 1092 minutes", {{"timeout", 1093}}, 1u},
        {"timeout 0", {{"timeout", 0}}, 1u},
        {"unknown member", {{"colour", "red"}}, 1u},
        {"long designation", {{"designation", std::string(65, 'x')}}, 1u},
        {"not an object", json::array(), 1u},
    };
    for (const Case& c : inputs) {
        InputPdoSetting<int> setting(9);
        setting.designation = "unchanged";
        EXPECT_FALSE(GalvoriConfig::parseCanInputSettings(c.entry, setting, c.numb)) << c.name;
        EXPECT_EQ(setting.designation, "unchanged") << c.name;
    }
    // An output source may not hold an MQTT wildcard, # or +, and a blocking_time of 65,536 no
    // longer fits 16 bits.
    const Case outputs[] = {
        {"wildcard source", {{"source", "sensors/#"}}, 1u},
        {"single-level wildcard source", {{"source", "sensors/+/value"}}, 1u},
        {"blocking time above 16 bits", {{"blocking_time", 65536}}, 1u},
        {"threshold as string", {{"transmission_change_cond", "3"}}, 1u},
        {"numb 65", json::object(), 65u},
    };
    for (const Case& c : outputs) {
        OutputPdoSetting<double> setting;
        std::string source = "unchanged";
        EXPECT_FALSE(GalvoriConfig::parseCanOutputSettings(c.entry, setting, source, c.numb)) << c.name;
        EXPECT_EQ(source, "unchanged") << c.name;
    }
}

TEST_F(GalvoriConfigTest, InterfaceSettings)
{
    CanSettings settings(oxio::DeviceCode::RVK);
    EXPECT_TRUE(GalvoriConfig::parseInterfaceSettings(
        json{{"can_title", "Gateway"}, {"can_node", 20}, {"bus_rate", 250}}, settings));
    EXPECT_EQ(settings, CanSettings(oxio::DeviceCode::RVK, "Gateway", 20, CAN_BUS_RATE_250K));
    // Only listed bus rates are taken: 100 is refused, and so is an entry without bus_rate.
    EXPECT_FALSE(GalvoriConfig::parseInterfaceSettings(
        json{{"can_title", "Gateway"}, {"can_node", 20}, {"bus_rate", 100}}, settings));
    EXPECT_FALSE(GalvoriConfig::parseInterfaceSettings(json{{"can_title", "Gateway"}, {"can_node", 20}}, settings));
    std::string text;
    // The two refused entries left settings as the first parse set them: the text still shows rate
    // 250, and its keys come out sorted.
    ASSERT_TRUE(GalvoriConfig::serializeInterfaceSettings(settings, text));
    EXPECT_EQ(text, R"({"bus_rate":250,"can_node":20,"can_title":"Gateway"})");
}

} // namespace
