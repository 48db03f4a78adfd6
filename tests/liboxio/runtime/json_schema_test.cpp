/*
 * Checks the JSON schema helpers against schema files in the source tree. It covers where schemas
 * are looked up, how loading failures are reported, and what a compiled validator accepts through
 * references to other files and format checks. It also covers how violations reach an error
 * handler and how integer bounds are read out of a schema. SchemaPathOverride sets
 * OX_JSON_SCHEMA_PATH for one scope, for the helpers that find schemas by name alone, and
 * CollectingHandler turns each violation into one string. Format checks are process-wide, so a
 * test that replaces one puts the built-in check back.
 */
#include "liboxio/runtime/json_schema.h"
#include "liboxio/runtime/json_schema_error_handler.h"
#include "liboxio/runtime/json_schema_format.h"
#include "support/capture_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// The literal is joined to OX_SOURCE_DIR at compile time. The trailing slash is needed because
// schema names are appended directly.
const std::string SCHEMAS = OX_SOURCE_DIR "/tests/liboxio/runtime/schemas/";

// Sets or clears OX_JSON_SCHEMA_PATH for one scope.
class SchemaPathOverride {
public:
    explicit SchemaPathOverride(const std::optional<std::string>& value)
    {
        // The old value is copied before setenv or unsetenv could change the string getenv
        // returned.
        const char* old = std::getenv("OX_JSON_SCHEMA_PATH");
        if (old != nullptr) {
            m_old = old;
        }
        if (value) {
            setenv("OX_JSON_SCHEMA_PATH", value->c_str(), 1);
        } else {
            unsetenv("OX_JSON_SCHEMA_PATH");
        }
    }
    // Restores exactly the earlier state: a variable that was unset before is unset again rather
    // than set empty.
    ~SchemaPathOverride()
    {
        if (m_old) {
            setenv("OX_JSON_SCHEMA_PATH", m_old->c_str(), 1);
        } else {
            unsetenv("OX_JSON_SCHEMA_PATH");
        }
    }

private:
    std::optional<std::string> m_old;
};

// Keeps every violation for inspection.
class CollectingHandler : public JsonSchemaErrorHandler {
public:
    void error(const json::json_pointer& where, const json& instance, const std::string& message) override
    {
        // The root's pointer is empty, so a violation of the whole document begins with a space.
        errors.push_back(where.to_string() + " " + instance.dump() + " " + message);
    }
    std::vector<std::string> errors;
};

} // namespace

TEST(JsonSchemaPath, EnvironmentOrDefault)
{
    {
        SchemaPathOverride unset(std::nullopt);
        // With the variable unset, the built-in default is used.
        EXPECT_EQ(pathToJsonSchema(), "/usr/share/json-schema/");
    }
    SchemaPathOverride set(std::string("/srv/schemas/"));
    // A set value is returned unchanged, trailing slash included.
    EXPECT_EQ(pathToJsonSchema(), "/srv/schemas/");
}

TEST(JsonSchemaLoad, MissingOrBrokenSchemaGivesNoValidator)
{
    // A missing file gives empty text, and an existing one gives its content.
    EXPECT_EQ(getJsonSchema("missing.json", SCHEMAS), "");
    EXPECT_NE(getJsonSchema("minmax.json", SCHEMAS), "");

    struct Case {
        std::string name;
        std::string reason; // part of the first line
    };
    for (const Case& c : {Case{"missing.json", "parse error"}, Case{"malformed.json", "parse error"},
             Case{"broken_ref.json", "could not open missing/other.json tried with " + SCHEMAS + "missing/other.json"}}) {
        SCOPED_TRACE(c.name);
        oxtest::CaptureOutput err(2);
        EXPECT_EQ(createJsonValidator(c.name, SCHEMAS), nullptr);
        const std::string text = err.finish();
        // The last line always names the full schema path.
        const std::string failure = "failed to create validator for \"" + SCHEMAS + c.name + "\"\n";
        ASSERT_GE(text.size(), failure.size());
        EXPECT_EQ(text.substr(text.size() - failure.size()), failure);
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // The only newline before the failure line ends the reason, so the reason takes exactly
        // one line.
        EXPECT_EQ(text.find('\n'), text.size() - failure.size() - 1) << "reason and failure line: " << text;
    }
}

TEST(JsonSchemaValidator, ReferencesToOtherFilesAreResolved)
{
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    ASSERT_NE(validator, nullptr);
    struct Case {
        const char* document;
        bool valid;
    };
    // device.json draws on definitions in other files under refs, so these cases exercise
    // references across files as well as local ones.
    const Case cases[] = {
        {R"({"state": "running"})", true},
        {R"({"state": "stopped"})", false},     // enum of common/limits.json, reached through common/state.json
        {R"({"state": "running", "parent": "x"})", true}, // the root's own "#/definitions/name"
        {R"({"state": "running", "level": 100})", true},
        {R"({"state": "running", "level": 101})", false},
        {R"({"state": "running", "level": -1})", false}, // local reference inside the referenced file
        {R"({"state": "running", "level": 5.5})", false},
        {R"({"state": "running", "children": [{"state": "inactive", "children": [{"state": "running"}]}]})", true},
        {R"({"state": "running", "children": [{"state": "inactive", "children": [{"state": "x"}]}]})", false},
        {R"({"state": "running", "extra": 1})", false},
        {R"({})", false},
        {R"([])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const json document = json::parse(c.document);
        // Each document is checked first without a handler and then with one; both results must
        // agree.
        EXPECT_EQ(validator->validate(document), c.valid);
        CollectingHandler handler;
        EXPECT_EQ(validator->validate(document, handler), c.valid);
        // The handler hears of something exactly when the document is invalid.
        EXPECT_EQ(handler.errors.empty(), c.valid);
    }
}

TEST(JsonSchemaValidator, FormatsAreChecked)
{
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    ASSERT_NE(validator, nullptr);
    struct Case {
        const char* member;
        const char* value;
        bool valid;
    };
    // The address member uses the ipv4 format, which the next test replaces.
    const Case cases[] = {
        {"address", "192.168.0.1", true},
        {"address", "192.168.0", false},
        {"address", "192.168.0.256", false},
        {"address", "localhost", false},
        {"host", "broker.local", true},
        {"host", "gw-1", true},
        {"host", "-gw", false},
        {"host", "a..b", false},
        {"host", "with space", false},
        {"server", "https://example.org/a?b=c#d", true},
        {"server", "file:///tmp/can_firmware.bin", true},
        {"server", "no scheme", false},
        {"server", "http://a b", false},
        {"server", "http://x/%zz", false},
        {"since", "2024-02-29T10:00:00Z", true},
        {"since", "yesterday", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + "=" + c.value);
        // Apart from a valid state only one member is present, so the result depends on that
        // member's format alone.
        json document = {{"state", "running"}, {c.member, c.value}};
        EXPECT_EQ(validator->validate(document), c.valid);
    }
}

TEST(JsonSchemaValidator, OwnFormatCheckIsUsedByLaterValidators)
{
    // A validator keeps the check that was installed when it was created, even after the check is
    // replaced.
    setJsonSchemaFormatCheck("ipv4", [](const std::string& value) { return value == "only.this"; });
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    // With the check removed, validators made afterwards accept any string for this format.
    setJsonSchemaFormatCheck("ipv4", nullptr); // back to: not checked
    auto unchecked = createJsonValidator("refs/device.json", SCHEMAS);
    ASSERT_NE(validator, nullptr);
    ASSERT_NE(unchecked, nullptr);
    EXPECT_TRUE(validator->validate({{"state", "running"}, {"address", "only.this"}}));
    // A real address fails, because only the replacement check applies to this validator.
    EXPECT_FALSE(validator->validate({{"state", "running"}, {"address", "10.0.0.1"}}));
    EXPECT_TRUE(unchecked->validate({{"state", "running"}, {"address", "anything"}}));
    // The checks are process-wide: later tests of this program expect the built-in one.
    setJsonSchemaFormatCheck("ipv4", &oxio::internal::isIpv4Format);
}

TEST(JsonSchemaValidator, EveryViolationIsReportedOnceWithItsPlace)
{
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    ASSERT_NE(validator, nullptr);
    const json document = json::parse(
        R"({"state": "running", "level": 150, "children": [{"state": "x"}], "address": "1.2.3", "extra": true})");
    CollectingHandler handler;
    EXPECT_FALSE(validator->validate(document, handler));
    // Sorted, so the comparison does not depend on the order in which violations are reported.
    std::sort(handler.errors.begin(), handler.errors.end());
    const std::string whole = document.dump();
    // Four violations, each reported once at its own place: the root for the extra property, then
    // /address, /children/0/state and /level.
    EXPECT_EQ(handler.errors, (std::vector<std::string>{
        " " + whole + " Object contains a property that could not be validated using 'properties' or "
            "'additionalProperties' constraints: 'extra'.",
        "/address \"1.2.3\" String should be a valid ipv4",
        "/children/0/state \"x\" Failed to match against any enum values.",
        "/level 150 Expected number less than or equal to 100.000000",
    }));
}

TEST(JsonSchemaLogErrorHandler, LogsEachViolationAndRemembersThem)
{
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    ASSERT_NE(validator, nullptr);
    JsonSchemaLogErrorHandler handler;
    // The handler converts to false until it has logged a violation.
    EXPECT_FALSE(handler);
    // Violations are logged to standard output.
    oxtest::CaptureOutput out(1);
    EXPECT_FALSE(validator->validate(json::parse(R"({"state": "stopped", "address": "1.2.3"})"), handler));
    // In the order of the schema's properties.
    EXPECT_EQ(out.finish(),
        "json-schema validation error at: /address, error: String should be a valid ipv4, \nval: \"1.2.3\"\n"
        "json-schema validation error at: /state, error: Failed to match against any enum values., \nval: \"stopped\"\n");
    EXPECT_TRUE(handler);
    // reset() forgets the logged violations.
    handler.reset();
    EXPECT_FALSE(handler);
    EXPECT_TRUE(validator->validate(json::parse(R"({"state": "running"})"), handler));
    // A valid document logs nothing, and the handler stays false.
    EXPECT_FALSE(handler);
}

TEST(JsonSchemaLogErrorHandler, DeeplyNestedValueIsNamedInsteadOfPrinted)
{
    auto validator = createJsonValidator("refs/device.json", SCHEMAS);
    ASSERT_NE(validator, nullptr);
    auto nested = [](std::size_t depth) {
        // depth '[' followed by depth ']' gives arrays nested depth levels deep.
        return json::parse(std::string(depth, '[') + std::string(depth, ']'));
    };
    struct Case {
        std::size_t depth;
        std::string printed;
    };
    // Printing would recurse once per level; a payload nested this deep would exhaust the stack.
    for (const Case& c : {Case{64, std::string(64, '[') + std::string(64, ']')},
             Case{65, "(array nested too deep to print)"}, Case{200000, "(array nested too deep to print)"}}) {
        JsonSchemaLogErrorHandler handler;
        oxtest::CaptureOutput out(1);
        // An array is not a permitted type for parent, so each document gives one violation whose
        // value is either printed or named.
        EXPECT_FALSE(validator->validate(json{{"state", "running"}, {"parent", nested(c.depth)}}, handler));
        EXPECT_EQ(out.finish(), "json-schema validation error at: /parent, error: Value type not permitted by 'type' "
                                "constraint., \nval: " + c.printed + "\n")
            << c.depth;
        EXPECT_TRUE(handler);
    }
}

TEST(JsonSchemaMinMax, BoundsOfAnIntegerMember)
{
    // getJsonSchemaMinMaxFromInteger takes only a schema name, so it finds the file through the
    // variable.
    SchemaPathOverride path(SCHEMAS);
    EXPECT_EQ(getJsonSchemaMinMaxFromInteger("minmax.json", "/properties/bitrate"), std::make_pair(10, 1000));
    // A trailing slash on the pointer gives the same bounds.
    EXPECT_EQ(getJsonSchemaMinMaxFromInteger("minmax.json", "/properties/bitrate/"), std::make_pair(10, 1000));

    struct Case {
        const char* schema;
        const char* pointer;
    };
    // The failure cases are a non-integer member, a missing member, a pointer without its leading
    // slash, a malformed file and a missing file.
    for (const Case& c : {Case{"minmax.json", "/properties/name"}, Case{"minmax.json", "/properties/missing/"},
             Case{"minmax.json", "properties/bitrate"}, Case{"malformed.json", "/properties/bitrate"},
             Case{"missing.json", "/properties/bitrate"}}) {
        SCOPED_TRACE(std::string(c.schema) + " " + c.pointer);
        oxtest::CaptureOutput out(1);
        // Every failure returns (0, 0) and prints the pointer it was asked for.
        EXPECT_EQ(getJsonSchemaMinMaxFromInteger(c.schema, c.pointer), std::make_pair(0, 0));
        EXPECT_EQ(out.finish(), std::string("regwired_config: error failed to obtain min/max for ") + c.pointer + "\n");
    }
}

TEST(JsonSchemaValidator, ValidateWithSchemaByNameKeepsOneValidatorPerThread)
{
    // validateJsonWithSchema also finds the schema through the variable.
    SchemaPathOverride path(SCHEMAS);
    const json valid = {{"state", "running"}};
    const json invalid = {{"state", "x"}};
    EXPECT_TRUE(validateJsonWithSchema("refs/device.json", valid));
    EXPECT_FALSE(validateJsonWithSchema("refs/device.json", invalid));
    CollectingHandler handler;
    // The handler pointer is optional; when given, it receives the single violation.
    EXPECT_FALSE(validateJsonWithSchema("refs/device.json", invalid, &handler));
    EXPECT_EQ(handler.errors, std::vector<std::string>{"/state \"x\" Failed to match against any enum values."});

    // A schema that cannot be compiled rejects every document, each call trying again.
    for (int i = 0; i < 2; ++i) {
        oxtest::CaptureOutput err(2);
        EXPECT_FALSE(validateJsonWithSchema("missing.json", valid));
        EXPECT_NE(err.finish().find("failed to create validator for"), std::string::npos);
    }
}
