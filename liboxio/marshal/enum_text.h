#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string_view>

// Enumerations whose values run from 0 to N-1 travel as texts; these map them both ways.
namespace oxio::internal {

// The text of `value`; null for a value outside the table.
template <class Enum, std::size_t N>
const char* enumToText(const std::array<const char*, N>& texts, Enum value)
{
    const auto index = static_cast<std::size_t>(value);
    return index < N ? texts[index] : nullptr;
}

// The value whose text is exactly `text`; false (output untouched) for any other text.
template <class Enum, std::size_t N>
bool textToEnum(const std::array<const char*, N>& texts, std::string_view text, Enum& out)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text == texts[i]) {
            out = static_cast<Enum>(i);
            return true;
        }
    }
    return false;
}

// Member `key` of `object` when it is one of the texts exactly; false (output untouched)
// for a missing member, another type or any other text.
template <class Enum, std::size_t N>
bool readEnumText(const nlohmann::json& object, const char* key, const std::array<const char*, N>& texts, Enum& out)
{
    if (!object.is_object()) {
        return false;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return false;
    }
    return textToEnum(texts, it->get_ref<const nlohmann::json::string_t&>(), out);
}

} // namespace oxio::internal
