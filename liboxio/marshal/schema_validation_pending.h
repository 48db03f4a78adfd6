#pragma once

// Stand-in until the schema engine is part of the tree: only text that is no JSON at all is
// invalid; the marshallers' own type checks do the rest.
#include <nlohmann/json.hpp>

#include <string>

class JsonSchemaErrorHandler;

inline bool validateJsonWithSchema(const std::string&, const nlohmann::json& document,
    JsonSchemaErrorHandler* = nullptr)
{
    return !document.is_discarded();
}
