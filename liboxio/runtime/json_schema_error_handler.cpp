#include "liboxio/runtime/json_schema_error_handler.h"

#include "liboxio/runtime/log.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace {

// Deeper values are not printed: dumping recurses once per level, and a hostile payload
// nests deep enough to exhaust the stack.
constexpr std::size_t PRINTED_DEPTH_MAX = 64;

// Whether `value` has containers nested more than `limit` levels deep, found without recursion.
bool nestsDeeperThan(const nlohmann::json& value, std::size_t limit)
{
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) {
            continue;
        }
        if (depth > limit) {
            return true;
        }
        for (const nlohmann::json& child : *node) {
            pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

} // namespace

void JsonSchemaBasicErrorHandler::error(const nlohmann::json::json_pointer&, const nlohmann::json&, const std::string&)
{
    m_error = true;
}

void JsonSchemaLogErrorHandler::error(const nlohmann::json::json_pointer& where, const nlohmann::json& instance,
    const std::string& message)
{
    JsonSchemaBasicErrorHandler::error(where, instance, message);
    // Replacement instead of an exception for invalid UTF-8 inside the offending value.
    const std::string value = nestsDeeperThan(instance, PRINTED_DEPTH_MAX)
                                  ? std::string("(") + instance.type_name() + " nested too deep to print)"
                                  : instance.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    oxio::Log::printOxSystemLog(3, "json-schema validation error at: %s, error: %s, \nval: %s\n",
        where.to_string().c_str(), message.c_str(), value.c_str());
}
