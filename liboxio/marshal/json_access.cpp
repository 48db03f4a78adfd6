/*
 * Implements the non-template readers and the parse and dump wrappers declared alongside the
 * templates. Each function reports failure through its result, a discarded value or false, and
 * never by an exception. The readers assign their output only after presence and type checks pass,
 * so a failed read leaves it untouched.
 */
#include "liboxio/marshal/json_access.h"

namespace oxio::internal {

nlohmann::json parseText(const char* data, std::size_t length)
{
    if (data == nullptr || length == 0) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // With exceptions turned off the library returns a discarded value for malformed text or
    // trailing garbage; the null callback keeps every parsed value.
    return nlohmann::json::parse(data, data + length, nullptr, false);
}

nlohmann::json parseText(const std::string& text)
{
    return parseText(text.data(), text.size());
}

bool dumpIndented(const nlohmann::json& document, int indent, std::string& out)
{
    try {
        out = document.dump(indent);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

bool dumpCompact(const nlohmann::json& document, std::string& out)
{
    // An indent of -1 selects the library's compact form, with no newlines or blanks.
    return dumpIndented(document, -1, out);
}

bool readBool(const nlohmann::json& object, const char* key, bool& out)
{
    if (!object.is_object()) {
        return false;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) {
        return false;
    }
    out = it->get<bool>();
    return true;
}

bool readString(const nlohmann::json& object, const char* key, std::string& out)
{
    if (!object.is_object()) {
        return false;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

} // namespace oxio::internal
