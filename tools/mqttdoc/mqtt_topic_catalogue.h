#pragma once

#include <string>
#include <utility>
#include <vector>

namespace oxmqttdoc {

// One topic (or family of numbered topics) of the gateway's MQTT interface.
struct MqttTopicEntry {
    MqttTopicEntry(std::string topic_, std::string publishedBy_, std::string subscribedBy_, bool retained_,
        std::string schema_, std::string note_, std::string responseSchema_ = {})
        : topic(std::move(topic_)), publishedBy(std::move(publishedBy_)), subscribedBy(std::move(subscribedBy_)),
          retained(retained_), schema(std::move(schema_)), note(std::move(note_)),
          responseSchema(std::move(responseSchema_))
    {
    }

    std::string topic;       // "<n>" stands for a channel or node number
    std::string publishedBy; // daemons or "clients"
    std::string subscribedBy;
    bool retained;
    std::string schema;      // schema file below the schema directory; empty: no payload
    std::string note;        // one line for integrators
    std::string responseSchema; // schema of the answer on the request's response topic
};

// The topics of the three daemons, built from the constants the daemons use.
std::vector<MqttTopicEntry> mqttTopicCatalogue();

} // namespace oxmqttdoc
