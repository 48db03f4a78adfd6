#pragma once

#include "liboxio/runtime/json_schema.h"

#include <map>
#include <string>

namespace oxio::internal {

// The format checks in force, for a validator being created.
std::map<std::string, JsonSchemaFormatCheck> jsonSchemaFormatChecks();

bool isIpv4Format(const std::string& value);
bool isIpv6Format(const std::string& value);
// RFC 1123 host name: dot-separated labels of letters, digits and inner hyphens.
bool isHostnameFormat(const std::string& value);
// RFC 3986 URI: a scheme, ":" and only URI characters with well-formed %-escapes.
bool isUriFormat(const std::string& value);

} // namespace oxio::internal
