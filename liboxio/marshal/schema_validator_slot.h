#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

class JsonValidator;

namespace oxio::internal {

// One compiled schema for the thread that owns the slot. Marshallers keep one slot per
// schema in a thread_local static, so every thread compiles each of its schemas once.
// The validator is created on first use below pathToJsonSchema(); a failed creation is
// retried on the next call, and a changed schema directory gives a fresh validator.
class SchemaValidatorSlot {
public:
    explicit SchemaValidatorSlot(const char* schemaName);
    ~SchemaValidatorSlot();
    SchemaValidatorSlot(const SchemaValidatorSlot&) = delete;
    SchemaValidatorSlot& operator=(const SchemaValidatorSlot&) = delete;

    // true when `document` is valid; false when it is not or the schema cannot be loaded.
    bool validate(const nlohmann::json& document);

private:
    const char* m_schemaName;
    std::string m_basePath;
    std::shared_ptr<JsonValidator> m_validator;
};

} // namespace oxio::internal
