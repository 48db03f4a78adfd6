#pragma once

#include <string>
#include <vector>

namespace oxmqttdoc {

// One topic (or family of numbered topics) of the gateway's MQTT interface.
struct MqttTopicEntry {
    std::string topic;       // "<n>" stands for a channel or node number
    std::string publishedBy; // daemons or "clients"
    std::string subscribedBy;
    bool retained = false;
    std::string schema;      // schema file below the schema directory; empty: no payload
    std::string note;        // one line for integrators
};

// The topics of the three daemons, built from the constants the daemons use.
std::vector<MqttTopicEntry> mqttTopicCatalogue();

} // namespace oxmqttdoc
