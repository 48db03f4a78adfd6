// Every shipped schema refuses a document that lacks one of its required members.
//
// The first test finds every schema file and every "required" list in it (at the top and
// below "properties", "items" and "additionalProperties") and checks that the validator
// names each listed member as missing when it is left out, so new schema files are covered
// as they come. The second pins the members that must stay required whatever the files say:
// a member dropped from a "required" list is noticed there.

#include "liboxio/runtime/json_schema.h"
#include "liboxio/runtime/json_schema_error_handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

const std::string SCHEMA_DIR = OX_TEST_SCHEMA_DIR;

class CollectingErrorHandler : public JsonSchemaErrorHandler {
public:
    void error(const json::json_pointer& where, const json&, const std::string& message) override
    {
        errors.emplace_back(where.to_string(), message);
    }

    bool reported(const std::string& where, const std::string& message) const
    {
        for (const auto& [w, m] : errors) {
            if (w == where && m == message) {
                return true;
            }
        }
        return false;
    }

    std::string all() const
    {
        std::string text;
        for (const auto& [w, m] : errors) {
            text += "  '" + w + "': " + m + "\n";
        }
        return text;
    }

    std::vector<std::pair<std::string, std::string>> errors;
};

// The schema files below SCHEMA_DIR, as names relative to it, in a stable order.
std::vector<std::string> schemaFiles()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SCHEMA_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            names.push_back(std::filesystem::relative(entry.path(), SCHEMA_DIR).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A "required" list of a schema and the place in a document where it applies.
struct RequiredList {
    json::json_pointer where;
    std::vector<std::string> members;
    const json* schema;
};

// Walks the keywords that lead from one document level to the next; conditional and
// alternative subschemas ("if", "oneOf", ...) and definitions are left out.
void collectRequired(const json& schema, const json::json_pointer& where, std::vector<RequiredList>& lists)
{
    if (!schema.is_object()) {
        return;
    }
    if (auto it = schema.find("required"); it != schema.end() && it->is_array() && !it->empty()) {
        lists.push_back({where, it->get<std::vector<std::string>>(), &schema});
    }
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
        for (const auto& [name, sub] : it->items()) {
            collectRequired(sub, where / name, lists);
        }
    }
    if (auto it = schema.find("items"); it != schema.end()) {
        collectRequired(*it, where / 0, lists);
    }
    if (auto it = schema.find("additionalProperties"); it != schema.end()) {
        collectRequired(*it, where / "any-member", lists);
    }
}

// A document that reaches `where` through objects and arrays and holds there an object
// with every member of `members` except `left`.
json documentWithout(const json::json_pointer& where, const std::vector<std::string>& members, const std::string& left)
{
    json level = json::object();
    for (const std::string& member : members) {
        if (member != left) {
            level[member] = nullptr;
        }
    }
    json document;
    document[where] = std::move(level);
    return document;
}

TEST(SchemaRequiredMembers, EveryListedMemberIsRequiredByTheValidator)
{
    const std::vector<std::string> files = schemaFiles();
    ASSERT_FALSE(files.empty());
    size_t checked = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::ifstream in(SCHEMA_DIR + file);
        const json schema = json::parse(in, nullptr, false);
        ASSERT_FALSE(schema.is_discarded());
        const auto validator = createJsonValidator(file, SCHEMA_DIR);
        ASSERT_NE(validator, nullptr);

        std::vector<RequiredList> lists;
        collectRequired(schema, json::json_pointer(), lists);
        for (const RequiredList& list : lists) {
            // A closed object must allow what it requires, or no document could pass.
            const json& schemaAt = *list.schema;
            const bool closed = schemaAt.value("additionalProperties", json(true)) == json(false);
            for (const std::string& member : list.members) {
                if (closed) {
                    EXPECT_TRUE(schemaAt.contains("properties") && schemaAt["properties"].contains(member))
                        << "'" << member << "' at '" << list.where.to_string() << "' is required but not allowed";
                }
                CollectingErrorHandler handler;
                EXPECT_FALSE(validator->validate(documentWithout(list.where, list.members, member), handler));
                EXPECT_TRUE(handler.reported(list.where.to_string(), "Missing required property '" + member + "'."))
                    << "'" << member << "' at '" << list.where.to_string() << "'; reported:\n" << handler.all();
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100u);
}

// Valid documents of schemas that configuration validation and the service protocol rely
// on, with the members (JSON pointers) that must each be present.
TEST(SchemaRequiredMembers, InterfaceDocumentsLackingAMemberAreRefused)
{
    struct Case {
        const char* schema;
        std::string valid;
        std::vector<const char*> required;
    };
    const Case cases[] = {
        {"can/interface/config-set.json", R"({"can_title":"Gateway","can_node":55,"bus_rate":50})",
            {"/can_title", "/can_node", "/bus_rate"}},
        {"functiondata/daemon/daemon-config.json", R"({"version_major":1,"version_minor":0,"configuration":{}})",
            {"/version_major", "/version_minor", "/configuration"}},
        {"functiondata/dat/file.json",
            R"({"oxvalde_dat_file":{"configuration":{},"device":164},"hash":")" + std::string(64, 'a') + R"("})",
            {"/oxvalde_dat_file", "/hash", "/oxvalde_dat_file/configuration", "/oxvalde_dat_file/device"}},
        {"functiondata/daemon/state.json", R"({"state":"running"})", {"/state"}},
        {"functiondata/daemon/config/reload.json", R"({"reload":true})", {"/reload"}},
        {"functiondata/daemon/config/validate-resp.json", R"({"config-loadable":false})", {"/config-loadable"}},
        {"functiondata/daemon/config/set-resp.json", R"({"status":"ok"})", {"/status"}},
        {"functiondata/dat/load/load-resp.json", R"({"status":"ok"})", {"/status"}},
        {"misc/file_path.json", R"({"file_path":"/tmp/a.dat"})", {"/file_path"}},
        {"misc/status.json", R"({"status":"ok"})", {"/status"}},
        {"io/io-value.json", R"({"unit":1,"value":21.5})", {"/unit", "/value"}},
        {"can/time.json", R"({"timestamp":1700000000,"microseconds":0,"dst":false})",
            {"/timestamp", "/microseconds", "/dst"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        const auto validator = createJsonValidator(c.schema, SCHEMA_DIR);
        ASSERT_NE(validator, nullptr);
        const json valid = json::parse(c.valid);
        ASSERT_TRUE(validator->validate(valid));
        for (const char* member : c.required) {
            const json::json_pointer pointer(member);
            json lacking = valid;
            lacking[pointer.parent_pointer()].erase(pointer.back());
            EXPECT_FALSE(validator->validate(lacking)) << "without " << member;
        }
    }
}

} // namespace
