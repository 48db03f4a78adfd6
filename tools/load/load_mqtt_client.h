#pragma once

#include <mosquitto.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// A libmosquitto client (MQTT 5, its own network thread) for load runs: publishes at the
// caller's pace and counts what arrives on its subscriptions, keeping the last payload of
// every topic. The broker login comes from the internal user's credentials file.
class LoadMqttClient {
public:
    LoadMqttClient();
    ~LoadMqttClient();
    LoadMqttClient(const LoadMqttClient&) = delete;
    LoadMqttClient& operator=(const LoadMqttClient&) = delete;

    // Connects and subscribes the filters (waits for the acknowledgements).
    bool connect(int port, const std::vector<std::string>& filters);

    // QoS 0, not retained; false when the library refused the message.
    bool publish(const std::string& topic, const std::string& payload, const std::string& responseTopic = {});

    size_t received(const std::string& topic) const;
    size_t receivedWithPrefix(const std::string& prefix) const;
    std::string last(const std::string& topic) const;
    // Waits until `done` holds (checked on every message and once at the start).
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);

private:
    void onMessage(const mosquitto_message* message);

    mosquitto* m_mosq = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, size_t> m_counts;
    std::map<std::string, std::string> m_last;
    std::atomic<int> m_subscribed{0};
    std::vector<std::string> m_pendingFilters;
};
