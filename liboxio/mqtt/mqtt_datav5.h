#pragma once

#include <memory>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <string>

// A received payload with its version 5 properties, both owned. Move-only.
class MqttDatav5 {
public:
    MqttDatav5() = default;
    // Takes ownership of both.
    MqttDatav5(std::unique_ptr<std::string> payload, mqtt5__property* properties);
    MqttDatav5(MqttDatav5&& other) noexcept;
    MqttDatav5& operator=(MqttDatav5&& other) noexcept;
    MqttDatav5(const MqttDatav5&) = delete;
    MqttDatav5& operator=(const MqttDatav5&) = delete;
    ~MqttDatav5();

    // The payload, empty when none arrived.
    std::string data() const;
    bool hasPayload() const { return static_cast<bool>(m_payload); }
    // The Response Topic property; empty when absent.
    std::string getResponseTopic() const;

    std::unique_ptr<std::string>& payload() { return m_payload; }
    const mqtt5__property* properties() const { return m_properties; }

private:
    std::unique_ptr<std::string> m_payload;
    mqtt5__property* m_properties = nullptr;
};
