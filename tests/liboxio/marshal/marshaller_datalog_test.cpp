/*
 * Tests MarshallerDatalog: round trips of the settings, designation and response documents, and
 * log header info parsed both into a vector and into a map keyed by device index. It also checks
 * that invalid documents are rejected with the caller's output untouched, and that equal
 * designation keys keep the first entry. expectRoundTrip handles the common path of serialising,
 * comparing text, then parsing both the text overload and the json overload. Output objects start
 * filled with sentinel values so that overwrites and leftovers both show.
 */
#include "liboxio/marshal/marshaller_datalog.h"
#include "liboxio/runtime/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// A TextParser<T>(&...) cast picks the pointer-and-length overload out of an overloaded parse
// function name.
template <typename T>
using TextParser = bool (*)(const char*, unsigned, T&);

// Serialises `value`, compares the text, then parses the text (and its JSON form) back into
// a differently filled object.
template <typename T>
void expectRoundTrip(const T& value, const std::string& text, bool (*serialize)(const T&, std::string&),
    TextParser<T> parseText, bool (*parseJson)(const json&, T&), const T& otherValue)
{
    std::string out;
    ASSERT_TRUE(serialize(value, out)) << text;
    EXPECT_EQ(out, text);
    // Starting from otherValue means the equality check proves the parse overwrote every field.
    T parsed = otherValue;
    ASSERT_TRUE(parseText(out.data(), static_cast<unsigned>(out.size()), parsed)) << text;
    EXPECT_EQ(parsed, value) << text;
    // It is reset before the json overload so that its check cannot pass on what the text parse
    // left behind.
    parsed = otherValue;
    ASSERT_TRUE(parseJson(json::parse(out), parsed)) << text;
    EXPECT_EQ(parsed, value) << text;
}

// The document has three elements, two of them for device index 3. The first header id is the
// 64-bit unsigned maximum and its crc the 32-bit maximum. Entries are listed with log-index 7
// before log-index 2.
const char* const HEADER_INFO_TEXT = R"([
  {"device": {"index": 3, "designation": "boiler", "node": 12, "ox-dev-code": 135},
   "header": {"id": 18446744073709551615, "deviceIndex": 3, "crc": 4294967295},
   "header-entries": [
     {"log-index": 7, "pos-data-array": 1, "designation": "flow", "unit": 1, "source": 2, "source-index": 5},
     {"log-index": 2, "pos-data-array": 0, "designation": "return", "unit": 1, "source": 1, "source-index": 6}]},
  {"device": {"index": 4, "designation": "", "node": 0, "ox-dev-code": 0},
   "header": {"id": 1, "deviceIndex": 4, "crc": 0},
   "header-entries": []},
  {"device": {"index": 3, "designation": "second", "node": 13, "ox-dev-code": 136},
   "header": {"id": 2, "deviceIndex": 3, "crc": 1},
   "header-entries": []}
])";

// The expected first element of HEADER_INFO_TEXT. entries is keyed by log-index, so the order of
// the entries in the text does not matter.
LogheaderInfo boilerInfo()
{
    LogheaderInfo info;
    info.device = DbDevice(3, "boiler", 12, 135);
    info.header = DbLogheader(18446744073709551615u, 3, 4294967295u, 0);
    info.entries[7] = DbLogheaderEnty(7, 1, "flow", 1, static_cast<SourceType>(2), 5);
    info.entries[2] = DbLogheaderEnty(2, 0, "return", 1, static_cast<SourceType>(1), 6);
    return info;
}

TEST(MarshallerDatalog, DocumentsRoundTrip)
{
    // The interval round-trips at the 32-bit unsigned maximum, parsed into an object that starts
    // at 5.
    expectRoundTrip(LogSettings{4294967295u}, R"({"interval":4294967295})", &MarshallerDatalog::serializeLogSettings,
        TextParser<LogSettings>(&MarshallerDatalog::parseLogSettings), &MarshallerDatalog::parseLogSettings,
        LogSettings{5});

    struct SourcesCase {
        CanSourceSettings settings;
        std::string text;
    };
    // Node 255 round-trips (256 is rejected later), and an empty list is written as [].
    const SourcesCase sources[] = {
        {CanSourceSettings{{{1, 2}, {255, 0}}}, R"({"can_sources":[{"index":2,"node":1},{"index":0,"node":255}]})"},
        {CanSourceSettings{}, R"({"can_sources":[]})"},
    };
    for (const SourcesCase& c : sources) {
        expectRoundTrip(c.settings, c.text, &MarshallerDatalog::serializeCanSourceSettings,
            TextParser<CanSourceSettings>(&MarshallerDatalog::parseCanSourceSettings),
            &MarshallerDatalog::parseCanSourceSettings, CanSourceSettings{{{9, 9}}});
    }

    // -2147483647 - 1 writes the 32-bit signed minimum without a literal that overflows int. The
    // index reaches the 32-bit unsigned maximum and the source may be empty.
    const ValueLogSettings values{{
        ValueLogEntry{1, "inputs/can/analog/1/value", ValueLogSourceInfo{-2147483647 - 1, 2147483647}},
        ValueLogEntry{4294967295u, "", ValueLogSourceInfo{0, -1}},
    }};
    expectRoundTrip(values,
        R"({"values":[{"index":1,"source":"inputs/can/analog/1/value","source-info":{"numb":2147483647,"type":-2147483648}},)"
        R"({"index":4294967295,"source":"","source-info":{"numb":-1,"type":0}}]})",
        &MarshallerDatalog::serializeValueLogSettings,
        TextParser<ValueLogSettings>(&MarshallerDatalog::parseValueLogSettings),
        &MarshallerDatalog::parseValueLogSettings, ValueLogSettings{{ValueLogEntry{}}});

    // The map is written as an array in LogValId order, device index first and then log index:
    // (1,9), (2,0), (2,1), giving a, c, b.
    const std::map<LogValId, std::string> designations = {
        {LogValId{2, 1}, "b"}, {LogValId{1, 9}, "a"}, {LogValId{2, 0}, "c"}};
    expectRoundTrip(designations,
        R"([{"designation":"a","device-index":1,"log-index":9},{"designation":"c","device-index":2,"log-index":0},)"
        R"({"designation":"b","device-index":2,"log-index":1}])",
        &MarshallerDatalog::serializeUserDesignationSettings,
        TextParser<std::map<LogValId, std::string>>(&MarshallerDatalog::parseUserDesignationSettings),
        &MarshallerDatalog::parseUserDesignationSettings, std::map<LogValId, std::string>{{LogValId{7, 7}, "old"}});

    struct ResponseCase {
        LogSettingsResponse response;
        std::string text;
    };
    const ResponseCase responses[] = {
        {LogSettingsResponse(), R"({"success":true})"},
        {LogSettingsResponse(false), R"({"success":false})"},
    };
    for (const ResponseCase& c : responses) {
        std::string out;
        ASSERT_TRUE(MarshallerDatalog::serializeConfigResponse(c.response, out));
        EXPECT_EQ(out, c.text);
        // parsed starts with the opposite success flag so that the check proves it was written.
        LogSettingsResponse parsed(!c.response.success);
        ASSERT_TRUE(MarshallerDatalog::parseConfigResponse(json::parse(out), parsed));
        EXPECT_EQ(parsed, c.response);
    }
}

TEST(MarshallerDatalog, LogheaderInfoInOrderAndByDevice)
{
    const std::string text = HEADER_INFO_TEXT;
    // The prefilled default element is gone afterwards, so this overload replaces the vector's
    // contents.
    std::vector<LogheaderInfo> list = {LogheaderInfo()};
    ASSERT_TRUE(MarshallerDatalog::parseLogheaderInfo(text.data(), static_cast<unsigned>(text.size()), list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], boilerInfo());
    EXPECT_EQ(list[1].device, DbDevice(4, "", 0, 0));
    EXPECT_TRUE(list[1].entries.empty());
    EXPECT_EQ(list[2].device.designation, "second");

    std::vector<LogheaderInfo> fromJson;
    // The json overload, filling an empty vector, must give the same list as the text overload.
    ASSERT_TRUE(MarshallerDatalog::parseLogheaderInfo(json::parse(text), fromJson));
    EXPECT_EQ(fromJson, list);

    // Two elements for device 3: the first one is kept.
    std::map<unsigned, LogheaderInfo> byDevice = {{99, LogheaderInfo()}};
    // Key 99 is gone afterwards, so the map is replaced; device 3 holds the boiler element, not
    // "second".
    ASSERT_TRUE(MarshallerDatalog::parseLogheaderInfo(text.data(), static_cast<unsigned>(text.size()), byDevice));
    ASSERT_EQ(byDevice.size(), 2u);
    EXPECT_EQ(byDevice.at(3), boilerInfo());
    EXPECT_EQ(byDevice.at(4).header.id, 1u);

    // A broken document empties both forms.
    const std::string brokenDocuments[] = {
        R"([{"device":{"index":3}}])",
        R"({"device":{"index":3,"designation":"","node":0,"ox-dev-code":0},"header":{"id":1,"deviceIndex":3,"crc":0},)"
        R"("header-entries":[]})",
        R"([{"device":{"index":3,"designation":"","node":0,"ox-dev-code":0},"header":{"id":-1,"deviceIndex":3,"crc":0},)"
        R"("header-entries":[]}])",
        R"([{"device":{"index":3,"designation":"","node":0,"ox-dev-code":0},"header":{"id":1,"deviceIndex":3,"crc":0},)"
        R"("header-entries":[{"log-index":1}]}])",
        "[",
        "",
    };
    // On failure, unlike the parsers in the next test, both output forms are emptied rather than
    // left as they were.
    for (const std::string& broken : brokenDocuments) {
        list = {LogheaderInfo()};
        EXPECT_FALSE(MarshallerDatalog::parseLogheaderInfo(broken.data(), static_cast<unsigned>(broken.size()), list))
            << broken;
        EXPECT_TRUE(list.empty());
        byDevice = {{1, LogheaderInfo()}};
        EXPECT_FALSE(
            MarshallerDatalog::parseLogheaderInfo(broken.data(), static_cast<unsigned>(broken.size()), byDevice))
            << broken;
        EXPECT_TRUE(byDevice.empty());
    }
}

TEST(MarshallerDatalog, InvalidDocumentsAreRejectedWithOutputUntouched)
{
    struct Case {
        const char* name;
        std::string text;
        // Returns true when the parse succeeded or changed its output; every case expects false.
        std::function<bool(const std::string&)> parsesAndChanges;
    };
    // Generic over the parser and output type, so one lambda serves every pointer-and-length
    // overload.
    auto call = [](const std::string& text, auto parse, auto& out) {
        return parse(text.data(), static_cast<unsigned>(text.size()), out);
    };
    auto log = [&](const std::string& text) {
        LogSettings out{77};
        return call(text, TextParser<LogSettings>(&MarshallerDatalog::parseLogSettings), out) || out.interval != 77;
    };
    auto sources = [&](const std::string& text) {
        const CanSourceSettings sentinel{{{9, 9}}};
        CanSourceSettings out = sentinel;
        return call(text, TextParser<CanSourceSettings>(&MarshallerDatalog::parseCanSourceSettings), out) ||
               out != sentinel;
    };
    auto values = [&](const std::string& text) {
        const ValueLogSettings sentinel{{ValueLogEntry{5, "s", {1, 2}}}};
        ValueLogSettings out = sentinel;
        return call(text, TextParser<ValueLogSettings>(&MarshallerDatalog::parseValueLogSettings), out) ||
               out != sentinel;
    };
    auto designations = [&](const std::string& text) {
        const std::map<LogValId, std::string> sentinel = {{LogValId{1, 1}, "keep"}};
        std::map<LogValId, std::string> out = sentinel;
        return call(text,
                   TextParser<std::map<LogValId, std::string>>(&MarshallerDatalog::parseUserDesignationSettings),
                   out) ||
               out != sentinel;
    };
    // json::parse with exceptions disabled turns invalid text into a discarded value, which is
    // passed on to the json overload. out starts false, so a true value would show a write.
    auto response = [](const std::string& text) {
        LogSettingsResponse out(false);
        return MarshallerDatalog::parseConfigResponse(json::parse(text, nullptr, false), out) || out.success;
    };

    // The refused documents are an empty or broken text, an interval outside 0 to 4294967295 or
    // given as text, extra members, a node above 255, missing members, a type outside the 32-bit
    // signed range, a wrong top-level kind, and a non-boolean success.
    const Case cases[] = {
        {"log empty", "", log},
        {"log not JSON", "{", log},
        {"log interval negative", R"({"interval":-1})", log},
        {"log interval too large", R"({"interval":4294967296})", log},
        {"log interval text", R"({"interval":"5"})", log},
        {"log extra member", R"({"interval":5,"x":1})", log},
        {"sources missing", R"({})", sources},
        {"sources node above 255", R"({"can_sources":[{"node":256,"index":1}]})", sources},
        {"sources index missing", R"({"can_sources":[{"node":1}]})", sources},
        {"values source-info missing", R"({"values":[{"index":1,"source":"s"}]})", values},
        {"values type above 32 bits",
            R"({"values":[{"index":1,"source":"s","source-info":{"type":2147483648,"numb":0}}]})", values},
        {"values not an object", R"([])", values},
        {"designations not an array", R"({"device-index":1,"log-index":1,"designation":"x"})", designations},
        {"designation missing", R"([{"device-index":1,"log-index":1}])", designations},
        {"designation index negative", R"([{"device-index":-1,"log-index":1,"designation":"x"}])", designations},
        {"response not boolean", R"({"success":1})", response},
        {"response not JSON", "x", response},
    };
    oxio::Log::setLogNone(); // the designation check logs its violations
    for (const Case& c : cases) {
        EXPECT_FALSE(c.parsesAndChanges(c.text)) << c.name;
    }
    // Turns stdout logging back on once the silenced cases are done.
    oxio::Log::setLogStdout();
}

TEST(MarshallerDatalog, UserDesignationsKeepTheFirstOfTwoEqualKeys)
{
    const std::string text = R"([{"device-index":1,"log-index":2,"designation":"first"},)"
                             R"({"device-index":1,"log-index":2,"designation":"second"}])";
    std::map<LogValId, std::string> out = {{LogValId{5, 5}, "replaced"}};
    // Two elements share the key (1, 2). The first designation is kept, and the prefilled entry is
    // removed.
    ASSERT_TRUE(MarshallerDatalog::parseUserDesignationSettings(text.data(), static_cast<unsigned>(text.size()), out));
    EXPECT_EQ(out, (std::map<LogValId, std::string>{{LogValId{1, 2}, "first"}}));

    // LogValId compares device index first, then log index.
    EXPECT_LT((LogValId{1, 9}), (LogValId{2, 0}));
    EXPECT_LT((LogValId{2, 0}), (LogValId{2, 1}));
}

} // namespace
