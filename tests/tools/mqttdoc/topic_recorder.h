#pragma once

// A daemon's MQTT client that records every topic the daemon subscribes to and publishes on,
// with no broker behind it: set-up succeeds without connecting, a publish is taken as sent,
// and a test hands messages in as if the broker had delivered them. Beside it, the check of
// the recorded topics against the API reference's catalogue.

#include "liboxio/mqtt/mqtt.h"
#include "tools/mqttdoc/mqtt_topic_catalogue.h"

#include <mosquitto.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace oxtest {

class TopicRecorder : public Mqtt {
public:
    explicit TopicRecorder(const char* clientId = nullptr, bool cleanSession = true) : Mqtt(clientId, cleanSession) {}

    bool setup(Epoll*, TimerFd*) override { return true; }

    bool subscribe(const std::string& topic, IMqttSubscription& subscription, unsigned int qos) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_subscribed.insert(topic);
        }
        return Mqtt::subscribe(topic, subscription, qos);
    }

    int publish_v5(int*, const char* topic, int, const void*, int, bool, const mqtt5__property*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_published.insert(topic);
        return MOSQ_ERR_SUCCESS;
    }

    bool mqttUnsubscribe(const std::string&) override { return true; }

    // Hands a message in on the calling thread, which must be the one the client belongs to.
    void deliver(const std::string& topic, const std::string& payload, const char* responseTopic = nullptr)
    {
        std::string topicCopy = topic;
        std::string payloadCopy = payload;
        mosquitto_message message{};
        message.topic = topicCopy.data();
        message.payload = payloadCopy.empty() ? nullptr : payloadCopy.data();
        message.payloadlen = static_cast<int>(payloadCopy.size());
        mosquitto_property* properties = nullptr;
        if (responseTopic != nullptr) {
            mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic);
        }
        on_message_v5(&message, properties);
        mosquitto_property_free_all(&properties);
    }

    std::set<std::string> subscribed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_subscribed;
    }
    std::set<std::string> published() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_published;
    }

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_subscribed;
    std::set<std::string> m_published;
};

// The topics (or topic filters) that no entry of the catalogue describes. In the catalogue
// "<n>" stands for a number and any other "<word>" for one or more levels of text; in a
// filter "+" stands for one level and "#" for the rest, filled in here by a sample.
inline std::vector<std::string> uncatalogued(const std::set<std::string>& topics)
{
    std::vector<std::regex> patterns;
    for (const auto& entry : oxmqttdoc::mqttTopicCatalogue()) {
        std::string pattern;
        for (size_t i = 0; i < entry.topic.size(); ++i) {
            const char c = entry.topic[i];
            if (c == '<') {
                const size_t end = entry.topic.find('>', i);
                pattern += entry.topic.compare(i, end - i + 1, "<n>") == 0 ? "[0-9]+" : "[^#+]+";
                i = end;
            } else if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
                pattern += std::string("\\") + c;
            } else {
                pattern += c;
            }
        }
        patterns.emplace_back(pattern);
    }
    std::vector<std::string> missing;
    for (const std::string& topic : topics) {
        std::string sample;
        for (char c : topic) {
            sample += c == '+' ? std::string("1") : c == '#' ? std::string("x") : std::string(1, c);
        }
        bool found = false;
        for (const std::regex& pattern : patterns) {
            found = found || std::regex_match(sample, pattern);
        }
        if (!found) {
            missing.push_back(topic);
        }
    }
    return missing;
}

// `topics` without those that start with one of `prefixes` (response topics, a channel's
// source topic named by the test's own configuration).
inline std::set<std::string> without(std::set<std::string> topics, const std::vector<std::string>& prefixes)
{
    for (auto it = topics.begin(); it != topics.end();) {
        bool drop = false;
        for (const std::string& prefix : prefixes) {
            drop = drop || it->rfind(prefix, 0) == 0;
        }
        it = drop ? topics.erase(it) : std::next(it);
    }
    return topics;
}

} // namespace oxtest
