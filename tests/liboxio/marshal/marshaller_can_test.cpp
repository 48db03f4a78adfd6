/*
 * Tests MarshallerCan, which converts timestamps, interface settings, log requests, log headers,
 * log data and node activity to JSON text with nlohmann::json and back. Serializers write compact
 * text in key order, except node activity, which is indented by four spaces. Text parsers reject
 * documents that do not validate, and in the cases tested they leave the output unchanged. Status
 * enums map to fixed strings, and unknown strings read back as catch-all values.
 */
#include "liboxio/marshal/marshaller_can.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace {

using json = nlohmann::json;

// Adapts a std::string to the pointer-and-length parser overloads; the function pointer type
// selects which overload is used.
template <typename T>
bool parseFrom(bool (*parse)(const char*, unsigned, T&), const std::string& text, T& out)
{
    return parse(text.data(), static_cast<unsigned>(text.size()), out);
}

TEST(MarshallerCan, DocumentsRoundTrip)
{
    // Time
    timeval tv{};
    tv.tv_sec = 1765584000;
    tv.tv_usec = 250000;
    const CanTimestamp time(tv, true);
    std::string out;
    ASSERT_TRUE(MarshallerCan::serializeTime(time, out));
    EXPECT_EQ(out, R"({"dst":true,"microseconds":250000,"timestamp":1765584000})");
    CanTimestamp parsedTime;
    ASSERT_TRUE(MarshallerCan::parseTime(out, parsedTime));
    EXPECT_EQ(parsedTime, time);
    // extractTimeFromValidatedJson takes an object that is already parsed, and it accepts a
    // negative timestamp.
    json timeJson = json::parse(R"({"timestamp":-5,"microseconds":0,"dst":false})");
    ASSERT_TRUE(MarshallerCan::extractTimeFromValidatedJson(timeJson, parsedTime));
    EXPECT_EQ(parsedTime.timestamp, -5);

    // Interface settings: every bit rate in both directions.
    const unsigned kbit[] = {5, 10, 20, 50, 125, 250, 500};
    for (uint32_t rate = 0; rate < 7; ++rate) {
        const CanInterfaceSettings settings{"gateway", 55, static_cast<CanBusRate>(rate)};
        ASSERT_TRUE(MarshallerCan::serializeInterfaceSettings(settings, out));
        const std::string expected =
            R"({"bus_rate":)" + std::to_string(kbit[rate]) + R"(,"can_node":55,"can_title":"gateway"})";
        EXPECT_EQ(out, expected);
        EXPECT_TRUE(MarshallerCan::validateInterfaceSettings(json::parse(out))) << out;
        // The target starts with other values so that the parse must overwrite all three fields;
        // both the text overload and the json overload are checked.
        CanInterfaceSettings parsed{"x", 1, CAN_BUS_RATE_500K};
        ASSERT_TRUE(parseFrom(&MarshallerCan::parseInterfaceSettings, out, parsed));
        EXPECT_EQ(parsed, settings);
        parsed = CanInterfaceSettings{"x", 1, CAN_BUS_RATE_500K};
        ASSERT_TRUE(MarshallerCan::parseInterfaceSettings(json::parse(out), parsed));
        EXPECT_EQ(parsed, settings);
    }

    // Log read request
    for (const DataRequest& request : {DataRequest{{3, 1, 62}}, DataRequest{}}) {
        ASSERT_TRUE(MarshallerCan::serializeDataRequest(request, out));
        // Starting from {9} shows that the parsed list replaces the old one instead of appending
        // to it.
        DataRequest parsed{{9}};
        ASSERT_TRUE(parseFrom(&MarshallerCan::parseDataRequest, out, parsed)) << out;
        EXPECT_EQ(parsed, request);
    }
    EXPECT_EQ(out, R"({"nodes":[]})");

    // Log header, with and without values.
    struct HeaderCase {
        Logheader header;
        std::string text;
    };
    // An empty value list is left out of the document altogether, while checksum and deviceID
    // always appear; 4294967295 is the largest 32-bit checksum.
    const HeaderCase headers[] = {
        {Logheader{4294967295u, 135, {{"flow", 1, 0}, {"return", 1, 1}}, {{"pump", 43, 0}}},
            R"({"analog":[{"designation":"flow","index":0,"unit":1},{"designation":"return","index":1,"unit":1}],)"
            R"("checksum":4294967295,"deviceID":135,"digital":[{"designation":"pump","index":0,"unit":43}]})"},
        {Logheader{7, 0, {}, {{"pump", 43, 3}}},
            R"({"checksum":7,"deviceID":0,"digital":[{"designation":"pump","index":3,"unit":43}]})"},
        {Logheader{7, 0, {}, {}}, R"({"checksum":7,"deviceID":0})"},
    };
    for (const HeaderCase& c : headers) {
        ASSERT_TRUE(MarshallerCan::serializeLogheader(c.header, out));
        EXPECT_EQ(out, c.text);
        // The stale analog and digital entries must be replaced, even when the document has no
        // such arrays.
        Logheader parsed{1, 1, {{"stale", 1, 1}}, {{"stale", 1, 1}}};
        ASSERT_TRUE(parseFrom(&MarshallerCan::parseLogheader, out, parsed)) << out;
        EXPECT_EQ(parsed, c.header);
    }
}

TEST(MarshallerCan, LogdataCarriesValuesInTheirLogForm)
{
    Logdata logdata;
    logdata.status = LOGDATA_OK;
    LogdataEntry entry;
    entry.node = 12;
    entry.headerChecksum = 4294967295u;
    // In the log form a plain value is written as a bare number, a RasValue as an object with mode
    // and temp, and a JalousieValue as an object with jalousie_pos and slat_pos.
    entry.analog = {IoValue(20.0, UNIT_CELSIUS), IoValue(20.5, UNIT_CELSIUS), IoValue(RasValue(21.5, 2)),
        IoValue(JalousieValue(10, 90))};
    entry.digital = {IoValue(1.0, UNIT_DIGITAL_43)};
    LogdataEntry failed;
    failed.node = 63;
    failed.status = LOGDATA_ENTRY_NODE_INACTIVE;
    logdata.data = {entry, failed};

    std::string out;
    ASSERT_TRUE(MarshallerCan::serializeLogdata(logdata, out));
    // A failed entry keeps only node, header-checksum and status; its empty value arrays are
    // omitted.
    EXPECT_EQ(out, R"({"data":[{"analog":[20,20.5,{"mode":2,"temp":21.5},{"jalousie_pos":90,"slat_pos":10}],)"
                   R"("digital":[1],"header-checksum":4294967295,"node":12,"status":"ok"},)"
                   R"({"header-checksum":0,"node":63,"status":"node-innactive"}],"status":"ok"})");

    Logdata parsed;
    parsed.status = LOGDATA_BUSY;
    // Starting from BUSY with five stale entries shows that the parse replaces both the status and
    // the list.
    parsed.data.resize(5);
    ASSERT_TRUE(parseFrom(&MarshallerCan::parseLogdata, out, parsed));
    EXPECT_EQ(parsed.status, LOGDATA_OK);
    ASSERT_EQ(parsed.data.size(), 2u);
    const LogdataEntry& first = parsed.data[0];
    EXPECT_EQ(first.node, 12);
    EXPECT_EQ(first.headerChecksum, 4294967295u);
    EXPECT_EQ(first.status, LOGDATA_ENTRY_OK);
    ASSERT_EQ(first.analog.size(), 4u);
    ASSERT_EQ(first.digital.size(), 1u);
    // Values come back in the unit the log form leaves them: the header has the real one.
    for (std::size_t i = 0; i < first.analog.size(); ++i) {
        EXPECT_EQ(first.analog[i].value, entry.analog[i].value) << i;
        EXPECT_EQ(first.analog[i].unit, 255u) << i;
    }
    // Digital values come back as plain doubles.
    EXPECT_EQ(std::get<double>(first.digital[0].value), 1.0);
    EXPECT_TRUE(parsed.data[1].analog.empty());
    EXPECT_EQ(parsed.data[1].status, LOGDATA_ENTRY_NODE_INACTIVE);

    // An empty data list still appears as [], unlike empty value lists in a header.
    const Logdata empty{{}, LOGDATA_BUSY};
    ASSERT_TRUE(MarshallerCan::serializeLogdata(empty, out));
    EXPECT_EQ(out, R"({"data":[],"status":"busy"})");
    ASSERT_TRUE(parseFrom(&MarshallerCan::parseLogdata, out, parsed));
    EXPECT_TRUE(parsed.data.empty());
    EXPECT_EQ(parsed.status, LOGDATA_BUSY);

    // Unknown status texts are accepted and read as the catch-all values.
    ASSERT_TRUE(parseFrom(&MarshallerCan::parseLogdata,
        std::string(R"({"status":"done","data":[{"node":1,"header-checksum":0,"status":"odd"}]})"), parsed));
    EXPECT_EQ(parsed.status, LOGDATA_INVALID);
    ASSERT_EQ(parsed.data.size(), 1u);
    EXPECT_EQ(parsed.data[0].status, LOGDATA_ENTRY_INTERNAL_ERROR);
}

TEST(MarshallerCan, LogdataWithoutJsonFormForAValueFailsToSerialize)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const IoValue& bad : {IoValue(nan, UNIT_CELSIUS), IoValue(-inf, UNIT_CELSIUS), IoValue(RasValue(inf, 1))}) {
        for (bool inDigital : {false, true}) {
            LogdataEntry entry;
            entry.node = 3;
            (inDigital ? entry.digital : entry.analog) = {IoValue(1.0, UNIT_CELSIUS), bad};
            json element = "keep";
            // A NaN or infinite number has no JSON number form, so serialization fails and neither
            // the element nor the output text changes.
            EXPECT_FALSE(MarshallerCan::serializeLogdataEntry(entry, element));
            EXPECT_EQ(element, "keep");
            std::string out = "keep";
            EXPECT_FALSE(MarshallerCan::serializeLogdata(Logdata{{entry}, LOGDATA_OK}, out));
            EXPECT_EQ(out, "keep");
        }
    }
}

TEST(MarshallerCan, NodeActivityIsIndentedInNodeOrder)
{
    // The set orders records by node number, which fixes the output order 3, 12, 40.
    std::set<CanNodeActivity> nodes;
    nodes.insert(CanNodeActivity{12, 135, "HLX3000", "", CAN_NODE_ACTIVITY_TIMEOUT});
    nodes.insert(CanNodeActivity{3, 165, "GWX2", "cellar", CAN_NODE_ACTIVITY_ACTIVE});
    nodes.insert(CanNodeActivity{40, 0, "", "", CAN_NODE_ACTIVITY_PRE_OPERATIONAL});
    // One entry per node: a second record for node 3 is not taken.
    EXPECT_FALSE(nodes.insert(CanNodeActivity{3, 1, "other", "", CAN_NODE_ACTIVITY_ACTIVE}).second);

    std::string out;
    ASSERT_TRUE(MarshallerCan::serializeNodeActivity(nodes, out));
    // An empty device_designation is left out, but an empty device_name is still written; keys are
    // in sorted order.
    EXPECT_EQ(out,
        "{\n"
        "    \"nodes\": [\n"
        "        {\n"
        "            \"device_designation\": \"cellar\",\n"
        "            \"device_name\": \"GWX2\",\n"
        "            \"device_type\": 165,\n"
        "            \"node_nr\": 3,\n"
        "            \"status\": \"active\"\n"
        "        },\n"
        "        {\n"
        "            \"device_name\": \"HLX3000\",\n"
        "            \"device_type\": 135,\n"
        "            \"node_nr\": 12,\n"
        "            \"status\": \"timeout\"\n"
        "        },\n"
        "        {\n"
        "            \"device_name\": \"\",\n"
        "            \"device_type\": 0,\n"
        "            \"node_nr\": 40,\n"
        "            \"status\": \"pre-op\"\n"
        "        }\n"
        "    ]\n"
        "}");

    // The parse clears the placeholder entry and returns the nodes in the order they were written.
    std::vector<CanNodeActivity> parsed = {CanNodeActivity{}};
    ASSERT_TRUE(MarshallerCan::parseNodeActivity(out, parsed));
    EXPECT_EQ(parsed, std::vector<CanNodeActivity>(nodes.begin(), nodes.end()));

    ASSERT_TRUE(MarshallerCan::serializeNodeActivity({}, out));
    EXPECT_EQ(out, "{\n    \"nodes\": []\n}");
    ASSERT_TRUE(MarshallerCan::parseNodeActivity(out, parsed));
    EXPECT_TRUE(parsed.empty());

    // A status outside the three texts passes the schema but ends the parse; the nodes
    // before it stay.
    const std::string stopped = R"({"nodes":[{"node_nr":1,"device_type":2,"device_name":"a","status":"active"},)"
                                R"({"node_nr":2,"device_type":2,"device_name":"b","status":"stopped"},)"
                                R"({"node_nr":3,"device_type":2,"device_name":"c","status":"active"}]})";
    EXPECT_TRUE(MarshallerCan::validateNodeActivity(json::parse(stopped)));
    EXPECT_FALSE(MarshallerCan::parseNodeActivity(stopped, parsed));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].nodeNr, 1);

    // Null pointer and empty buffer fail at once without touching the output.
    parsed = {CanNodeActivity{7, 0, "", "", CAN_NODE_ACTIVITY_ACTIVE}};
    EXPECT_FALSE(MarshallerCan::parseNodeActivity(nullptr, 10, parsed));
    EXPECT_FALSE(MarshallerCan::parseNodeActivity(stopped.data(), 0, parsed));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].nodeNr, 7);
}

TEST(MarshallerCan, InvalidDocumentsAreRejected)
{
    struct Case {
        const char* name;
        std::string text;
        // Each helper returns true if the parse succeeds or if its output differs from the
        // starting value, so a false result means the document was rejected and nothing reached
        // the output.
        std::function<bool(const std::string&)> parsesAndChanges;
    };
    auto time = [](const std::string& text) {
        CanTimestamp out;
        out.timestamp = 1;
        return MarshallerCan::parseTime(text, out) || out.timestamp != 1;
    };
    // The node list is cleared before the check, so only the result counts here.
    auto nodes = [](const std::string& text) {
        std::vector<CanNodeActivity> out;
        return MarshallerCan::parseNodeActivity(text, out) || !out.empty();
    };
    // iface only validates, because parseInterfaceSettings on json does not check the rate.
    // json::parse with false returns a discarded value instead of throwing.
    auto iface = [](const std::string& text) {
        return MarshallerCan::validateInterfaceSettings(json::parse(text, nullptr, false));
    };
    auto request = [](const std::string& text) {
        DataRequest out{{42}};
        return parseFrom(&MarshallerCan::parseDataRequest, text, out) || out.nodes != std::vector<unsigned>{42};
    };
    auto header = [](const std::string& text) {
        Logheader out{5, 5, {}, {}};
        return parseFrom(&MarshallerCan::parseLogheader, text, out) || out.checksum != 5;
    };
    auto logdata = [](const std::string& text) {
        Logdata out{{}, LOGDATA_BUSY};
        return parseFrom(&MarshallerCan::parseLogdata, text, out) || out.status != LOGDATA_BUSY;
    };
    const Case cases[] = {
        {"time empty", "", time},
        {"time not JSON", "{\"timestamp\":", time},
        {"time dst missing", R"({"timestamp":1,"microseconds":0})", time},
        {"time fractional seconds", R"({"timestamp":1.5,"microseconds":0,"dst":false})", time},
        {"time extra member", R"({"timestamp":1,"microseconds":0,"dst":false,"tz":1})", time},
        {"nodes missing", R"({})", nodes},
        {"node without name", R"({"nodes":[{"node_nr":1,"device_type":2,"status":"active"}]})", nodes},
        {"node number too large", R"({"nodes":[{"node_nr":65536,"device_type":2,"device_name":"a","status":"active"}]})", nodes},
        {"node status not text", R"({"nodes":[{"node_nr":1,"device_type":2,"device_name":"a","status":0}]})", nodes},
        {"interface bit rate 100", R"({"can_title":"a","can_node":1,"bus_rate":100})", iface},
        {"interface node 0", R"({"can_title":"a","can_node":0,"bus_rate":50})", iface},
        {"interface node 63", R"({"can_title":"a","can_node":63,"bus_rate":50})", iface},
        {"interface title missing", R"({"can_node":1,"bus_rate":50})", iface},
        {"interface extra member", R"({"can_title":"a","can_node":1,"bus_rate":50,"x":0})", iface},
        {"request nodes missing", R"({})", request},
        {"request node negative", R"({"nodes":[-1]})", request},
        {"request node text", R"({"nodes":["1"]})", request},
        {"header checksum missing", R"({"deviceID":1})", header},
        {"header value without unit", R"({"checksum":1,"deviceID":1,"analog":[{"designation":"a","index":0}]})", header},
        {"header analog not array", R"({"checksum":1,"deviceID":1,"analog":{}})", header},
        {"logdata data missing", R"({"status":"ok"})", logdata},
        {"logdata entry node missing", R"({"status":"ok","data":[{"header-checksum":0,"status":"ok"}]})", logdata},
        {"logdata value text", R"({"status":"ok","data":[{"node":1,"header-checksum":0,"status":"ok","analog":["1"]}]})",
            logdata},
        {"logdata value object", R"({"status":"ok","data":[{"node":1,"header-checksum":0,"status":"ok","analog":[{"x":1}]}]})",
            logdata},
    };
    // The rejections cover wrong types, missing and extra members, and out-of-range values.
    // node_nr 65536 is refused. Interface can_node 0 and 63 fail while 55 passes. bus_rate must be
    // one of the seven known rates.
    for (const Case& c : cases) {
        EXPECT_FALSE(c.parsesAndChanges(c.text)) << c.name;
    }
}

TEST(MarshallerCan, InterfaceSettingsWithUnknownBitRate)
{
    // The reader does not validate: an unknown rate fails after node and title are taken.
    CanInterfaceSettings settings{"old", 9, CAN_BUS_RATE_250K};
    EXPECT_FALSE(MarshallerCan::parseInterfaceSettings(json::parse(R"({"can_title":"new","can_node":3,"bus_rate":100})"),
        settings));
    // Node and title are taken before the rate fails, so they change while busRate keeps its old
    // value.
    EXPECT_EQ(settings.nodeNumber, 3u);
    EXPECT_EQ(settings.designation, "new");
    EXPECT_EQ(settings.busRate, CAN_BUS_RATE_250K);

    std::string out = "keep";
    // Enum value 7 lies past the seven rates, so serialization fails and out keeps its old text.
    EXPECT_FALSE(
        MarshallerCan::serializeInterfaceSettings(CanInterfaceSettings{"a", 1, static_cast<CanBusRate>(7)}, out));
    EXPECT_EQ(out, "keep");
}

TEST(MarshallerCan, StatusTextsBothWays)
{
    struct Case {
        uint32_t value;
        const char* text;
    };
    // Status texts must match exactly, case included: "OK" reads as LOGDATA_INVALID, and any value
    // past 2 is written as "invalid".
    const Case logdata[] = {{0, "ok"}, {1, "busy"}, {2, "invalid"}};
    for (const Case& c : logdata) {
        EXPECT_EQ(MarshallerCan::logdataStatusToString(static_cast<LogdataStatus>(c.value)), c.text);
        EXPECT_EQ(MarshallerCan::logdataStatusFromString(c.text), c.value);
    }
    EXPECT_EQ(MarshallerCan::logdataStatusToString(static_cast<LogdataStatus>(3)), "invalid");
    EXPECT_EQ(MarshallerCan::logdataStatusFromString("done"), LOGDATA_INVALID);
    EXPECT_EQ(MarshallerCan::logdataStatusFromString("OK"), LOGDATA_INVALID);

    // Value 1 is written as "node-innactive", and only that exact text reads back as 1.
    // "node-inactive" reads as LOGDATA_ENTRY_INTERNAL_ERROR, and any value past 4 is written as
    // "internal-error".
    const Case entries[] = {
        {0, "ok"}, {1, "node-innactive"}, {2, "can-error"}, {3, "invalid-device"}, {4, "internal-error"}};
    for (const Case& c : entries) {
        EXPECT_EQ(MarshallerCan::logdataEntryStatusToString(static_cast<LogdataEntryStatus>(c.value)), c.text);
        EXPECT_EQ(MarshallerCan::logdataEntryStatusFromString(c.text), c.value);
    }
    EXPECT_EQ(MarshallerCan::logdataEntryStatusToString(static_cast<LogdataEntryStatus>(5)), "internal-error");
    EXPECT_EQ(MarshallerCan::logdataEntryStatusFromString("node-inactive"), LOGDATA_ENTRY_INTERNAL_ERROR);
}

} // namespace
