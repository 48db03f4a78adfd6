/*
 * Checks the generated MQTT API reference against the topic catalogue and the schema files. The
 * checked-in markdown must equal a fresh render. Each catalogue topic must appear only once, name
 * a publisher and a subscriber, and contain no '%' and no trailing '/'. Each schema's example must
 * pass the daemon's JSON validator. The example generator is also tested on its own with temporary
 * files: references followed across directories, bounds and enums honoured, and missing files,
 * dangling references and broken JSON raising std::runtime_error.
 */
#include "tools/mqttdoc/mqtt_api_reference.h"
#include "tools/mqttdoc/mqtt_topic_catalogue.h"
#include "tools/mqttdoc/schema_example.h"

#include "liboxio/runtime/json_schema.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

using oxmqttdoc::mqttTopicCatalogue;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error, so the comparison then fails with the regeneration hint.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The checked-in reference is exactly what the generator makes of the current constants and
// schema files; any change to either must come with the regenerated document.
TEST(MqttApiReference, CheckedInDocumentMatchesTheCode)
{
    const std::string generated = oxmqttdoc::renderMqttApiReference(mqttTopicCatalogue(), OX_TEST_SCHEMA_DIR);
    const std::string checkedIn = readFile(std::string(OX_SOURCE_DIR) + "/docs/mqtt-api.md");
    // EXPECT_TRUE on == rather than EXPECT_EQ leaves both documents out of the failure output, so
    // only the hint is printed.
    EXPECT_TRUE(generated == checkedIn)
        << "docs/mqtt-api.md is out of date; regenerate it in the source tree with\n"
           "  <build>/tools/mqttdoc/ox-mqttdoc schemas/ docs/mqtt-api.md";
}

TEST(MqttApiReference, EveryTopicAppearsOnceWithBothEnds)
{
    std::set<std::string> seen;
    for (const auto& entry : mqttTopicCatalogue()) {
        // The second member of insert's result is false for a topic already in the set, which
        // flags the duplicate.
        EXPECT_TRUE(seen.insert(entry.topic).second) << entry.topic;
        EXPECT_FALSE(entry.publishedBy.empty()) << entry.topic;
        EXPECT_FALSE(entry.subscribedBy.empty()) << entry.topic;
        EXPECT_EQ(entry.topic.find('%'), std::string::npos) << entry.topic;
        EXPECT_NE(entry.topic.back(), '/') << entry.topic;
    }
}

// An example an integrator copies must pass the daemon's own validation.
TEST(MqttApiReference, EveryExampleIsAcceptedByItsSchema)
{
    for (const auto& entry : mqttTopicCatalogue()) {
        // The request and response schemas are both checked; an empty name means the topic has
        // none of that kind.
        for (const auto& schema : {entry.schema, entry.responseSchema}) {
            if (schema.empty()) {
                continue;
            }
            SCOPED_TRACE(entry.topic + " " + schema);
            const auto validator = createJsonValidator(schema, OX_TEST_SCHEMA_DIR);
            // An ASSERT returns from the whole test, so one schema without a validator ends the
            // remaining checks too.
            ASSERT_NE(validator, nullptr);
            const auto example = oxmqttdoc::schemaExample(schema, OX_TEST_SCHEMA_DIR);
            EXPECT_TRUE(validator->validate(example)) << example.dump();
        }
    }
}

TEST(SchemaExample, FollowsReferencesAcrossFilesAndHonoursBounds)
{
    oxtest::TempDir dir;
    dir.write("def.json", R"({"definitions": {"level": {"type": "integer", "minimum": 3, "maximum": 9},
                                              "mode": {"enum": ["auto", "manual"]}}})");
    dir.write("sub/doc.json", R"({
        "type": "object",
        "properties": {
            "level": {"$ref": "../def.json#/definitions/level"},
            "mode": {"$ref": "../def.json#/definitions/mode"},
            "name": {"type": "string", "minLength": 3},
            "items": {"type": "array", "items": {"type": "number", "maximum": -1.5}},
            "flag": {"type": ["null", "boolean"]},
            "fixed": {"const": {"a": 1}},
            "optional": {"type": "string"}
        },
        "required": ["level", "mode", "name", "items", "flag", "fixed"],
        "allOf": [{"properties": {"extra": {"type": "integer", "minimum": 2}}}]
    })");
    const auto example = oxmqttdoc::schemaExample("sub/doc.json", dir.path() + "/");
    // Traced from the schemas: level takes its minimum 3, mode takes the first enum value "auto",
    // and name is "x" repeated to minLength 3. The array holds one item at its maximum -1.5, the
    // null-or-boolean flag comes out true and the const is copied. The optional property is filled
    // as well, and allOf's extra is merged in at its minimum 2.
    EXPECT_EQ(example, nlohmann::json::parse(
        R"({"level": 3, "mode": "auto", "name": "xxx", "items": [-1.5], "flag": true, "fixed": {"a": 1}, "optional": "x", "extra": 2})"));
}

TEST(SchemaExample, MissingFilesAndReferencesAreErrors)
{
    oxtest::TempDir dir;
    dir.write("dangling.json", R"({"$ref": "def.json#/definitions/none"})");
    dir.write("def.json", R"({"definitions": {}})");
    dir.write("broken.json", "{");
    // Three different failures: a file that is not there, a $ref into a definitions object that
    // lacks the entry, and text that is not JSON.
    for (const char* name : {"absent.json", "dangling.json", "broken.json"}) {
        EXPECT_THROW(oxmqttdoc::schemaExample(name, dir.path() + "/"), std::runtime_error) << name;
    }
}

} // namespace
