#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace oxio::internal {

// Parses a received payload without exceptions. Text that is not JSON, trailing garbage
// and a null pointer all give a discarded value, which no schema accepts.
inline nlohmann::json parseJsonText(const char* data, unsigned length)
{
    if (data == nullptr) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(data, data + length, nullptr, false);
}

// Writes `document` compactly (no blanks, object keys in ascending byte order). False, with
// `out` untouched, when a string in it is not valid UTF-8: such a text could not be read
// back by any peer.
inline bool dumpCompact(const nlohmann::json& document, std::string& out)
{
    try {
        out = document.dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace oxio::internal
