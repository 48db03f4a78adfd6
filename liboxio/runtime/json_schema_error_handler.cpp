#include "liboxio/runtime/json_schema_error_handler.h"

#include "liboxio/runtime/log.h"

void JsonSchemaBasicErrorHandler::error(const nlohmann::json::json_pointer&, const nlohmann::json&, const std::string&)
{
    m_error = true;
}

void JsonSchemaLogErrorHandler::error(const nlohmann::json::json_pointer& where, const nlohmann::json& instance,
    const std::string& message)
{
    JsonSchemaBasicErrorHandler::error(where, instance, message);
    // Replacement instead of an exception for invalid UTF-8 inside the offending value.
    const std::string value = instance.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    oxio::Log::printOxSystemLog(3, "json-schema validation error at: %s, error: %s, \nval: %s\n",
        where.to_string().c_str(), message.c_str(), value.c_str());
}
