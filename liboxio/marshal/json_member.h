#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// Typed, non-throwing access to the members of received documents. Marshallers read only
// documents their schema accepted, but read them as if it had not: a lax schema file must
// not turn into an exception or a wrapped-around number.
namespace oxio::internal {

// Texts of an enumeration whose values run from 0 to N-1, indexed by value.
template <class Enum, std::size_t N>
const char* enumToText(const std::array<const char*, N>& texts, Enum value)
{
    const auto index = static_cast<std::size_t>(value);
    return index < N ? texts[index] : nullptr;
}

// The value whose text equals `text` exactly; none for any other text.
template <class Enum, std::size_t N>
std::optional<Enum> enumFromText(const std::array<const char*, N>& texts, std::string_view text)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text == texts[i]) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

// The same for a JSON member: none when `member` is no string or carries an unknown text.
template <class Enum, std::size_t N>
std::optional<Enum> enumFromJson(const std::array<const char*, N>& texts, const nlohmann::json& member)
{
    const auto* text = member.get_ptr<const nlohmann::json::string_t*>();
    if (text == nullptr) {
        return std::nullopt;
    }
    return enumFromText<Enum>(texts, std::string_view(*text));
}

// Member `key` of `document` when it exists; null when the document is no object or lacks it.
inline const nlohmann::json* jsonMember(const nlohmann::json& document, const char* key)
{
    if (!document.is_object()) {
        return nullptr;
    }
    const auto it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

// The unsigned 32-bit value of an integer member; none for other types and ranges.
inline std::optional<uint32_t> jsonUint32(const nlohmann::json* member)
{
    if (member == nullptr || !member->is_number_integer()) {
        return std::nullopt;
    }
    if (member->is_number_unsigned()) {
        const auto value = member->get<uint64_t>();
        if (value <= std::numeric_limits<uint32_t>::max()) {
            return static_cast<uint32_t>(value);
        }
        return std::nullopt;
    }
    const auto value = member->get<int64_t>();
    if (value >= 0 && value <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        return static_cast<uint32_t>(value);
    }
    return std::nullopt;
}

inline std::optional<int32_t> jsonInt32(const nlohmann::json* member)
{
    if (member == nullptr || !member->is_number_integer()) {
        return std::nullopt;
    }
    if (member->is_number_unsigned()) {
        const auto value = member->get<uint64_t>();
        if (value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return static_cast<int32_t>(value);
        }
        return std::nullopt;
    }
    const auto value = member->get<int64_t>();
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
        return static_cast<int32_t>(value);
    }
    return std::nullopt;
}

inline std::optional<bool> jsonBool(const nlohmann::json* member)
{
    if (member == nullptr || !member->is_boolean()) {
        return std::nullopt;
    }
    return member->get<bool>();
}

inline std::optional<uint64_t> jsonUint64(const nlohmann::json* member)
{
    if (member == nullptr || !member->is_number_integer()) {
        return std::nullopt;
    }
    if (member->is_number_unsigned()) {
        return member->get<uint64_t>();
    }
    const auto value = member->get<int64_t>();
    if (value < 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(value);
}

inline std::optional<int64_t> jsonInt64(const nlohmann::json* member)
{
    if (member == nullptr || !member->is_number_integer()) {
        return std::nullopt;
    }
    if (member->is_number_unsigned()) {
        const auto value = member->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(value);
    }
    return member->get<int64_t>();
}

// The string of a member; null for other types.
inline const std::string* jsonString(const nlohmann::json* member)
{
    return member == nullptr ? nullptr : member->get_ptr<const nlohmann::json::string_t*>();
}

} // namespace oxio::internal
