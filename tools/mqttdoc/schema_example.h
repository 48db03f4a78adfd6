#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace oxmqttdoc {

// A small document that the schema file `name` (below `schemaDir`, which ends with "/")
// accepts: the schema's own "examples", "const", "enum" or "default" where it gives one,
// otherwise the required members with the least value their type and bounds allow.
// "$ref"s are followed into the referenced files. Throws std::runtime_error when a file
// cannot be read or parsed.
nlohmann::json schemaExample(const std::string& name, const std::string& schemaDir);

// The schema file's "title" and "description", joined; empty when it has neither.
std::string schemaSummary(const std::string& name, const std::string& schemaDir);

} // namespace oxmqttdoc
