/*
 * Unit tests for the .dat file pieces: JsonObjFinder locating the raw text of a key's object
 * value, DatFile::compose and check with a hash over the content text as written, the refusal
 * cases with their log lines, service lists per device and version, nesting depth, and
 * DatFile::create reading a service directory.
 */
#include "cfghubd/dat_file.h"
#include "cfghubd/json_obj_finder.h"
#include "cfghubd/sha256_hex.h"
#include "cfghubd_fixture.h"
#include "support/log_recorder.h"

using namespace cfgtest;

TEST(JsonObjFinderTest, FindsTheRawTextOfTheFirstObjectValueOfTheKey)
{
    struct Case {
        std::string text;
        std::string key;
        bool found;
        std::string raw;
        int depth;
    } cases[] = {
        {R"({"k": {"a": 1}, "z": 2})", "k", true, R"({"a": 1})", 1},
        {"{\n\"k\":\n  {  }\n}", "k", true, "{  }", 1},
        {R"({"a": {"k": {"n": [1, {"x": 2}], "s": "}{"}}, "k": {}})", "k", true,
            R"({"n": [1, {"x": 2}], "s": "}{"})", 2},
        {R"({"k": {"v": 12345}})", "k", true, R"({"v": 12345})", 1},
        {R"({"k": 5})", "k", false, "", 1},
        {R"({"other": {}})", "k", false, "", -1},
        {R"({"k": {)", "k", false, "", -1},
        {"", "k", false, "", -1},
        {"{}", "", false, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonObjFinder finder;
        // In the third case the first "k" found is nested at depth 2, and braces inside the string
        // "}{" do not end the object; a key with a non-object value or an unclosed object is not
        // found.
        EXPECT_EQ(finder.find(c.text, c.key), c.found);
        EXPECT_EQ(std::string(finder.rawObject()), c.raw);
        if (c.found) {
            EXPECT_EQ(finder.foundDepth(), c.depth);
            // keyStart points at the key's opening quote, so the key with its quotes follows it.
            EXPECT_EQ(std::string(finder.keyStart(), c.key.size() + 2), "\"" + c.key + "\"");
        }
    }
}

TEST(DatFileTest, HashCoversTheContentTextAsWritten)
{
    json content = datContent(164, services164(), "x");
    std::string text = DatFile::compose(content);
    std::string object = content.dump(4);
    // The hash is over the content exactly as dumped with four-space indentation.
    EXPECT_EQ(text, "{\n\"oxvalde_dat_file\": " + object + ",\n\"hash\": \"" + sha256Hex(object) + "\"\n}");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    json document;
    EXPECT_EQ(DatFile::check(document, text, 164), DatFileLoadStatus::OK);
    EXPECT_EQ(document["oxvalde_dat_file"], content);
    // The same content with other white space has another hash.
    std::string compact = text;
    // Replacing the indented content with a compact dump keeps the same JSON values but changes
    // the hashed text, so check refuses it with the hash log line.
    compact.replace(compact.find(object), object.size(), content.dump());
    oxtest::LogRecorder log;
    EXPECT_EQ(DatFile::check(document, compact, 164), DatFileLoadStatus::INVALID_DATA);
    EXPECT_TRUE(log.contains("apply dat file error: file content is invalid (hash)\n"));
}

namespace {

json patched(json content, const json& patch)
{
    // merge_patch removes a key patched with null, which is how the no-major-version case drops
    // version_major.
    content.merge_patch(patch);
    return content;
}

} // namespace

TEST(DatFileTest, ChecksRefuseWhatDoesNotFit)
{
    json content = datContent(164, services164(), "x");
    std::string object = content.dump(4);
    std::string hash = sha256Hex(object);
    auto file = [](const std::string& body) { return body; };
    struct Case {
        const char* name;
        std::string text;
        DatFileLoadStatus status;
        const char* logLine;
    } cases[] = {
        // The hashed object is the first one, the parser keeps the second: refused.
        {"repeated key",
            file("{\n\"oxvalde_dat_file\": " + object + ",\n\"oxvalde_dat_file\": " +
                datContent(164, services164(), "evil").dump(4) + ",\n\"hash\": \"" + hash + "\"\n}"),
            DatFileLoadStatus::INVALID_DATA, "apply dat file error: file content is invalid (json obj)\n"},
        {"extra member", file("{\"oxvalde_dat_file\": " + object + ", \"hash\": \"" + hash + "\", \"x\": 1}"),
            DatFileLoadStatus::INVALID_DATA, "apply dat file error: file content is invalid (schema)\n"},
        {"device as text", DatFile::compose(patched(content, {{"device", "164"}})),
            DatFileLoadStatus::INVALID_DATA, "apply dat file error: file content is invalid (schema)\n"},
        {"unknown device", DatFile::compose(patched(content, {{"device", 99999999999LL}})),
            DatFileLoadStatus::INVALID_DEVICE, "apply dat file error: wrong device code in file\n"},
        {"no major version", DatFile::compose(patched(content, {{"version_major", nullptr}})),
            DatFileLoadStatus::INVALID_VERSION, "apply dat file error: version: is too high\n"},
        {"major version 0", DatFile::compose(patched(content, {{"version_major", 0}})),
            DatFileLoadStatus::OK, nullptr},
        {"deep", "{\"oxvalde_dat_file\": {\"configuration\": " + std::string(100, '[') + std::string(100, ']') + "}}",
            DatFileLoadStatus::INVALID_DATA, "apply dat file error: file content is invalid (depth)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        oxtest::LogRecorder log;
        json document;
        // Each case is refused with its own status and log line, except major version 0, which
        // loads.
        EXPECT_EQ(DatFile::check(document, c.text, 164), c.status);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log.contains(c.logLine)) << log.all();
        }
    }
}

TEST(DatFileTest, ServiceListsAndNestingDepth)
{
    // Device 164 gives its four services for major 0 and 1; device 165 with major 1 gives nine;
    // major 2, device 163 and major -1 give none.
    EXPECT_EQ(DatFile::serviceList(164, 0, 0), services164());
    EXPECT_EQ(DatFile::serviceList(164, 1, 7), services164());
    EXPECT_EQ(DatFile::serviceList(165, 1, 0), services165());
    EXPECT_TRUE(DatFile::serviceList(165, 2, 0).empty());
    EXPECT_TRUE(DatFile::serviceList(163, 1, 0).empty());
    EXPECT_TRUE(DatFile::serviceList(164, -1, 0).empty());

    // Only brackets outside strings count: { [ { gives 3, and an escaped quote does not end the
    // string.
    EXPECT_EQ(DatFile::nestingDepth(R"({"a": [1, {"b": "[[[{{"}]})", 100), 3);
    EXPECT_EQ(DatFile::nestingDepth(R"("\"[[")", 100), 0);
    // Counting stops one past the limit: 1000 brackets with limit 64 report 65.
    EXPECT_EQ(DatFile::nestingDepth(std::string(1000, '['), 64), 65);
}

TEST(DatFileTest, CreateReadsTheServiceDirectory)
{
    oxtest::TempDir dir;
    oxtest::LogRecorder log;
    // create takes can_node from can.json's interface object, here 17.
    json can = serviceFile("can", {{"interface", {{"can_node", 17}, {"bitrate", 250}}}});
    dir.write("can.json", can.dump());
    dir.write("time.json", "{broken");
    json document = json::parse(DatFile::create(dir.path(), 164));
    const json& content = document["oxvalde_dat_file"];
    EXPECT_EQ(content["can_node"], 17);
    EXPECT_EQ(content["configuration"]["can"], can);
    json placeholder = json::parse(R"({"configuration":{},"version_major":1,"version_minor":0})");
    // Both an unparsable file and a missing one become the placeholder; the missing one also logs
    // an open error.
    EXPECT_EQ(content["configuration"]["time"], placeholder);
    EXPECT_EQ(content["configuration"]["jobrund"], placeholder);
    EXPECT_TRUE(log.contains("error opening dat file from: " + dir.path() + "/jobrund.json\n"));
    EXPECT_EQ(json::parse(DatFile::create(dir.path(), 165))["oxvalde_dat_file"]["configuration"].size(), 9u);
    // With no device given, create builds content for device 164.
    EXPECT_EQ(json::parse(DatFile::create(dir.path()))["oxvalde_dat_file"]["device"], 164);
}
