#pragma once

// A peer daemon for end-to-end tests, on plain libmosquitto: answers every request on one
// topic on the request's response topic with a set payload, or stays silent.

#include "liboxio/mqtt/mqtt_settings.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oxtest {

class Responder {
public:
    explicit Responder(std::string topic) : m_topic(std::move(topic)), m_mosq(mosquitto_new(nullptr, true, this))
    {
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
            if (rc == 0) {
                mosquitto_subscribe(mosq, nullptr, static_cast<Responder*>(self)->m_topic.c_str(), 0);
            }
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Responder*>(self)->m_subscribed = true;
        });
        mosquitto_message_v5_callback_set(m_mosq,
            [](mosquitto* mosq, void* self, const mosquitto_message* message, const mosquitto_property* properties) {
                static_cast<Responder*>(self)->answer(mosq, message, properties);
            });
    }
    ~Responder()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool connect(int port)
    {
        MqttSettings settings = MqttSettings::createConfigWithOxInternUser();
        mosquitto_username_pw_set(m_mosq, settings.username.c_str(), settings.password.c_str());
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
            return false;
        }
        for (int i = 0; i < 2000 && !m_subscribed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_subscribed;
    }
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
    std::atomic<bool> m_subscribed{false};
    mutable std::mutex m_mutex;
    std::optional<std::string> m_answer;
    std::vector<std::string> m_requests;
    mosquitto* m_mosq;
};

} // namespace oxtest
