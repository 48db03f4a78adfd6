#include "liboxio/mqtt/mqtt.h"

#include <cstdio>

namespace oxio {

std::optional<unsigned int> mqttExtractNumbFromTopic(const std::string& topic, const std::string& prefix)
{
    thread_local std::string format;
    format.clear();
    // The prefix is text to match, not conversions: a '%' in it must match itself.
    for (char c : prefix) {
        format += c;
        if (c == '%') {
            format += '%';
        }
    }
    format += "%u";
    unsigned int value = 0;
    if (std::sscanf(topic.c_str(), format.c_str(), &value) == 1) {
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> mqttExtractStringFromTopic(const std::string& topic, const std::string& prefix)
{
    if (prefix.size() < topic.size() && topic.compare(0, prefix.size(), prefix) == 0) {
        return topic.substr(prefix.size());
    }
    return std::nullopt;
}

} // namespace oxio
