#pragma once

#include "tools/mqttdoc/mqtt_topic_catalogue.h"

#include <string>
#include <vector>

namespace oxmqttdoc {

// The Markdown reference of `entries`, with the summaries and examples taken from the schema
// files below `schemaDir` (ending with "/"). The text depends on nothing but its inputs, so
// a checked-in copy can be compared byte for byte. Throws std::runtime_error when a schema
// file is missing or unreadable.
std::string renderMqttApiReference(const std::vector<MqttTopicEntry>& entries, const std::string& schemaDir);

} // namespace oxmqttdoc
