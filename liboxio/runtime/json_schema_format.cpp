/*
 * Keeps the process-wide table of string-format checks for the schema validator, along with the
 * built-in checks for ipv4, ipv6, hostname and uri. The table is created on first use holding
 * those four. setJsonSchemaFormatCheck changes it under a mutex, and jsonSchemaFormatChecks hands
 * out a copy under the same mutex. Each validator therefore keeps the checks that existed when its
 * builder was made.
 */
#include "liboxio/runtime/json_schema_format.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <mutex>

namespace oxio::internal {

namespace {

std::mutex formatMutex;

std::map<std::string, JsonSchemaFormatCheck>& formatChecks()
{
    // A function-local static, initialised once on first call.
    static std::map<std::string, JsonSchemaFormatCheck> checks{
        {"ipv4", &isIpv4Format},
        {"ipv6", &isIpv6Format},
        {"hostname", &isHostnameFormat},
        {"uri", &isUriFormat},
    };
    return checks;
}

bool isHex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

std::map<std::string, JsonSchemaFormatCheck> jsonSchemaFormatChecks()
{
    std::lock_guard<std::mutex> lock(formatMutex);
    // A copy is returned, so callers can use it without holding the lock.
    return formatChecks();
}

bool isIpv4Format(const std::string& value)
{
    in_addr address{};
    // In this family inet_pton accepts only four dotted decimal parts, so "1.2.3" is rejected.
    return inet_pton(AF_INET, value.c_str(), &address) == 1;
}

bool isIpv6Format(const std::string& value)
{
    in6_addr address{};
    return inet_pton(AF_INET6, value.c_str(), &address) == 1;
}

bool isHostnameFormat(const std::string& value)
{
    // 253 is the longest name allowed in total. Each label between dots may hold 1 to 63 letters,
    // digits or '-', and must not start or end with '-'.
    if (value.empty() || value.size() > 253) {
        return false;
    }
    size_t start = 0;
    // The loop runs while start ≤ size, so a trailing dot produces an empty last label that is
    // rejected. Example: "a.b." fails at start 4, while "a-b.c" passes.
    while (start <= value.size()) {
        size_t end = value.find('.', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        const size_t length = end - start;
        if (length == 0 || length > 63 || value[start] == '-' || value[end - 1] == '-') {
            return false;
        }
        for (size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(value[i]);
            if (std::isalnum(c) == 0 && c != '-') {
                return false;
            }
        }
        // After the last label, end equals the size, so start moves past it and the loop ends.
        start = end + 1;
    }
    return true;
}

bool isUriFormat(const std::string& value)
{
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || std::isalpha(static_cast<unsigned char>(value[0])) == 0) {
        return false;
    }
    for (size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    static const char* const allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (size_t i = colon + 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '%') {
            // Both hex digits must exist. "a:%2" fails because value[i + 2] lies past the end.
            if (i + 2 >= value.size() || !isHex(value[i + 1]) || !isHex(value[i + 2])) {
                return false;
            }
            i += 2;
        } else if (std::isalnum(static_cast<unsigned char>(c)) == 0 && (c == '\0' || std::strchr(allowed, c) == nullptr)) {
            return false;
        }
    }
    return true;
}

} // namespace oxio::internal

void setJsonSchemaFormatCheck(const std::string& format, JsonSchemaFormatCheck check)
{
    // Uses the same mutex as jsonSchemaFormatChecks. Storing an empty check makes that format
    // accept every string.
    std::lock_guard<std::mutex> lock(oxio::internal::formatMutex);
    oxio::internal::formatChecks()[format] = std::move(check);
}
