/*
 * Wraps a libmosquitto MQTT v5 client for load runs. connect() starts the network thread and waits
 * until every filter is subscribed, and publish() sends QoS 0 messages. Incoming messages are
 * counted per topic, and the last payload of each topic is kept. The callbacks run on the
 * mosquitto loop thread and share m_counts and m_last with the query methods under m_mutex.
 * waitUntil wakes on m_changed to re-test the caller's condition.
 */
#include "tools/load/load_mqtt_client.h"

#include "liboxio/mqtt/mqtt_settings.h"

#include <mqtt_protocol.h>

#include <chrono>
#include <thread>

LoadMqttClient::LoadMqttClient()
{
    mosquitto_lib_init();
    // `this` is the user data that each callback casts back to LoadMqttClient.
    m_mosq = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Nothing of a load run may wait in the client's own queue limits.
    mosquitto_max_inflight_messages_set(m_mosq, 0);
    mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
        if (rc != 0) {
            return;
        }
        // Subscribing happens in the connect callback, so it is repeated after every successful
        // connect; a refused connect subscribes nothing.
        for (const std::string& filter : static_cast<LoadMqttClient*>(self)->m_pendingFilters) {
            mosquitto_subscribe_v5(mosq, nullptr, filter.c_str(), 0, 0, nullptr);
        }
    });
    mosquitto_subscribe_v5_callback_set(m_mosq,
        [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
            // Counts subscription acknowledgements, not filters; connect() compares this count
            // with the number of filters.
            ++static_cast<LoadMqttClient*>(self)->m_subscribed;
        });
    mosquitto_message_v5_callback_set(m_mosq,
        [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
            static_cast<LoadMqttClient*>(self)->onMessage(message);
        });
}

LoadMqttClient::~LoadMqttClient()
{
    // Disconnects first so the loop thread can end, then waits for that thread to stop, then frees
    // the handle.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
    mosquitto_lib_cleanup();
}

bool LoadMqttClient::connect(int port, const std::vector<std::string>& filters)
{
    m_pendingFilters = filters;
    // Credentials come from the internal-user settings; an empty username connects without any.
    const MqttSettings settings = MqttSettings::createConfigWithOxInternUser();
    if (!settings.username.empty()) {
        mosquitto_username_pw_set(m_mosq, settings.username.c_str(), settings.password.c_str());
    }
    // Local broker with a 60 s keepalive; the loop thread starts only after the connect call
    // succeeds.
    if (mosquitto_connect(m_mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // Polls every 10 ms for up to about 10 s until each filter is acknowledged; with no filters it
    // returns true at once.
    for (int i = 0; i < 1000 && m_subscribed < static_cast<int>(filters.size()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_subscribed >= static_cast<int>(filters.size());
}

bool LoadMqttClient::publish(const std::string& topic, const std::string& payload, const std::string& responseTopic)
{
    mosquitto_property* properties = nullptr;
    if (!responseTopic.empty()) {
        mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    }
    const int rc = mosquitto_publish_v5(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
        payload.data(), 0, false, properties);
    mosquitto_property_free_all(&properties);
    return rc == MOSQ_ERR_SUCCESS;
}

void LoadMqttClient::onMessage(const mosquitto_message* message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counts[message->topic];
    m_last[message->topic] =
        std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    m_changed.notify_all();
}

size_t LoadMqttClient::received(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(topic);
    return it == m_counts.end() ? 0 : it->second;
}

size_t LoadMqttClient::receivedWithPrefix(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t total = 0;
    // m_counts is ordered by topic, so all topics starting with the prefix form one run that
    // begins at lower_bound.
    for (auto it = m_counts.lower_bound(prefix); it != m_counts.end() && it->first.starts_with(prefix); ++it) {
        total += it->second;
    }
    return total;
}

std::string LoadMqttClient::last(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_last.find(topic);
    return it == m_last.end() ? std::string() : it->second;
}

bool LoadMqttClient::waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // done() runs without the lock, so it may call received() or last(); the 50 ms cap on each
    // wait lets the loop notice the deadline even when no message arrives.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}
