#pragma once

// A plain MQTT client for end-to-end tests: libmosquitto's own, not the client classes
// under test.

#include "liboxio/mqtt/mqtt_settings.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace oxtest {

// A libmosquitto client (MQTT 5) on its own network thread that subscribes to one topic
// filter and hands every message to its handler on that thread. The destructor stops the
// thread, so an owner that declares it as its last member may let the handler use its
// other members.
class PlainMqttClient {
public:
    using Handler = std::function<void(mosquitto*, const mosquitto_message*, const mosquitto_property*)>;

    explicit PlainMqttClient(Handler onMessage) : m_onMessage(std::move(onMessage)), m_mosq(mosquitto_new(nullptr, true, this))
    {
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto* mosq, void* self, int rc, int, const mosquitto_property*) {
            if (rc == 0) {
                mosquitto_subscribe(mosq, nullptr, static_cast<PlainMqttClient*>(self)->m_topic.c_str(), 0);
            }
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<PlainMqttClient*>(self)->m_subscribed = true;
        });
        mosquitto_message_v5_callback_set(m_mosq,
            [](mosquitto* mosq, void* self, const mosquitto_message* message, const mosquitto_property* properties) {
                static_cast<PlainMqttClient*>(self)->m_onMessage(mosq, message, properties);
            });
    }
    ~PlainMqttClient()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    PlainMqttClient(const PlainMqttClient&) = delete;
    PlainMqttClient& operator=(const PlainMqttClient&) = delete;

    // Connects to the broker on `port` and waits until `topic` is subscribed.
    bool connect(int port, const std::string& topic)
    {
        m_topic = topic;
        // The login is read now: the broker's credentials file exists only once it runs.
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

    mosquitto* handle() const { return m_mosq; }

private:
    Handler m_onMessage;
    std::string m_topic;
    std::atomic<bool> m_subscribed{false};
    mosquitto* m_mosq;
};

} // namespace oxtest
