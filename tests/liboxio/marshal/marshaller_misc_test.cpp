/*
 * Checks MarshallerMisc, the JSON marshaller for small single-key messages, the FileInfo message
 * and the configuration list. Most cases go through OXTEST_CODEC and runMarshalCases, which list
 * accepted texts with their values, and refused texts with a preset value that must survive. The
 * remaining tests cover values that have no valid form, trimming of long designations, duplicate
 * list numbers, partial FileInfo updates and null payloads.
 */
#include "liboxio/marshal/marshaller_misc.h"

#include "support/marshal_cases.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using nlohmann::json;

// Compares every member, so the codec checks catch a parser that changes or skips any of them.
bool operator==(const FileInfo& a, const FileInfo& b)
{
    return a.fileType == b.fileType && a.deviceName == b.deviceName && a.canDeviceCode == b.canDeviceCode &&
        a.vantoDeviceCode == b.vantoDeviceCode && a.node == b.node && a.version == b.version;
}

namespace {

using ConfigList = std::map<unsigned, std::string>;

// Builds a FileInfo in one call. Tests pass std::nullopt, CODE_NOT_SET or NODE_NOT_SET where the
// document leaves a member out.
FileInfo fileInfo(std::optional<FileType> type, std::optional<std::string> name, uint32_t canCode,
    uint32_t vantoCode, int32_t node, std::string version)
{
    FileInfo info;
    info.fileType = type;
    info.deviceName = std::move(name);
    info.canDeviceCode = canCode;
    info.vantoDeviceCode = vantoCode;
    info.node = node;
    info.version = std::move(version);
    return info;
}

TEST(MarshallerMisc, DocumentsRoundTripAndInvalidOnesAreRejectedWithoutTouchingTheOutput)
{
    const auto boolean = OXTEST_CODEC(bool, "boolean", MarshallerMisc::serializeBoolean, MarshallerMisc::parseBoolean);
    const auto numb = OXTEST_CODEC(unsigned, "number", MarshallerMisc::serializeNumb, MarshallerMisc::parseNumb);
    const auto status = OXTEST_CODEC(MiscStatus, "status", MarshallerMisc::serializeStatus, MarshallerMisc::parseStatus);
    const auto filePath =
        OXTEST_CODEC(std::string, "file path", MarshallerMisc::serializeFilePath, MarshallerMisc::parseFilePath);
    const auto uri = OXTEST_CODEC(std::string, "uri", MarshallerMisc::serializeUri, MarshallerMisc::parseUri);
    const auto info =
        OXTEST_CODEC(FileInfo, "file info", MarshallerMisc::serializeFileInfo, MarshallerMisc::parseFileInfo);
    const auto logLevel = OXTEST_CODEC(int, "log level", MarshallerMisc::serializeLogLevel, MarshallerMisc::parseLogLevel);
    const auto language =
        OXTEST_CODEC(oxio::Languages, "language", MarshallerMisc::serializeLanguage, MarshallerMisc::parseLanguage);
    const auto designation = OXTEST_CODEC(std::string, "designation", MarshallerMisc::serializeDesignation,
        MarshallerMisc::parseDesignation);
    const auto confList =
        OXTEST_CODEC(ConfigList, "config list", MarshallerMisc::serializeConfigList, MarshallerMisc::parseConfigList);
    const auto portal = OXTEST_CODEC(WebportalStatus, "web portal", MarshallerMisc::serializeWebportalStatus,
        MarshallerMisc::parseWebportalStatus);

    // The sentinel differs from every accepted FileInfo in each member, so a refusal that writes
    // any member is caught.
    const FileInfo sentinelInfo = fileInfo(FileType::K5dFile, "sentinel", 1, 2, 3, "9.9");
    // Preset for the web portal cases: the "deactivated" case starts from it, and the refusals
    // must leave it unchanged.
    const WebportalStatus connected{WebportalConnectionState::CONNECTED};

    // numb accepts the full range 0..4294967295. Status texts use hyphens and are case-sensitive,
    // log levels run 0..7, and the only languages are de and en. FileInfo needs only "file-type"
    // (6 is refused), codes must not be negative, and the node must fit a signed 32-bit integer.
    // The config list is a JSON array of numb/designation objects written in number order. One bad
    // element refuses the whole list, keeping the old map.
    oxtest::runMarshalCases({
        boolean.accepts("true", true, R"({"boolean":true})"),
        boolean.accepts("false", false, R"({"boolean":false})", true),
        boolean.refuses("a number", R"({"boolean":1})", true),
        boolean.refuses("a string", R"({"boolean":"true"})", true),
        boolean.refuses("a missing key", R"({})", true),
        boolean.refuses("a surplus key", R"({"boolean":false,"x":1})", true),
        boolean.refuses("text that is no JSON", R"({"boolean":fals)", true),
        boolean.refuses("an empty payload", "", true),
        boolean.refuses("an array", R"([false])", true),

        numb.accepts("0", 0u, R"({"numb":0})", 7u),
        numb.accepts("the largest", 4294967295u, R"({"numb":4294967295})"),
        numb.refuses("a negative number", R"({"numb":-1})", 7u),
        numb.refuses("a number beyond 32 bits", R"({"numb":4294967296})", 7u),
        numb.refuses("a fraction", R"({"numb":1.5})", 7u),
        numb.refuses("a string", R"({"numb":"1"})", 7u),

        status.accepts("ok", MiscStatus::OK, R"({"status":"ok"})", MiscStatus::EXISTS),
        status.accepts("invalid-data", MiscStatus::INVALID_DATA, R"({"status":"invalid-data"})"),
        status.accepts("not-found", MiscStatus::NOT_FOUND, R"({"status":"not-found"})"),
        status.accepts("exists", MiscStatus::EXISTS, R"({"status":"exists"})"),
        status.accepts("unspecified-error", MiscStatus::UNSPECIFIED_ERROR, R"({"status":"unspecified-error"})"),
        status.refuses("an unknown text", R"({"status":"fine"})", MiscStatus::EXISTS),
        status.refuses("a text with other case", R"({"status":"OK"})", MiscStatus::EXISTS),
        status.refuses("the status as number", R"({"status":0})", MiscStatus::EXISTS),

        filePath.accepts("a path", std::string("/tmp/can/fd.dat"), R"({"file_path":"/tmp/can/fd.dat"})"),
        filePath.accepts("quotes and umlauts", std::string("/a \"b\"/\xc3\xa4"), R"({"file_path":"/a \"b\"/ä"})"),
        filePath.refuses("a number", R"({"file_path":5})", std::string("keep")),
        filePath.refuses("the uri key", R"({"uri":"/x"})", std::string("keep")),

        uri.accepts("an address", std::string("https://example.org/a?b=c"), R"({"uri":"https://example.org/a?b=c"})"),
        uri.refuses("null", R"({"uri":null})", std::string("keep")),

        info.accepts("a firmware file with only its type",
            fileInfo(FileType::Firmware, std::nullopt, FileInfo::CODE_NOT_SET, FileInfo::CODE_NOT_SET,
                FileInfo::NODE_NOT_SET, ""),
            R"({"file-type":3})"),
        info.accepts("every member",
            fileInfo(FileType::DatFile, "RVK", 164, 20047, 55, "1.2"),
            R"({"can-device-code":164,"device-name":"RVK","file-type":2,"node":55,"vanto-device-code":20047,"version":"1.2"})"),
        info.accepts("an empty device name", fileInfo(FileType::Unknown, "", FileInfo::CODE_NOT_SET,
                                                   FileInfo::CODE_NOT_SET, FileInfo::NODE_NOT_SET, ""),
            R"({"device-name":"","file-type":1})"),
        info.refuses("a missing file type", R"({"device-name":"RVK"})", sentinelInfo),
        info.refuses("an unknown file type", R"({"file-type":6})", sentinelInfo),
        info.refuses("a negative code", R"({"can-device-code":-1,"file-type":2})", sentinelInfo),
        info.refuses("a node beyond 32 bits", R"({"file-type":2,"node":2147483648})", sentinelInfo),
        info.refuses("a numeric version", R"({"file-type":2,"version":1})", sentinelInfo),

        logLevel.accepts("0", 0, R"({"log-level":0})", 5),
        logLevel.accepts("7", 7, R"({"log-level":7})"),
        logLevel.refuses("8", R"({"log-level":8})", 5),
        logLevel.refuses("-1", R"({"log-level":-1})", 5),
        logLevel.refuses("a string", R"({"log-level":"7"})", 5),

        language.accepts("de", oxio::Languages::DE, R"({"language":"de"})", oxio::Languages::EN),
        language.accepts("en", oxio::Languages::EN, R"({"language":"en"})"),
        language.refuses("fr", R"({"language":"fr"})", oxio::Languages::EN),
        language.refuses("a number", R"({"language":0})", oxio::Languages::EN),

        designation.accepts("a text", std::string("Kessel 1"), R"({"designation":"Kessel 1"})"),
        designation.accepts("an empty text", std::string(), R"({"designation":""})", std::string("x")),
        designation.refuses("an array", R"({"designation":["a"]})", std::string("keep")),

        confList.accepts("two entries", ConfigList{{1, "a"}, {7, "b"}},
            R"([{"designation":"a","numb":1},{"designation":"b","numb":7}])", ConfigList{{3, "old"}}),
        confList.accepts("no entries", ConfigList{}, "[]", ConfigList{{3, "old"}}),
        confList.refuses("an element without number", R"([{"designation":"a"}])", ConfigList{{3, "old"}}),
        confList.refuses("an element with a surplus key", R"([{"designation":"a","numb":1,"x":0}])",
            ConfigList{{3, "old"}}),
        confList.refuses("an object", R"({"designation":"a","numb":1})", ConfigList{{3, "old"}}),
        confList.refuses("a bad second element", R"([{"designation":"a","numb":1},{"designation":2,"numb":2}])",
            ConfigList{{3, "old"}}),

        portal.accepts("deactivated", WebportalStatus{WebportalConnectionState::DEACTIVATED},
            R"({"state":"deactivated"})", connected),
        portal.accepts("disconnected", WebportalStatus{WebportalConnectionState::DISCONNECTED},
            R"({"state":"disconnected"})"),
        portal.accepts("connected", connected, R"({"state":"connected"})"),
        portal.refuses("an unknown state", R"({"state":"online"})", connected),
        portal.refuses("a numeric state", R"({"state":2})", connected),
    });
}

TEST(MarshallerMisc, ValuesWithoutValidFormFailOrAreWrittenAsDocumented)
{
    std::string out = "untouched";
    // A status outside the table fails, yet the output afterwards is expected to hold "null", so
    // this serializer writes before it reports the failure.
    EXPECT_FALSE(MarshallerMisc::serializeStatus(static_cast<MiscStatus>(7), out));
    EXPECT_EQ(out, "null");

    // After the reset, every call below must fail and leave out unchanged: log levels outside
    // 0..7, a language past the named ones, and a default-constructed FileInfo.
    out = "untouched";
    EXPECT_FALSE(MarshallerMisc::serializeLogLevel(8, out));
    EXPECT_FALSE(MarshallerMisc::serializeLogLevel(-1, out));
    EXPECT_FALSE(MarshallerMisc::serializeLanguage(static_cast<oxio::Languages>(2), out));
    EXPECT_FALSE(MarshallerMisc::serializeFileInfo(FileInfo{}, out));
    EXPECT_EQ(out, "untouched");
    // validateLogLevel applies the same 0..7 bounds.
    EXPECT_TRUE(MarshallerMisc::validateLogLevel(0));
    EXPECT_TRUE(MarshallerMisc::validateLogLevel(7));
    EXPECT_FALSE(MarshallerMisc::validateLogLevel(8));

    // A portal state outside the table is written as deactivated and reported as success.
    EXPECT_TRUE(MarshallerMisc::serializeWebportalStatus(WebportalStatus{static_cast<WebportalConnectionState>(5)}, out));
    EXPECT_EQ(out, R"({"state":"deactivated"})");

    // A designation that is not UTF-8 cannot be written as JSON.
    out = "untouched";
    EXPECT_FALSE(MarshallerMisc::serializeDesignation(std::string("\xff\xfe"), out));
    EXPECT_EQ(out, "untouched");
}

TEST(MarshallerMisc, ConfigListCutsDesignationsAndKeepsTheFirstOfTwoEqualNumbers)
{
    std::string out;
    // Designations are cut when written: 120 'x' become 100.
    ASSERT_TRUE(MarshallerMisc::serializeConfigList({{4, std::string(120, 'x')}}, out));
    EXPECT_EQ(json::parse(out)[0]["designation"], std::string(100, 'x'));

    // Cut by characters, never inside one: 101 two-byte characters keep 100 of them.
    std::string umlauts;
    // umlauts grows to 202 bytes, so cutting at byte 100 or 101 would miss the character limit.
    // The expected text is the first 200 bytes.
    for (int i = 0; i < 101; ++i) {
        umlauts += "\xc3\xa4";
    }
    ASSERT_TRUE(MarshallerMisc::serializeConfigList({{4, umlauts}}, out));
    EXPECT_EQ(json::parse(out)[0]["designation"], umlauts.substr(0, 200));

    // The list starts with an entry that must vanish, because a successful parse replaces the map
    // instead of merging into it.
    ConfigList list{{9, "old"}};
    const std::string twice = R"([{"numb":5,"designation":"a"},{"numb":5,"designation":"b"}])";
    // With number 5 listed twice, only the first designation "a" is kept.
    ASSERT_TRUE(MarshallerMisc::parseConfigList(twice.data(), twice.size(), list));
    EXPECT_EQ(list, (ConfigList{{5, "a"}}));
}

TEST(MarshallerMisc, FileInfoParserKeepsMembersTheDocumentLacks)
{
    // Starts from a filled FileInfo, while the document sets only the file type and version.
    FileInfo info = fileInfo(FileType::Unknown, "QL-PX7", 130, FileInfo::CODE_NOT_SET, 12, "1.0");
    const std::string text = R"({"file-type":3,"version":"2.0"})";
    ASSERT_TRUE(MarshallerMisc::parseFileInfo(text.data(), text.size(), info));
    // Name, codes and node keep their earlier values, while the type and version change.
    EXPECT_EQ(info, fileInfo(FileType::Firmware, "QL-PX7", 130, FileInfo::CODE_NOT_SET, 12, "2.0"));
}

TEST(MarshallerMisc, NullPayloadIsRejected)
{
    // Null data is refused with both a zero and a non-zero length, and the value stays true.
    bool value = true;
    EXPECT_FALSE(MarshallerMisc::parseBoolean(nullptr, 0, value));
    EXPECT_FALSE(MarshallerMisc::parseBoolean(nullptr, 10, value));
    EXPECT_TRUE(value);
}

} // namespace
