#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Receives the violations of one validation, one call per violation.
class JsonSchemaErrorHandler {
public:
    virtual ~JsonSchemaErrorHandler() = default;

    // `where` points into the validated document, `instance` is the value found there
    // (the enclosing object for a missing or surplus property).
    virtual void error(const nlohmann::json::json_pointer& where, const nlohmann::json& instance,
        const std::string& message) = 0;
};

// Records whether any violation was reported.
class JsonSchemaBasicErrorHandler : public JsonSchemaErrorHandler {
public:
    void error(const nlohmann::json::json_pointer& where, const nlohmann::json& instance,
        const std::string& message) override;
    void reset() { m_error = false; }
    // true: at least one violation
    explicit operator bool() const { return m_error; }

private:
    bool m_error = false;
};

// Logs every violation (system log, priority 3) with its place, message and value.
class JsonSchemaLogErrorHandler : public JsonSchemaBasicErrorHandler {
public:
    void error(const nlohmann::json::json_pointer& where, const nlohmann::json& instance,
        const std::string& message) override;
};
