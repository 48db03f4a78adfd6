#pragma once

#include <nlohmann/json.hpp>

#include <memory>

class JsonValidator;

namespace oxio::internal {

// The compiled schema of one validating function for the calling thread. Keep it in a
// function-local thread_local: the schema file is read and compiled on first use, and again
// on the next call when that failed (a missing schema makes every document invalid).
class SchemaValidatorCache {
public:
    explicit SchemaValidatorCache(const char* schemaName);
    ~SchemaValidatorCache();
    SchemaValidatorCache(const SchemaValidatorCache&) = delete;
    SchemaValidatorCache& operator=(const SchemaValidatorCache&) = delete;

    // true when the document is valid against the schema root.
    bool validate(const nlohmann::json& document);
    // The same, with every violation written to the system log.
    bool validateLogged(const nlohmann::json& document);

private:
    bool ready();

    const char* m_schemaName;
    std::unique_ptr<JsonValidator> m_validator;
};

} // namespace oxio::internal
