#pragma once

#include "support/plain_mqtt_client.h"
#include "support/time_scale.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace oxtest {

// The retained messages the broker holds, topic → payload, as a client that subscribes to
// everything sees them; none when the broker cannot be reached.
inline std::optional<std::map<std::string, std::string>> retainedSnapshot(int port,
    std::chrono::milliseconds settle = std::chrono::milliseconds(150))
{
    std::mutex mutex;
    std::map<std::string, std::string> retained;
    oxtest::PlainMqttClient client([&](mosquitto*, const mosquitto_message* message, const mosquitto_property*) {
        if (message->retain) {
            std::lock_guard<std::mutex> lock(mutex);
            retained[message->topic] =
                std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
        }
    });
    if (!client.connect(port, "#")) {
        return std::nullopt;
    }
    std::this_thread::sleep_for(scaled(settle));
    std::lock_guard<std::mutex> lock(mutex);
    return retained;
}

} // namespace oxtest
