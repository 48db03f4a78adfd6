#pragma once

#include <cstdint>
#include <string>

// The message the broker publishes for a client whose connection breaks without DISCONNECT.
struct MqttLastWill {
    std::string topic;
    std::string payload;
    uint8_t qos = 0;
    bool retain = false;

    MqttLastWill() = default;
    MqttLastWill(std::string willTopic, std::string willPayload, uint8_t willQos, bool willRetain)
        : topic(std::move(willTopic)), payload(std::move(willPayload)), qos(willQos), retain(willRetain)
    {
    }
};
