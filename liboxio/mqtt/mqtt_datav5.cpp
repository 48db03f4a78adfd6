/*
 * Holds one received payload and its MQTT version 5 property list, owning both: the payload
 * through a unique pointer, the list through a raw pointer released with the mosquitto property
 * functions. A move hands the list over and nulls the source, so only one object frees it.
 */
#include "liboxio/mqtt/mqtt_datav5.h"

#include <cstdlib>

MqttDatav5::MqttDatav5(std::unique_ptr<std::string> payload, mqtt5__property* properties)
    : m_payload(std::move(payload)), m_properties(properties)
{
}

MqttDatav5::MqttDatav5(MqttDatav5&& other) noexcept
    : m_payload(std::move(other.m_payload)), m_properties(other.m_properties)
{
    other.m_properties = nullptr;
}

MqttDatav5& MqttDatav5::operator=(MqttDatav5&& other) noexcept
{
    if (this != &other) {
        // The list this object held is freed before taking the other's; overwriting the pointer
        // first would leak it.
        mosquitto_property_free_all(&m_properties);
        m_payload = std::move(other.m_payload);
        m_properties = other.m_properties;
        other.m_properties = nullptr;
    }
    return *this;
}

MqttDatav5::~MqttDatav5()
{
    mosquitto_property_free_all(&m_properties);
}

std::string MqttDatav5::data() const
{
    return m_payload ? *m_payload : std::string();
}

std::string MqttDatav5::getResponseTopic() const
{
    if (m_properties == nullptr) {
        return std::string();
    }
    char* value = nullptr;
    // The string read is a heap copy owned here, hence the free below.
    mosquitto_property_read_string(m_properties, MQTT_PROP_RESPONSE_TOPIC, &value, false);
    if (value == nullptr) {
        return std::string();
    }
    std::string result(value);
    free(value);
    return result;
}
