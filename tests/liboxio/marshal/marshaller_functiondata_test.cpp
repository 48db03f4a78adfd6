/*
 * Checks the function-data marshaller: the JSON messages exchanged with the function-data daemon,
 * the service configuration validator and the .dat file reader. The message cases go through the
 * shared DocumentCodec and runMarshalCases helpers. These pair each serializer with its parser and
 * list accepted payloads, plus refused payloads that each carry a value the parser must leave as
 * it was. The .dat tests build a valid file from datFileText and datContent, then change single
 * keys to show which header fields are read and which files fail validation.
 */
#include "liboxio/marshal/marshaller_functiondata.h"

#include "support/marshal_cases.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;

namespace {

// A .dat file as the function-data daemon writes it (content object indented by 4).
std::string datFileText(const json& content, const std::string& hash = std::string(64, 'a'))
{
    // The content is dumped with an indent of 4 and wrapped in an outer object with two keys, the
    // content under "oxvalde_dat_file" and the hash. The default hash is 64 lowercase characters,
    // which passes the format checks that a 3-character hash or one containing 'g' fails below.
    return "{\n\"oxvalde_dat_file\": " + content.dump(4) + ",\n\"hash\": \"" + hash + "\"\n}";
}

json datContent()
{
    // A valid content object: device 164, CAN node 55, version 1.0, and two services that each
    // carry their own configuration object and version. The first header test expects exactly
    // these header fields back.
    return json{{"can_node", 55},
        {"configuration",
            {{"can", {{"configuration", {{"can/config/get/interface", {{"can_node", 55}}}}}, {"version_major", 1},
                         {"version_minor", 0}}},
                {"time", {{"configuration", json::object()}, {"version_major", 1}, {"version_minor", 0}}}}},
        {"device", 164}, {"version_major", 1}, {"version_minor", 0}};
}

TEST(MarshallerFunctiondata, DocumentsRoundTripAndInvalidOnesAreRejectedWithoutTouchingTheOutput)
{
    // Built by hand instead of with OXTEST_CODEC because serializeDaemonState returns its text
    // rather than filling an output and reporting success. The first lambda turns an empty result
    // into a failure, matching the empty string expected later for a state outside the table. The
    // third parser takes an already parsed document.
    const auto state = oxtest::DocumentCodec<DaemonState>{"daemon state",
        [](const DaemonState& value, std::string& out) {
            out = MarshallerFunctiondata::serializeDaemonState(value);
            return !out.empty();
        },
        [](const char* data, unsigned length, DaemonState& value) {
            return MarshallerFunctiondata::parseDaemonState(data, length, value);
        },
        [](const json& document, DaemonState& value) { return MarshallerFunctiondata::parseDaemonState(document, value); }};
    // OXTEST_CODEC builds the same kind of codec from a type, a label, a serializer and a parser.
    const auto reload = OXTEST_CODEC(bool, "reload", MarshallerFunctiondata::serializeDaemonConfigReload,
        MarshallerFunctiondata::parseDaemonConfigReload);
    const auto validateResp = OXTEST_CODEC(bool, "validate response",
        MarshallerFunctiondata::serializeDaemonConfigValidateResp, MarshallerFunctiondata::parseDaemonConfigValidateResp);
    const auto loadFile = OXTEST_CODEC(std::string, "dat load request", MarshallerFunctiondata::serializeDatLoadFile,
        MarshallerFunctiondata::parseDatLoadFile);
    const auto saveFile = OXTEST_CODEC(std::string, "dat save request", MarshallerFunctiondata::serializeDatSaveFile,
        MarshallerFunctiondata::parseDatSaveFile);
    const auto loadStatus = OXTEST_CODEC(DatFileLoadStatus, "dat load status",
        MarshallerFunctiondata::serializeDatLoadStatus, MarshallerFunctiondata::parseDatLoadStatus);
    const auto setResp = OXTEST_CODEC(ConfigSetRespStatus, "config set response",
        MarshallerFunctiondata::serializeConfigSetRespStatus, MarshallerFunctiondata::parseConfigSetRespStatus);

    // Serves as the preset value for state refusals, which must leave it CONFIGURING. It is also
    // the starting value for the "inactive" case, so that a successful parse visibly changes it.
    const DaemonState configuring(DaemonStateEnum::CONFIGURING);

    // The optional last argument of accepts is the value the parser starts from, chosen to differ
    // from the expected one. State names are case-sensitive lower-case strings under the single
    // key "state", and a surplus key is refused. The validate response key uses a hyphen, so the
    // underscore spelling fails. Load status texts use underscores, so "invalid-data" fails. The
    // set response takes only ok, invalid_data and error, and refuses the load-only
    // "invalid_device".
    oxtest::runMarshalCases({
        state.accepts("inactive", DaemonState(DaemonStateEnum::INACTIVE), R"({"state":"inactive"})", configuring),
        state.accepts("configuring", configuring, R"({"state":"configuring"})"),
        state.accepts("running", DaemonState(DaemonStateEnum::RUNNING), R"({"state":"running"})"),
        state.refuses("an unknown state", R"({"state":"stopped"})", configuring),
        state.refuses("a state in upper case", R"({"state":"RUNNING"})", configuring),
        state.refuses("a numeric state", R"({"state":2})", configuring),
        state.refuses("a missing state", R"({})", configuring),
        state.refuses("a surplus key", R"({"state":"running","since":5})", configuring),
        state.refuses("text that is no JSON", R"(state: running)", configuring),
        state.refuses("an empty payload", "", configuring),

        reload.accepts("true", true, R"({"reload":true})"),
        reload.accepts("false", false, R"({"reload":false})", true),
        reload.refuses("a number", R"({"reload":1})", true),
        reload.refuses("a string", R"({"reload":"true"})", true),
        reload.refuses("a missing key", R"({"reboot":true})", true),

        validateResp.accepts("loadable", true, R"({"config-loadable":true})"),
        validateResp.accepts("not loadable", false, R"({"config-loadable":false})", true),
        validateResp.refuses("null", R"({"config-loadable":null})", true),
        validateResp.refuses("the key with underscore", R"({"config_loadable":true})", true),

        loadFile.accepts("a path", std::string("/tmp/can/functiondata.dat"),
            R"({"file_path":"/tmp/can/functiondata.dat"})"),
        loadFile.refuses("a path as number", R"({"file_path":1})", std::string("keep")),
        loadFile.refuses("a missing path", R"({"path":"/x"})", std::string("keep")),
        saveFile.accepts("a path", std::string("/media/sd0/backup.dat"), R"({"file_path":"/media/sd0/backup.dat"})"),
        saveFile.refuses("text that is no JSON", R"({"file_path":"/x")", std::string("keep")),

        loadStatus.accepts("ok", DatFileLoadStatus::OK, R"({"status":"ok"})", DatFileLoadStatus::ERROR),
        loadStatus.accepts("invalid_file", DatFileLoadStatus::INVALID_FILE, R"({"status":"invalid_file"})"),
        loadStatus.accepts("invalid_data", DatFileLoadStatus::INVALID_DATA, R"({"status":"invalid_data"})"),
        loadStatus.accepts("invalid_device", DatFileLoadStatus::INVALID_DEVICE, R"({"status":"invalid_device"})"),
        loadStatus.accepts("invalid_version", DatFileLoadStatus::INVALID_VERSION, R"({"status":"invalid_version"})"),
        loadStatus.accepts("already_in_progress", DatFileLoadStatus::ALREADY_IN_PROGRESS,
            R"({"status":"already_in_progress"})"),
        loadStatus.accepts("error", DatFileLoadStatus::ERROR, R"({"status":"error"})"),
        loadStatus.refuses("the misc spelling", R"({"status":"invalid-data"})", DatFileLoadStatus::ERROR),
        loadStatus.refuses("a numeric status", R"({"status":5})", DatFileLoadStatus::ERROR),

        setResp.accepts("ok", ConfigSetRespStatus::OK, R"({"status":"ok"})", ConfigSetRespStatus::ERROR),
        setResp.accepts("invalid_data", ConfigSetRespStatus::INVALID_DATA, R"({"status":"invalid_data"})"),
        setResp.accepts("error", ConfigSetRespStatus::ERROR, R"({"status":"error"})"),
        setResp.refuses("a load status text", R"({"status":"invalid_device"})", ConfigSetRespStatus::ERROR),
    });
}

TEST(MarshallerFunctiondata, ValuesOutsideTheTablesHaveNoDocument)
{
    // Enum values cast past the named members have no text: the state serializer returns an empty
    // string, and both status serializers return false.
    EXPECT_EQ(MarshallerFunctiondata::serializeDaemonState(DaemonState(static_cast<DaemonStateEnum>(3))), "");
    // One output string is shared by both failing calls, and it must come back unchanged.
    std::string out = "untouched";
    EXPECT_FALSE(MarshallerFunctiondata::serializeDatLoadStatus(static_cast<DatFileLoadStatus>(7), out));
    EXPECT_FALSE(MarshallerFunctiondata::serializeConfigSetRespStatus(static_cast<ConfigSetRespStatus>(3), out));
    EXPECT_EQ(out, "untouched");
}

TEST(MarshallerFunctiondata, ServiceConfigurationDocuments)
{
    // Each case pairs a service configuration document with the verdict validateDaemonConfig must
    // give.
    const struct {
        const char* name;
        const char* text;
        bool valid;
    } cases[] = {
        {"empty configuration", R"({"configuration":{},"version_major":1,"version_minor":0})", true},
        {"topics with any payload",
            R"({"configuration":{"can/config/get/interface":{"bus_rate":50,"can_node":55},"x/config/get/y":[1,"a"]},"version_major":1,"version_minor":3})",
            true},
        {"a newer major version", R"({"configuration":{},"version_major":2,"version_minor":0})", true},
        {"a missing version", R"({"configuration":{},"version_major":1})", false},
        {"a missing configuration", R"({"version_major":1,"version_minor":0})", false},
        {"a configuration array", R"({"configuration":[],"version_major":1,"version_minor":0})", false},
        {"a string version", R"({"configuration":{},"version_major":"1","version_minor":0})", false},
        {"a negative version", R"({"configuration":{},"version_major":-1,"version_minor":0})", false},
        {"a surplus key", R"({"configuration":{},"version_major":1,"version_minor":0,"name":"can"})", false},
        {"an array", R"([])", false},
    };
    // Topic payloads inside "configuration" may be any JSON, and a major version of 2 still
    // passes. Both version keys and an object-valued configuration are required, and a negative or
    // string version or an extra key fails.
    for (const auto& c : cases) {
        EXPECT_EQ(MarshallerFunctiondata::validateDaemonConfig(json::parse(c.text)), c.valid) << c.name;
    }
    // json::parse with no callback and exceptions off yields a discarded value for the broken
    // text, and the validator must refuse it rather than throw.
    EXPECT_FALSE(MarshallerFunctiondata::validateDaemonConfig(json::parse("{", nullptr, false)));
}

TEST(MarshallerFunctiondata, DatFileHeaderIsReadFromValidFilesOnly)
{
    DatFileHeader header;
    // Header fields come from the content object: device 164 is expected as RVK, with version 1.0
    // and node 55 as set in datContent.
    ASSERT_TRUE(MarshallerFunctiondata::parseDatFileHeader(json::parse(datFileText(datContent())), header));
    EXPECT_EQ(header, (DatFileHeader{oxio::DeviceCode::RVK, 1, 0, 55}));

    // Without "can_node" the node stays empty.
    json withoutNode = datContent();
    // Dropping the optional node leaves the header's node as std::nullopt. Device 165 is expected
    // as GWX2, and minor version 4 is taken as given.
    withoutNode.erase("can_node");
    withoutNode["device"] = 165;
    withoutNode["version_minor"] = 4;
    DatFileHeader second;
    ASSERT_TRUE(MarshallerFunctiondata::parseDatFileHeader(json::parse(datFileText(withoutNode)), second));
    EXPECT_EQ(second, (DatFileHeader{oxio::DeviceCode::GWX2, 1, 4, std::nullopt}));

    // Codes outside the table read as unknown; the check of the device is the caller's.
    json unknownDevice = datContent();
    unknownDevice["device"] = 150;
    // The same header object is reused, so deviceCode must actually be overwritten with UNKNOWN
    // while the parse still succeeds.
    ASSERT_TRUE(MarshallerFunctiondata::parseDatFileHeader(json::parse(datFileText(unknownDevice)), header));
    EXPECT_EQ(header.deviceCode, oxio::DeviceCode::UNKNOWN);

    // Upper-case hash digits are still a .dat file: the hash comparison rejects them later.
    EXPECT_TRUE(MarshallerFunctiondata::validateDatFile(json::parse(datFileText(datContent(), std::string(64, 'A')))));

    // Every field differs from what datContent would give, so any partial write by a failing parse
    // shows in the comparison at the end of the loop.
    const DatFileHeader sentinel{oxio::DeviceCode::GWX, 7, 8, 9};
    // Parses a valid file and applies one edit, so each invalid case differs from a good file by a
    // single change.
    const auto edited = [](auto edit) {
        json file = json::parse(datFileText(datContent()));
        edit(file);
        return file;
    };
    const struct {
        const char* name;
        json file;
    } invalid[] = {
        {"no hash", edited([](json& f) { f.erase("hash"); })},
        {"a short hash", edited([](json& f) { f["hash"] = "abc"; })},
        {"a hash with other characters", edited([](json& f) { f["hash"] = std::string(63, 'a') + "g"; })},
        {"no content", edited([](json& f) { f.erase("oxvalde_dat_file"); })},
        {"no device", edited([](json& f) { f["oxvalde_dat_file"].erase("device"); })},
        {"a string device", edited([](json& f) { f["oxvalde_dat_file"]["device"] = "164"; })},
        {"no configuration", edited([](json& f) { f["oxvalde_dat_file"].erase("configuration"); })},
        {"a service that is no object", edited([](json& f) { f["oxvalde_dat_file"]["configuration"]["can"] = 1; })},
        {"a fractional version", edited([](json& f) { f["oxvalde_dat_file"]["version_major"] = 1.5; })},
        {"a surplus top-level key", edited([](json& f) { f["signature"] = "x"; })},
        {"a surplus content key", edited([](json& f) { f["oxvalde_dat_file"]["extra"] = 1; })},
        {"not JSON", json(json::value_t::discarded)},
    };
    // For every broken file, both the validator and the header parser must fail, and the parser
    // must leave the header equal to the sentinel.
    for (const auto& c : invalid) {
        DatFileHeader out = sentinel;
        EXPECT_FALSE(MarshallerFunctiondata::validateDatFile(c.file)) << c.name;
        EXPECT_FALSE(MarshallerFunctiondata::parseDatFileHeader(c.file, out)) << c.name;
        EXPECT_EQ(out, sentinel) << c.name;
    }
}

TEST(MarshallerFunctiondata, DatFileWithoutVersionIsStillAFileForTheVersionCheck)
{
    // With version_major removed the file must still count as readable, so that the version check,
    // not the reader, decides about it.
    json content = datContent();
    content.erase("version_major");
    // Both versions start at 9 to show which one the parser writes: major keeps the caller's 9,
    // while minor is overwritten with 0.
    DatFileHeader header{oxio::DeviceCode::UNKNOWN, 9, 9, std::nullopt};
    ASSERT_TRUE(MarshallerFunctiondata::parseDatFileHeader(json::parse(datFileText(content)), header));
    EXPECT_EQ(header.versionMajor, 9);
    EXPECT_EQ(header.versionMinor, 0);
}

} // namespace
