#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

// Exception-free access to JSON documents for the marshallers. The readers check presence,
// type and range, so a document that slipped past its schema fails cleanly instead of
// throwing or wrapping around.
namespace oxio::internal {

// Text to JSON without exceptions: malformed text (and an empty or null buffer) gives a
// discarded value, which no schema accepts.
nlohmann::json parseText(const char* data, std::size_t length);
nlohmann::json parseText(const std::string& text);

// Dump without exceptions (strings that are not UTF-8 make it fail). `indent` < 0: compact.
bool dumpCompact(const nlohmann::json& document, std::string& out);
bool dumpIndented(const nlohmann::json& document, int indent, std::string& out);

template <typename T>
bool readInteger(const nlohmann::json& value, T& out)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(number);
        return true;
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (number < 0 || static_cast<uint64_t>(number) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
                return false;
            }
        } else {
            if (number < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                number > static_cast<int64_t>(std::numeric_limits<T>::max())) {
                return false;
            }
        }
        out = static_cast<T>(number);
        return true;
    }
    return false;
}

// Member `key` of an object.
template <typename T>
bool readInteger(const nlohmann::json& object, const char* key, T& out)
{
    if (!object.is_object()) {
        return false;
    }
    const auto it = object.find(key);
    return it != object.end() && readInteger(*it, out);
}

template <typename T>
bool readUnsigned(const nlohmann::json& object, const char* key, T& out)
{
    static_assert(std::is_unsigned_v<T>);
    return readInteger(object, key, out);
}

template <typename E>
bool readEnum(const nlohmann::json& object, const char* key, E& out)
{
    std::underlying_type_t<E> raw{};
    if (!readInteger(object, key, raw)) {
        return false;
    }
    out = static_cast<E>(raw);
    return true;
}

bool readBool(const nlohmann::json& object, const char* key, bool& out);
bool readString(const nlohmann::json& object, const char* key, std::string& out);

} // namespace oxio::internal
