#pragma once

#include "liboxio/runtime/json_schema_error_handler.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

// JSON schema files live below one directory, the schema path; schemas refer to each other
// with "$ref" relative to the referring file.

// The directory of the schema files, ending with "/": $OX_JSON_SCHEMA_PATH (read on every
// call, taken unchanged), otherwise "/usr/share/json-schema/".
std::string pathToJsonSchema();

// The content of basePath + name; empty when it cannot be opened.
std::string getJsonSchema(std::string name, const std::string& basePath);

// Loads the schema file that `uri` (a reference as written in a schema, "#..." fragment
// ignored) names below basePath. Throws std::invalid_argument when the file cannot be
// opened and nlohmann::json::parse_error when it is no JSON.
void refFilesystemLoader(const std::string& uri, nlohmann::json& schema, const std::string& basePath);

// A compiled schema. Cheap to call and reusable; not for concurrent use from several
// threads (keep one per thread).
class JsonValidator {
public:
    virtual ~JsonValidator() = default;

    // true when `document` is valid; stops at the first violation.
    virtual bool validate(const nlohmann::json& document) const = 0;
    // true when `document` is valid; every violation is reported to `handler`.
    virtual bool validate(const nlohmann::json& document, JsonSchemaErrorHandler& handler) const = 0;
};

// Compiles basePath + name with every schema it refers to. On failure writes the reason
// and "failed to create validator for \"<basePath><name>\"" to standard error and returns
// null.
std::unique_ptr<JsonValidator> createJsonValidator(std::string name, const std::string& basePath);

// Validates `document` against the schema `schemaName` below pathToJsonSchema() with a
// validator kept per thread and schema file, created on first use (and tried again on the
// next call when creation failed: the document is then invalid). With a handler every
// violation is reported to it.
bool validateJsonWithSchema(const std::string& schemaName, const nlohmann::json& document,
    JsonSchemaErrorHandler* handler = nullptr);

// The "minimum" and "maximum" of the integer at JSON pointer `pointer` inside the schema
// `schemaName` below pathToJsonSchema(); (0, 0) with a logged error when they are missing.
std::pair<int, int> getJsonSchemaMinMaxFromInteger(const std::string& schemaName, const std::string& pointer);

// A check of the string format `format` ("format" keyword). The engine itself checks only
// "date", "time" and "date-time"; "ipv4", "ipv6", "hostname" and "uri" are checked here.
// Adds or replaces a check for validators created afterwards.
using JsonSchemaFormatCheck = std::function<bool(const std::string& value)>;
void setJsonSchemaFormatCheck(const std::string& format, JsonSchemaFormatCheck check);
