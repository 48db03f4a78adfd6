/*
 * Writes and reads the time service's {"time_valid": bool} document. Raw text is parsed to JSON
 * and passed to the document overload, which validates it against the systime schema before
 * reading the flag.
 */
#include "liboxio/marshal/marshaller_time.h"

#include "liboxio/marshal/json_access.h"
#include "liboxio/runtime/json_schema.h"

using nlohmann::json;

namespace {
constexpr const char* KEY_TIME_VALID = "time_valid";
}

bool MarshallerTime::serializeSystimeValid(bool valid, std::string& out)
{
    return oxio::internal::dumpCompact(json{{KEY_TIME_VALID, valid}}, out);
}

bool MarshallerTime::parseSystimeValid(const char* data, unsigned int length, bool& valid)
{
    return parseSystimeValid(oxio::internal::parseText(data, length), valid);
}

bool MarshallerTime::parseSystimeValid(const json& document, bool& valid)
{
    // Short-circuits, so when validation fails readBool is never called and valid keeps the
    // caller's value.
    return validateSystimeValid(document) && oxio::internal::readBool(document, KEY_TIME_VALID, valid);
}

bool MarshallerTime::validateSystimeValid(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_SYSTIME_VALID, document);
}
