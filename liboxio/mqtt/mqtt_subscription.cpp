/*
 * Implements the subscription base, which detaches itself from its Mqtt client, and three callback
 * subscriptions that turn a mosquitto message into a function call. Each keeps its function in a
 * shared pointer and calls through a local copy, so the function survives when the call destroys
 * the subscription. m_client and m_qos are set by Mqtt, a friend.
 */
#include "liboxio/mqtt/mqtt_subscription.h"

#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/timeout.h"

#include <cstdlib>

IMqttSubscription::~IMqttSubscription()
{
    if (m_client != nullptr) {
        // Detaches so the client keeps no pointer to a destroyed object.
        m_client->removeSubscription(*this);
        m_client = nullptr;
    }
}

void IMqttSubscription::onMessage(const mosquitto_message*, const mqtt5__property*) {}

void IMqttSubscription::onCancle() {}

void IMqttSubscription::cancle()
{
    if (m_client != nullptr) {
        Mqtt* client = m_client;
        // Cleared before the call, so a nested cancle or the destructor does not remove the
        // subscription a second time.
        m_client = nullptr;
        client->removeSubscription(*this);
    }
    // Runs even when the subscription was not attached.
    onCancle();
}

void IMqttSubCb::onCancle()
{
    // After cancelling, topic() gives an empty string.
    m_topic.clear();
}

MqttSubCb::MqttSubCb(CbFunc_t callback, const std::string& topic)
    : IMqttSubCb(topic), m_callback(std::make_shared<CbFunc_t>(std::move(callback)))
{
}

void MqttSubCb::onMessage(const mosquitto_message* message, const mqtt5__property*)
{
    if (!m_callback || !*m_callback) {
        return;
    }
    // The callback may destroy this object; the copy keeps the function alive.
    std::shared_ptr<CbFunc_t> holder = m_callback;
    (*holder)(message->topic, static_cast<const char*>(message->payload),
        static_cast<unsigned int>(message->payloadlen));
}

MqttSubRespCb::MqttSubRespCb(CbFunc_t callback, const std::string& topic)
    : IMqttSubCb(topic), m_callback(std::make_shared<CbFunc_t>(std::move(callback)))
{
}

void MqttSubRespCb::onMessage(const mosquitto_message* message, const mqtt5__property* properties)
{
    if (!m_callback || !*m_callback) {
        return;
    }
    char* responseTopic = nullptr;
    if (properties != nullptr) {
        // The read string is allocated and freed after the callback. Without the property, or with
        // no properties at all, responseTopic stays null.
        mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false);
    }
    std::shared_ptr<CbFunc_t> holder = m_callback;
    (*holder)(message->topic, static_cast<const char*>(message->payload),
        static_cast<unsigned int>(message->payloadlen), responseTopic);
    free(responseTopic);
}

MqttReqRespCb::MqttReqRespCb(CbFunc_t callback, const std::string& topic)
    : IMqttSubCb(topic), m_callback(std::make_shared<CbFunc_t>(std::move(callback)))
{
}

MqttReqRespCb::~MqttReqRespCb()
{
    // The timer, which holds its own copy of the callback, is released before the callback itself.
    m_timeout.reset();
    m_callback.reset();
    // The base destructor unsubscribes.
}

void MqttReqRespCb::onMessage(const mosquitto_message* message, const mqtt5__property*)
{
    if (!m_callback || !*m_callback) {
        return;
    }
    std::shared_ptr<CbFunc_t> holder = m_callback;
    (*holder)(false, message->topic, static_cast<const char*>(message->payload),
        static_cast<unsigned int>(message->payloadlen));
}

void MqttReqRespCb::armTimeout(unsigned int seconds, Epoll& loop)
{
    if (seconds == 0) {
        return;
    }
    // The timer's function captures a copy of the callback pointer, not this, so it does not refer
    // to the object. Arming again replaces the earlier timer. Example: 5 seconds arms 5000 ms.
    std::shared_ptr<CbFunc_t> holder = m_callback;
    m_timeout = Timeout::createTimeoutCb(seconds * 1000u,
        [holder]() {
            if (holder && *holder) {
                (*holder)(true, nullptr, nullptr, 0);
            }
        },
        loop);
}
