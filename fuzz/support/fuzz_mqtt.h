#pragma once

// An MQTT client without a broker for the fuzz targets: set-up succeeds without connecting,
// publishing succeeds (or fails, when asked to) without sending anything, and messages go
// straight into the client's subscription table as if the broker had delivered them. Every
// topic anyone subscribes is remembered, so that a harness can pick where to deliver.

#include "fuzz/support/fuzz_env.h"
#include "liboxio/mqtt/mqtt.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace oxfuzz {

class FuzzMqtt : public Mqtt {
public:
    // Topics remembered at most; later ones are subscribed but not offered for delivery.
    static constexpr size_t MAX_TOPICS = 512;

    explicit FuzzMqtt(const char* clientId = "fuzz") : Mqtt(clientId, true) {}

    bool setup(Epoll*, TimerFd*) override { return true; }

    bool subscribe(const std::string& topic, IMqttSubscription& subscription, unsigned int qos) override
    {
        if (topics.size() < MAX_TOPICS && std::find(topics.begin(), topics.end(), topic) == topics.end()) {
            topics.push_back(topic);
        }
        return Mqtt::subscribe(topic, subscription, qos);
    }

    int publish_v5(int*, const char* topic, int payloadLength, const void* payload, int, bool,
        const mqtt5__property*) override
    {
        // All of it must be readable: a payload built from freed or short memory shows up
        // here. Asked of the sanitizer for the whole range at once, since a byte loop in
        // this instrumented file cost more than the publishing code it checks.
        if (topic != nullptr) {
            touch(topic, std::strlen(topic) + 1);
        }
        if (payload != nullptr && payloadLength > 0) {
            touch(payload, static_cast<size_t>(payloadLength));
        }
        if (Digest& digest = Digest::instance(); digest.enabled()) {
            digest.add(topic, topic != nullptr ? std::strlen(topic) : 0);
            digest.add(payload, payload != nullptr && payloadLength > 0 ? static_cast<size_t>(payloadLength) : 0);
        }
        ++published;
        return failPublish ? MOSQ_ERR_NO_CONN : MOSQ_ERR_SUCCESS;
    }

    bool mqttUnsubscribe(const std::string&) override { return true; }

    // Delivers one message. The payload sits in a buffer of exactly its length (no
    // terminating zero), so reading past it is caught. A topic that no broker accepts for
    // publishing (not UTF-8, a wildcard, a zero character) never reaches a client, and is
    // dropped here too.
    void deliver(const std::string& topic, const std::string& payload, const char* responseTopic)
    {
        if (topic.empty() || topic.size() > 65535 ||
            mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS ||
            mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS) {
            return;
        }
        std::unique_ptr<char[]> exact(new char[payload.size() > 0 ? payload.size() : 1]);
        std::memcpy(exact.get(), payload.data(), payload.size());
        std::string topicCopy = topic;
        mosquitto_message message{};
        message.topic = topicCopy.data();
        message.payload = payload.empty() ? nullptr : exact.get();
        message.payloadlen = static_cast<int>(payload.size());
        mosquitto_property* properties = nullptr;
        if (responseTopic != nullptr) {
            mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic);
        }
        on_message_v5(&message, properties);
        mosquitto_property_free_all(&properties);
    }

    // One of the remembered topics with its wildcards filled in: "+" by a level the input
    // chooses (mostly a number), "#" by one or two levels.
    std::string pickTopic(FuzzedDataProvider& in) const
    {
        if (topics.empty()) {
            return in.ConsumeRandomLengthString(64);
        }
        const std::string& filter = topics[in.ConsumeIntegralInRange<size_t>(0, topics.size() - 1)];
        std::string topic;
        for (char c : filter) {
            if (c == '+') {
                topic += level(in);
            } else if (c == '#') {
                topic += level(in);
                if (in.ConsumeBool()) {
                    topic += "/" + level(in);
                }
            } else {
                topic += c;
            }
        }
        return topic;
    }

    static std::string level(FuzzedDataProvider& in)
    {
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            return std::to_string(in.ConsumeIntegralInRange<unsigned>(0, 70));
        case 1:
            return std::to_string(in.ConsumeIntegral<uint32_t>());
        case 2:
            return in.ConsumeBool() ? "analog" : "digital";
        case 3:
            return in.ConsumeRandomLengthString(12);
        default:
            return std::to_string(in.ConsumeIntegralInRange<unsigned>(1, 64));
        }
    }

    // Reads the first byte of [data, data + size) that may not be read, if any, so that the
    // sanitizer reports it with the stack of the publish.
    static void touch(const void* data, size_t size)
    {
        if (const void* bad = __asan_region_is_poisoned(const_cast<void*>(data), size)) {
            volatile char sink = *static_cast<const volatile char*>(bad);
            (void)sink;
        }
    }

    std::vector<std::string> topics;
    unsigned long published = 0;
    bool failPublish = false;
};

} // namespace oxfuzz
