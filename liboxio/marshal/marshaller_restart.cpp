/*
 * Builds and reads the reboot request, a single source string under one key, and checks the
 * document against the restart schema before reading it.
 */
#include "liboxio/marshal/marshaller_restart.h"

#include "liboxio/marshal/json_access.h"
#include "liboxio/runtime/json_schema.h"

using nlohmann::json;

namespace {
constexpr const char* KEY_SOURCE = "source";
}

std::string MarshallerRestart::serailize(const std::string& source)
{
    std::string out;
    // The returned text is whatever dumpCompact left in out, which starts empty, so a document it
    // cannot write yields an empty string.
    oxio::internal::dumpCompact(json{{KEY_SOURCE, source}}, out);
    return out;
}

bool MarshallerRestart::parse(const char* data, unsigned int length, std::string& source)
{
    return parse(oxio::internal::parseText(data, length), source);
}

bool MarshallerRestart::parse(const json& document, std::string& source)
{
    if (!validate(document)) {
        return false;
    }
    return oxio::internal::readString(document, KEY_SOURCE, source);
}

bool MarshallerRestart::validate(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_RESTART_REQUEST, document);
}
