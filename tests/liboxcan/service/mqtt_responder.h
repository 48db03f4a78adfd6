#pragma once

// A peer daemon for end-to-end tests, on plain libmosquitto: answers every request on one
// topic on the request's response topic with a set payload, or stays silent.

#include "support/plain_mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace oxtest {

class Responder {
public:
    explicit Responder(std::string topic) : m_topic(std::move(topic)) {}
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool connect(int port) { return m_client.connect(port, m_topic); }
    // The answer to the next requests; none means silence.
    void setAnswer(std::optional<std::string> answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(answer);
    }
    // The payloads of the requests received so far.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void answer(mosquitto* mosq, const mosquitto_message* message, const mosquitto_property* properties)
    {
        std::optional<std::string> answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.emplace_back(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
            answer = m_answer;
        }
        char* responseTopic = nullptr;
        if (!answer ||
            mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false) == nullptr) {
            return;
        }
        mosquitto_publish_v5(mosq, nullptr, responseTopic, static_cast<int>(answer->size()), answer->data(), 0, false,
            nullptr);
        free(responseTopic);
    }

    std::string m_topic;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_answer;
    std::vector<std::string> m_requests;
    // Last, so that its network thread has stopped before the answer and the records go.
    PlainMqttClient m_client{
        [this](mosquitto* mosq, const mosquitto_message* message, const mosquitto_property* properties) {
            answer(mosq, message, properties);
        }};
};

} // namespace oxtest
