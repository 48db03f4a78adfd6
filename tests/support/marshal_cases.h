#pragma once

// Helpers for table-driven marshaller tests: every document type is checked the same way,
// so a table row only names the value, its expected text and the functions under test.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace oxtest {

// One named check of a table; returns the outcome with the reason of a failure.
struct MarshalCase {
    std::string name;
    std::function<testing::AssertionResult()> check;
};

// The serialiser writes exactly `expected`, and both parser forms read `expected` back into
// a value equal to `value` (starting from `fresh`).
template <class T, class Serialize, class ParseText, class ParseJson>
testing::AssertionResult roundTrips(const T& value, const std::string& expected, Serialize serialize,
    ParseText parseText, ParseJson parseJson, const T& fresh = T{})
{
    std::string out;
    if (!serialize(value, out)) {
        return testing::AssertionFailure() << "serialiser failed";
    }
    if (out != expected) {
        return testing::AssertionFailure() << "wrote " << out << " instead of " << expected;
    }
    T fromText = fresh;
    if (!parseText(expected.data(), static_cast<unsigned>(expected.size()), fromText)) {
        return testing::AssertionFailure() << "text parser rejected " << expected;
    }
    if (!(fromText == value)) {
        return testing::AssertionFailure() << "text parser read a different value from " << expected;
    }
    T fromJson = fresh;
    if (!parseJson(nlohmann::json::parse(expected), fromJson)) {
        return testing::AssertionFailure() << "JSON parser rejected " << expected;
    }
    if (!(fromJson == value)) {
        return testing::AssertionFailure() << "JSON parser read a different value from " << expected;
    }
    return testing::AssertionSuccess();
}

// Both parser forms reject `text` and leave an output that holds `sentinel` as it was. The
// JSON form is tried only when the text is JSON.
template <class T, class ParseText, class ParseJson>
testing::AssertionResult rejects(const std::string& text, const T& sentinel, ParseText parseText, ParseJson parseJson)
{
    T out = sentinel;
    if (parseText(text.data(), static_cast<unsigned>(text.size()), out)) {
        return testing::AssertionFailure() << "text parser accepted " << text;
    }
    if (!(out == sentinel)) {
        return testing::AssertionFailure() << "text parser changed its output on " << text;
    }
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_discarded()) {
        T outJson = sentinel;
        if (parseJson(document, outJson)) {
            return testing::AssertionFailure() << "JSON parser accepted " << text;
        }
        if (!(outJson == sentinel)) {
            return testing::AssertionFailure() << "JSON parser changed its output on " << text;
        }
    }
    return testing::AssertionSuccess();
}

// The three operations of one document type, to build table rows from.
template <class T>
struct DocumentCodec {
    std::string document;
    std::function<bool(const T&, std::string&)> serialize;
    std::function<bool(const char*, unsigned, T&)> parseText;
    std::function<bool(const nlohmann::json&, T&)> parseJson;

    MarshalCase accepts(const std::string& what, T value, std::string text, T fresh = T{}) const
    {
        return {document + ": " + what, [codec = *this, value, text, fresh]() {
                    return roundTrips(value, text, codec.serialize, codec.parseText, codec.parseJson, fresh);
                }};
    }

    MarshalCase refuses(const std::string& what, std::string text, T sentinel) const
    {
        return {document + " rejects " + what, [codec = *this, text, sentinel]() {
                    return rejects(text, sentinel, codec.parseText, codec.parseJson);
                }};
    }
};

// Runs every case of a table, naming the failing rows.
inline void runMarshalCases(const std::vector<MarshalCase>& cases)
{
    for (const auto& c : cases) {
        EXPECT_TRUE(c.check()) << c.name;
    }
}

} // namespace oxtest

// A DocumentCodec of static marshaller functions: `serialize(value, out)`, and `parse` in its
// text (data, length, value) and JSON (document, value) forms.
#define OXTEST_CODEC(Type, documentName, serializeFn, parseFn)                                                     \
    (oxtest::DocumentCodec<Type>{documentName,                                                                   \
        [](const Type& value, std::string& out) { return serializeFn(value, out); },                             \
        [](const char* data, unsigned length, Type& value) { return parseFn(data, length, value); },             \
        [](const nlohmann::json& document, Type& value) { return parseFn(document, value); }})
