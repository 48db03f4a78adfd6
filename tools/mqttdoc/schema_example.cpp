/*
 * Builds example payloads and one-line summaries from JSON Schema files for the API reference.
 * SchemaFiles caches parsed files by normalized path for one call of schemaExample or
 * schemaSummary, so a file reached by several "$ref"s is parsed once. ExampleBuilder walks a
 * schema recursively: it takes literal values the schema carries, follows references and choices,
 * and otherwise makes up a value from the type, merging "allOf" parts into it. Unreadable or
 * unparsable files and unresolved pointers become std::runtime_error, which the caller reports.
 */
#include "tools/mqttdoc/schema_example.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace oxmqttdoc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Schema files by path, each parsed once per document.
class SchemaFiles {
public:
    const json& load(const fs::path& path)
    {
        // Normalizing lets "sub/../common.json" and "common.json" below the same directory share
        // one cache entry.
        const std::string key = path.lexically_normal().string();
        auto found = m_files.find(key);
        if (found == m_files.end()) {
            std::ifstream in(key);
            if (!in) {
                throw std::runtime_error("cannot read schema file " + key);
            }
            // Parsing without exceptions returns a discarded value on bad input, so the failure
            // can be reported below with the file's name.
            json parsed = json::parse(in, nullptr, false);
            if (parsed.is_discarded()) {
                throw std::runtime_error("schema file is no JSON: " + key);
            }
            // References into a std::map stay valid when later entries are inserted, so the
            // returned reference outlives further loads during the same build.
            found = m_files.emplace(key, std::move(parsed)).first;
        }
        return found->second;
    }

private:
    std::map<std::string, json> m_files;
};

class ExampleBuilder {
public:
    explicit ExampleBuilder(SchemaFiles& files) : m_files(files) {}

    // Order of precedence: "examples", "const", "enum", "default", "$ref", then the first "oneOf"
    // or "anyOf" alternative, and last a type-derived value merged with the "allOf" parts. Each
    // nested step adds one to depth, and beyond 32 the result is null.
    json build(const json& schema, const fs::path& file, int depth = 0)
    {
        // Recursive schemas would never end; none of ours nests this deep.
        if (depth > 32 || !schema.is_object()) {
            return nullptr;
        }
        // The first example is taken as it stands and is not checked against the rest of the
        // schema.
        if (auto it = schema.find("examples"); it != schema.end() && it->is_array() && !it->empty()) {
            return it->front();
        }
        if (auto it = schema.find("const"); it != schema.end()) {
            return *it;
        }
        if (auto it = schema.find("enum"); it != schema.end() && it->is_array() && !it->empty()) {
            return it->front();
        }
        if (auto it = schema.find("default"); it != schema.end()) {
            return *it;
        }
        if (auto it = schema.find("$ref"); it != schema.end() && it->is_string()) {
            return followRef(it->get<std::string>(), file, depth);
        }
        for (const char* choice : {"oneOf", "anyOf"}) {
            if (auto it = schema.find(choice); it != schema.end() && it->is_array() && !it->empty()) {
                return build(it->front(), file, depth + 1);
            }
        }
        json result = byType(schema, file, depth);
        // Object pieces are merged key by key, with later parts overwriting earlier ones. A
        // non-object piece only fills a null result: a type-less schema with allOf
        // [{"type":"string"}] gives byType null, then "x".
        if (auto it = schema.find("allOf"); it != schema.end() && it->is_array()) {
            for (const auto& part : *it) {
                json piece = build(part, file, depth + 1);
                if (result.is_object() && piece.is_object()) {
                    result.update(piece);
                } else if (result.is_null()) {
                    result = std::move(piece);
                }
            }
        }
        return result;
    }

private:
    json followRef(const std::string& ref, const fs::path& file, int depth)
    {
        // "common.json#/definitions/id" splits into file "common.json" and pointer
        // "/definitions/id". "#/x" stays in the current file, and a reference without '#' takes
        // the whole target document.
        const auto hash = ref.find('#');
        const std::string target = ref.substr(0, hash);
        const std::string pointer = hash == std::string::npos ? "" : ref.substr(hash + 1);
        // A relative target is resolved against the directory of the referring file, not the
        // schema directory.
        const fs::path targetFile = target.empty() ? file : (file.parent_path() / target).lexically_normal();
        const json& document = m_files.load(targetFile);
        if (pointer.empty()) {
            return build(document, targetFile, depth + 1);
        }
        const json::json_pointer at(pointer);
        if (!document.contains(at)) {
            throw std::runtime_error("unresolved reference " + ref + " in " + file.string());
        }
        return build(document.at(at), targetFile, depth + 1);
    }

    // An untyped schema with "properties" or "required" counts as an object. For a type list such
    // as ["null","integer"], the first non-null entry wins, here "integer".
    static std::string typeOf(const json& schema)
    {
        auto it = schema.find("type");
        if (it == schema.end()) {
            return schema.contains("properties") || schema.contains("required") ? "object" : "";
        }
        if (it->is_string()) {
            return it->get<std::string>();
        }
        if (it->is_array()) {
            for (const auto& t : *it) {
                if (t.is_string() && t != "null") {
                    return t.get<std::string>();
                }
            }
        }
        return "";
    }

    // The smallest value the bounds allow, 0 when they allow it.
    static json number(const json& schema, bool integer)
    {
        // Examples: minimum 5 gives 5, maximum -3 gives -3, and minimum -10 with maximum 10 gives
        // 0, since 0 lies inside.
        double value = 0;
        if (auto it = schema.find("minimum"); it != schema.end() && it->is_number() && it->get<double>() > 0) {
            value = it->get<double>();
        } else if (auto max = schema.find("maximum"); max != schema.end() && max->is_number() && max->get<double>() < 0) {
            value = max->get<double>();
        }
        if (integer) {
            return static_cast<long long>(value);
        }
        return value;
    }

    json byType(const json& schema, const fs::path& file, int depth)
    {
        const std::string type = typeOf(schema);
        if (type == "object") {
            // Every member, optional ones too: the reader sees the whole document at once.
            json object = json::object();
            // The members come out in the json object's key order, which is sorted, not the
            // schema's order.
            const json properties = schema.value("properties", json::object());
            for (const auto& [name, property] : properties.items()) {
                object[name] = build(property, file, depth + 1);
            }
            return object;
        }
        if (type == "array") {
            json array = json::array();
            // Only the single-schema form of "items" yields an element. The list form, or no
            // "items" at all, gives an empty array.
            if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
                array.push_back(build(*items, file, depth + 1));
            }
            return array;
        }
        if (type == "string") {
            static const std::map<std::string, std::string> formats = {{"uri", "https://example.com/"},
                {"hostname", "gateway"}, {"ipv4", "192.0.2.1"}, {"ipv6", "2001:db8::1"},
                {"date-time", "2026-01-01T00:00:00Z"}, {"date", "2026-01-01"}, {"time", "00:00:00Z"}};
            if (auto format = formats.find(schema.value("format", "")); format != formats.end()) {
                return format->second;
            }
            // minLength 3 gives "xxx". A missing or zero minLength gives "x", so the example is
            // never an empty string.
            const auto length = schema.value("minLength", 1u);
            return std::string(length > 0 ? length : 1, 'x');
        }
        if (type == "integer") {
            return number(schema, true);
        }
        if (type == "number") {
            return number(schema, false);
        }
        if (type == "boolean") {
            return true;
        }
        if (type == "null") {
            return nullptr;
        }
        // No type at all: left to "allOf", otherwise any value is accepted.
        return schema.contains("allOf") ? json() : json(0);
    }

    SchemaFiles& m_files;
};

} // namespace

nlohmann::json schemaExample(const std::string& name, const std::string& schemaDir)
{
    // Each call starts a fresh cache, so files are parsed again for every topic that names them.
    SchemaFiles files;
    const fs::path file = fs::path(schemaDir) / name;
    // The unnormalized path is passed on because only its parent directory matters for resolving
    // relative references.
    return ExampleBuilder(files).build(files.load(file), file);
}

std::string schemaSummary(const std::string& name, const std::string& schemaDir)
{
    SchemaFiles files;
    const json& schema = files.load(fs::path(schemaDir) / name);
    std::string title = schema.value("title", "");
    const std::string description = schema.value("description", "");
    // Title "Reading" and description "One value." give "Reading. One value."; if only one is
    // present, it is returned alone.
    if (!title.empty() && !description.empty()) {
        title += ". ";
    }
    return title + description;
}

} // namespace oxmqttdoc
