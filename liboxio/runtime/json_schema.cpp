// The only translation unit that includes the validation engine (valijson): it is heavy
// to compile, and nothing of it shows in our headers.
#define VALIJSON_USE_EXCEPTIONS 1

// GCC 12 reports a false -Wrestrict inside std::string::replace as inlined into the
// engine's JSON pointer decoding in optimised builds (clang, for the fuzz programs, has no
// such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include "liboxio/runtime/json_schema.h"

#include "liboxio/runtime/json_schema_format.h"
#include "liboxio/runtime/log.h"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/constraint_builder.hpp>
#include <valijson/constraints/concrete_constraints.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

using nlohmann::json;

namespace {

// Used when OX_JSON_SCHEMA_PATH is unset. The trailing slash matters because file names are
// appended to it directly.
constexpr const char* DEFAULT_SCHEMA_PATH = "/usr/share/json-schema/";
// Top-level member of a compiled root schema that holds the files it refers to.
constexpr const char* REFERENCED_FILES_KEY = "x-oxio-referenced-files";

// Members whose values are data, not schemas: a "$ref" inside them is no reference.
bool isDataKeyword(const std::string& key)
{
    return key == "enum" || key == "const" || key == "default" || key == "examples";
}

// Members whose values map names to schemas.
bool isSchemaMapKeyword(const std::string& key)
{
    // Below these members every value is a schema keyed by a name, so rewrite descends into them
    // with schemaPosition false. Name-list values of "dependencies" are arrays of strings and
    // contain nothing to rewrite.
    return key == "properties" || key == "patternProperties" || key == "definitions" || key == "$defs" ||
        key == "dependencies";
}

// Turns every reference to another file into a reference inside the root schema: each
// referenced file is loaded once (relative to the file that refers to it) and copied
// below REFERENCED_FILES_KEY. The engine then needs no loader, and the same pointer in
// two files cannot be mistaken for one.
class SchemaReferenceInliner {
public:
    // The root's name is normalised the same way as reference targets. This lets rewriteReference
    // recognise a reference that leads back to the root file.
    SchemaReferenceInliner(std::string basePath, const std::string& rootName)
        : m_basePath(std::move(basePath)), m_rootName(normalName(rootName))
    {
    }

    void inlineReferences(json& root)
    {
        // The root is rewritten with an empty prefix, so its own local references keep their form.
        rewrite(root, m_rootName, "", true);
        // Rewriting a queued file can queue further files, and the loop ends once every file
        // reached has been rewritten. m_keys makes a file reached twice load only once, which also
        // ends reference cycles.
        while (!m_pending.empty()) {
            auto [fileName, key] = m_pending.front();
            m_pending.pop_front();
            // m_files is an object that nlohmann keeps in a std::map by default. This reference
            // therefore stays valid while the rewrite inserts further files into it.
            json& schema = m_files[key];
            // Local references inside file fN get the prefix "/x-oxio-referenced-files/fN" because
            // the file ends up at that place in the root. For example, "#/definitions/a" becomes
            // "#/x-oxio-referenced-files/fN/definitions/a".
            rewrite(schema, fileName, std::string("/") + REFERENCED_FILES_KEY + "/" + key, true);
        }
        if (!m_files.empty()) {
            // Only an object can carry the extra member that holds the referenced files.
            if (!root.is_object()) {
                throw std::invalid_argument("schema with references is no object");
            }
            root[REFERENCED_FILES_KEY] = std::move(m_files);
        }
    }

private:
    static std::string normalName(const std::string& name)
    {
        // Example: "./a/../b.json" and "/b.json" both become "b.json". One file reached through
        // different spellings thus gets a single key.
        std::string normal = std::filesystem::path(name).lexically_normal().generic_string();
        while (!normal.empty() && normal.front() == '/') {
            normal.erase(0, 1);
        }
        return normal;
    }

    // `schemaPosition`: `node` is a schema (not a map of names to schemas).
    void rewrite(json& node, const std::string& fileName, const std::string& localPrefix, bool schemaPosition)
    {
        if (node.is_object()) {
            if (schemaPosition) {
                // The engine would take an "$id" as a new base for the references below it.
                node.erase("$id");
            }
            for (auto it = node.begin(); it != node.end(); ++it) {
                // In a map of names every value is a schema. The names themselves are never read
                // as keywords, so a property called "$ref" or "enum" is descended into like any
                // other.
                if (!schemaPosition) {
                    rewrite(it.value(), fileName, localPrefix, true);
                } else if (it.key() == "$ref" && it.value().is_string()) {
                    it.value() = rewriteReference(it.value().get<std::string>(), fileName, localPrefix);
                } else if (!isDataKeyword(it.key())) {
                    rewrite(it.value(), fileName, localPrefix, !isSchemaMapKeyword(it.key()));
                }
            }
        } else if (node.is_array()) {
            // Array elements, as in allOf, anyOf or an items list, are taken as schemas.
            for (json& element : node) {
                rewrite(element, fileName, localPrefix, true);
            }
        }
    }

    std::string rewriteReference(const std::string& reference, const std::string& fileName,
        const std::string& localPrefix)
    {
        // The reference is split at the first '#'. The fragment keeps its leading '/', and a
        // missing '#' gives an empty fragment.
        const size_t hash = reference.find('#');
        const std::string filePart = reference.substr(0, hash);
        const std::string fragment = hash == std::string::npos ? "" : reference.substr(hash + 1);
        // A purely local reference only gets the prefix. In the root, with an empty prefix,
        // "#/definitions/x" stays the same; in file f0 it becomes
        // "#/x-oxio-referenced-files/f0/definitions/x".
        if (filePart.empty()) {
            return "#" + localPrefix + fragment;
        }
        if (filePart.find("://") != std::string::npos) {
            // Only file names are accepted. A reference with a scheme throws here, which aborts
            // the whole createJsonValidator call.
            throw std::invalid_argument("unsupported schema reference " + reference);
        }
        std::string target;
        if (filePart.front() == '/') {
            // A leading '/' is removed by normalName, so such a name is relative to the schema
            // path and not to the filesystem root.
            target = normalName(filePart);
        } else {
            // Example: "b.json" referred to from "sub/a.json" becomes "sub/b.json".
            target = normalName((std::filesystem::path(fileName).parent_path() / filePart).generic_string());
        }
        if (target == m_rootName) {
            // A reference back to the root file points into the root itself, so that file is never
            // copied.
            return "#" + fragment;
        }
        auto known = m_keys.find(target);
        if (known == m_keys.end()) {
            // Keys are f0, f1, and so on in order of discovery. The size of m_keys before the
            // insertion gives the next number.
            const std::string key = "f" + std::to_string(m_keys.size());
            json schema;
            // Throws when the file cannot be opened or is no JSON, which aborts compiling the
            // whole schema.
            refFilesystemLoader(target, schema, m_basePath);
            m_files[key] = std::move(schema);
            known = m_keys.emplace(target, key).first;
            // The new file is rewritten later by inlineReferences. The reference returned below is
            // already correct because the file's key is fixed now.
            m_pending.emplace_back(target, key);
        }
        return std::string("#/") + REFERENCED_FILES_KEY + "/" + known->second + fragment;
    }

    std::string m_basePath;
    std::string m_rootName;
    // Also stops a file from being loaded twice.
    std::map<std::string, std::string> m_keys; // file name -> key below REFERENCED_FILES_KEY
    // Moved into the root at the end, under REFERENCED_FILES_KEY.
    json m_files = json::object();
    // File name and key of each file that is loaded but not yet rewritten, in order of discovery.
    std::deque<std::pair<std::string, std::string>> m_pending;
};

// Checks a string format the engine does not know.
class FormatCheckConstraint : public valijson::constraints::PolyConstraint {
public:
    FormatCheckConstraint(std::string format, JsonSchemaFormatCheck check)
        : m_format(std::move(format)), m_check(std::move(check))
    {
    }

    bool validate(const valijson::adapters::Adapter& target, const std::vector<std::string>& context,
        valijson::ValidationResults* results) const override
    {
        // A format without a check accepts every value. Values that are not strings always pass
        // this constraint.
        if (!m_check || !target.isString()) {
            return true;
        }
        if (m_check(target.getString())) {
            return true;
        }
        if (results != nullptr) {
            results->pushError(context, "String should be a valid " + m_format);
        }
        return false;
    }

private:
    // The engine copies constraints through these two methods, so the check function travels with
    // each copy.
    Constraint* cloneInto(void* memory) const override { return new (memory) FormatCheckConstraint(*this); }
    size_t sizeOf() const override { return sizeof(FormatCheckConstraint); }

    std::string m_format;
    JsonSchemaFormatCheck m_check;
};

class FormatConstraintBuilder : public valijson::ConstraintBuilder {
public:
    // The checks are copied once, when the builder is created. setJsonSchemaFormatCheck calls made
    // afterwards do not reach validators built with it.
    FormatConstraintBuilder() : m_checks(oxio::internal::jsonSchemaFormatChecks()) {}

    valijson::constraints::Constraint* make(const valijson::adapters::Adapter& node) const override
    {
        std::string format;
        if (node.isString()) {
            format = node.getString();
        }
        auto it = m_checks.find(format);
        // A "format" value that is not a string gives an empty name. That name has no check, so
        // the resulting constraint accepts everything.
        return new FormatCheckConstraint(format, it != m_checks.end() ? it->second : JsonSchemaFormatCheck());
    }

private:
    std::map<std::string, JsonSchemaFormatCheck> m_checks;
};

// Errors that only say that something below failed; the failure itself is reported too.
bool isSummaryError(const std::string& description)
{
    // Each entry is compared as a prefix of an error description the engine produces.
    static const char* const prefixes[] = {
        "Failed to validate against schema associated with property name",
        "Failed to validate against schema associated with pattern",
        "Failed to validate item #",
        "Failed to validate against additional properties schema",
        "Failed to validate against child schema #",
        "Failed to validate against dependent schema",
        "Failed to validate against a conditional schema",
    };
    for (const char* prefix : prefixes) {
        // rfind at position 0 can only match at the start, so this is a prefix test.
        if (description.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Follows an error context ({"<root>", "[name]", "[0]", ...}) through the document.
const json& locate(const json& document, const std::vector<std::string>& context, json::json_pointer& where)
{
    // Returns the deepest value the context reaches, and `where` points there. Example: {"<root>",
    // "[list]", "[2]"} on {"list":[1,2,3]} yields 3 and "/list/2".
    const json* node = &document;
    // context[0] is the root marker and is skipped.
    for (size_t i = 1; i < context.size(); ++i) {
        const std::string& element = context[i];
        // The walk stops at the first element that is not a bracketed token. The value reached so
        // far is then returned.
        if (element.size() < 2 || element.front() != '[' || element.back() != ']') {
            break;
        }
        const std::string token = element.substr(1, element.size() - 2);
        if (node->is_object()) {
            auto it = node->find(token);
            if (it == node->end()) {
                break;
            }
            node = &*it;
        } else if (node->is_array()) {
            char* end = nullptr;
            unsigned long index = std::strtoul(token.c_str(), &end, 10);
            // An empty, non-numeric or out-of-range index ends the walk. On a 3-element array,
            // both "[x]" and "[5]" stop at the array.
            if (token.empty() || *end != '\0' || index >= node->size()) {
                break;
            }
            node = &(*node)[index];
        } else {
            break;
        }
        where /= token;
    }
    return *node;
}

class CompiledJsonValidator : public JsonValidator {
public:
    bool validate(const json& document) const override
    {
        // With VALIJSON_USE_EXCEPTIONS set, engine failures arrive as exceptions; they count as an
        // invalid document.
        try {
            return m_validator.validate(m_schema, valijson::adapters::NlohmannJsonAdapter(document), nullptr);
        } catch (const std::exception&) {
            return false;
        }
    }

    bool validate(const json& document, JsonSchemaErrorHandler& handler) const override
    {
        valijson::ValidationResults results;
        bool valid = false;
        try {
            valid = m_validator.validate(m_schema, valijson::adapters::NlohmannJsonAdapter(document), &results);
        } catch (const std::exception& e) {
            // An engine exception is reported once, against the whole document.
            handler.error(json::json_pointer(), document, e.what());
            return false;
        }
        if (valid) {
            return true;
        }
        bool reported = false;
        const valijson::ValidationResults::Error* last = nullptr;
        for (const auto& error : results) {
            last = &error;
            // Summary errors are skipped because the errors they summarise are also in the list.
            if (isSummaryError(error.description)) {
                continue;
            }
            json::json_pointer where;
            const json& instance = locate(document, error.context, where);
            handler.error(where, instance, error.description);
            reported = true;
        }
        // If every error was a summary, the last one is reported so the handler hears at least
        // once. With no errors at all, "invalid document" is reported against the whole document.
        if (!reported) {
            json::json_pointer where;
            const json& instance = last != nullptr ? locate(document, last->context, where) : document;
            handler.error(where, instance, last != nullptr ? last->description : "invalid document");
        }
        return false;
    }

    // Filled by the schema parser in createJsonValidator.
    valijson::Schema& schema() { return m_schema; }

private:
    valijson::Schema m_schema;
    // Keeps the compiled regular expressions of "pattern" between validations.
    mutable valijson::Validator m_validator;
};

} // namespace

std::string pathToJsonSchema()
{
    const char* path = std::getenv("OX_JSON_SCHEMA_PATH");
    return path != nullptr ? std::string(path) : std::string(DEFAULT_SCHEMA_PATH);
}

std::string getJsonSchema(std::string name, const std::string& basePath)
{
    std::ifstream file(basePath + name, std::ios::binary);
    if (!file) {
        return std::string();
    }
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void refFilesystemLoader(const std::string& uri, json& schema, const std::string& basePath)
{
    // The fragment is cut off before the name is appended, so "b.json#/x" opens basePath +
    // "b.json".
    const std::string location = uri.substr(0, uri.find('#'));
    const std::string fileName = basePath + location;
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        throw std::invalid_argument("could not open " + location + " tried with " + fileName);
    }
    schema = json::parse(file);
}

std::unique_ptr<JsonValidator> createJsonValidator(std::string name, const std::string& basePath)
{
    try {
        // An unreadable root file yields empty text, and parsing empty text throws. Such a root
        // ends in the catch below like any other failure.
        json root = json::parse(getJsonSchema(name, basePath));
        SchemaReferenceInliner(basePath, name).inlineReferences(root);
        auto validator = std::make_unique<CompiledJsonValidator>();
        // The schema is compiled with draft 7 rules, and the custom builder takes over every
        // "format" keyword.
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        parser.addConstraintBuilder("format", new FormatConstraintBuilder());
        parser.populateSchema(valijson::adapters::NlohmannJsonAdapter(root), validator->schema());
        return validator;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n"
                  << "failed to create validator for \"" << basePath << name << "\"" << std::endl;
        return nullptr;
    }
}

bool validateJsonWithSchema(const std::string& schemaName, const nlohmann::json& document,
    JsonSchemaErrorHandler* handler)
{
    // Keyed by the full file name: the schema path may change between calls.
    thread_local std::unordered_map<std::string, std::unique_ptr<JsonValidator>> validators;
    const std::string basePath = pathToJsonSchema();
    // operator[] adds an empty entry on first use. A failed creation leaves it empty, so the next
    // call tries again.
    std::unique_ptr<JsonValidator>& validator = validators[basePath + schemaName];
    if (!validator) {
        validator = createJsonValidator(schemaName, basePath);
        if (!validator) {
            return false;
        }
    }
    // Without a handler the shorter validation runs, which does not collect errors.
    return handler != nullptr ? validator->validate(document, *handler) : validator->validate(document);
}

std::pair<int, int> getJsonSchemaMinMaxFromInteger(const std::string& schemaName, const std::string& pointer)
{
    try {
        // References are not inlined here, so `pointer` must lead to the integer's schema within
        // this one file. With exceptions turned off, bad JSON parses to a discarded value, and the
        // lookups below throw on it.
        const json schema = json::parse(getJsonSchema(schemaName, pathToJsonSchema()), nullptr, false);
        // Example: "/properties/port" and "/properties/port/" both lead to
        // "/properties/port/minimum".
        const std::string prefix = !pointer.empty() && pointer.back() == '/' ? pointer : pointer + "/";
        const int minimum = schema.at(json::json_pointer(prefix + "minimum")).get<int>();
        const int maximum = schema.at(json::json_pointer(prefix + "maximum")).get<int>();
        return {minimum, maximum};
    } catch (const std::exception&) {
        // Every failure returns (0, 0): a missing file, bad JSON, a missing member or a value that
        // is no number.
        oxio::Log::printOxSystemLog(3, "regwired_config: error failed to obtain min/max for %s\n", pointer.c_str());
        return {0, 0};
    }
}
