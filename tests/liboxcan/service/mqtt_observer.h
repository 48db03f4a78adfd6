#pragma once

// A plain MQTT client for end-to-end tests: libmosquitto's own, not the client classes
// under test.

#include "support/plain_mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace oxtest {

using namespace std::chrono_literals;

// The response topic of the observer's requests.
inline constexpr const char* RESPONSE = "test/response";

struct Message {
    std::string topic;
    std::string payload;
};

// A plain libmosquitto client on its own network thread that records everything published
// on the broker; independent of the client classes under test.
class Observer {
public:
    Observer() = default;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    bool connect(int port, const std::string& topic = "#") { return m_client.connect(port, topic); }

    bool publish(const std::string& topic, const std::string& payload, bool retain = false)
    {
        remember(topic);
        return mosquitto_publish_v5(m_client.handle(), nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                   retain, nullptr) == MOSQ_ERR_SUCCESS;
    }
    bool request(const std::string& topic, const std::string& payload)
    {
        remember(topic);
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, RESPONSE);
        const int rc = mosquitto_publish_v5(m_client.handle(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
            payload.data(), 0, false, properties);
        mosquitto_property_free_all(&properties);
        return rc == MOSQ_ERR_SUCCESS;
    }

    // Whether this observer has published on `topic` itself.
    bool ownTopic(const std::string& topic) const
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        return m_own.count(topic) != 0;
    }

    size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        return m_messages.size();
    }
    std::vector<Message> since(size_t first) const
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        return std::vector<Message>(m_messages.begin() + static_cast<long>(std::min(first, m_messages.size())),
            m_messages.end());
    }
    // Index of the first message at or after `first` on `topic` (with `payload`, when given).
    std::optional<size_t> waitFor(const std::string& topic, std::optional<std::string> payload, size_t first = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(m_recordMutex);
        std::optional<size_t> found;
        m_cond.wait_for(lock, timeout, [&] {
            for (size_t i = first; i < m_messages.size(); ++i) {
                if (m_messages[i].topic == topic && (!payload || m_messages[i].payload == *payload)) {
                    found = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    void record(const mosquitto_message* message)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        m_messages.push_back({message->topic,
            std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen))});
        m_cond.notify_all();
    }
    void remember(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        m_own.insert(topic);
    }

    std::set<std::string> m_own;
    mutable std::mutex m_recordMutex;
    std::condition_variable m_cond;
    std::vector<Message> m_messages;
    // Last, so that its network thread has stopped before the records go.
    PlainMqttClient m_client{[this](mosquitto*, const mosquitto_message* message, const mosquitto_property*) {
        record(message);
    }};
};

} // namespace oxtest
