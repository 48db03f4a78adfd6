#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

// Finds the raw text of the object value of a key inside a JSON text, exactly as it stands
// there (from its "{" to its "}" inclusive), while parsing the text once. The first
// occurrence of the key is used, at whatever depth.
class JsonObjFinder {
public:
    // False when either string is empty, the text is no JSON, or the key or its object
    // value was not found.
    bool find(const std::string& text, const std::string& key);

    // [objectBegin(), objectEnd()) of the text last searched; empty when not found.
    std::string_view rawObject() const;
    const char* keyStart() const { return m_keyStart; }
    const char* objectBegin() const { return m_objBegin; }
    const char* objectEnd() const { return m_objEnd; }
    int foundDepth() const { return m_depth; }
    // The parsed document (discarded when the text was no JSON).
    const nlohmann::json& document() const { return m_document; }
    // Hands the parsed document over (the finder keeps a discarded value).
    nlohmann::json takeDocument() { return std::exchange(m_document, nlohmann::json(nlohmann::json::value_t::discarded)); }

private:
    void reset();

    const char* m_inputStart = nullptr;
    const char* m_position = nullptr;
    std::string m_key;
    const char* m_keyStart = nullptr;
    const char* m_objBegin = nullptr;
    const char* m_objEnd = nullptr;
    int m_depth = -1;
    nlohmann::json m_document;
};
