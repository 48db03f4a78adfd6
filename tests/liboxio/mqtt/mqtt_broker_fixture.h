/*
 * Gives each MQTT client test its own mosquitto broker, a loop thread with a timer that every
 * client is set up with, and clients owned by the fixture. Work on clients and subscriptions runs
 * inside loop.call, which returns only after its lambda has run. Tests wait for effects at the
 * broker with loop.waitFor, bounded by WAIT. RecordingSubscription stores every delivered message
 * with its QoS. It can also append its name to a shared vector, so a test can see the order in
 * which subscribers were called.
 */
#pragma once

#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/timer_fd.h"
#include "support/log_recorder.h"
#include "support/time_scale.h"
#include "support/loop_thread.h"
#include "support/mosquitto_broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// A private broker, a loop thread with a fast tick source, and clients on that loop.
// Everything that belongs to the loop is created and destroyed on its thread.
class MqttBrokerTest : public ::testing::Test {
protected:
    // oxtest::scaled adjusts this upper bound, and a wait still ends as soon as its condition
    // holds.
    static inline const auto WAIT = oxtest::scaled(30s);

    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.error();
        // Kept for the whole test, so the environment points at this broker's credentials file
        // while clients connect.
        env = std::make_unique<oxtest::MosquittoBroker::ScopedEnv>(broker.credentialsFile());
        loop.call([this]() {
            tick = std::make_unique<TimerFd>();
            // The shared tick source passed to setup; a test that must drive reconnection timing
            // itself passes its own timer instead.
            tick->setup(TimerFd::createInterval(0, 50), &loop.loop());
        });
    }

    void TearDown() override
    {
        loop.call([this]() {
            // Subscriptions go before the clients they are attached to, and clients before the
            // timer they are registered with.
            subscriptions.clear();
            clients.clear();
            tick.reset();
        });
    }

    // A client of the broker on the loop, logged in with the settings' credentials.
    Mqtt* newClient(const char* id = nullptr, bool clean = true, const MqttLastWill* will = nullptr,
        const std::string& password = "", bool connect = true)
    {
        Mqtt* result = nullptr;
        loop.call([&]() {
            auto client = std::make_unique<Mqtt>(id, clean);
            MqttSettings settings = client->getMqttSettings();
            settings.port = broker.port();
            // An empty password keeps the one from the default settings; only a non-empty one
            // overrides it.
            if (!password.empty()) {
                settings.password = password;
            }
            client->setMqttSettings(settings);
            if (will != nullptr) {
                client->setMqttSettingsLastWill(*will);
            }
            // With connect false the client is only built, so a test can add connection callbacks,
            // subscriptions or another timer before calling setup itself.
            if (connect) {
                EXPECT_TRUE(client->setup(&loop.loop(), tick.get()));
            }
            result = client.get();
            clients.push_back(std::move(client));
        });
        return result;
    }

    // Until every SUBSCRIBE of the client has been acknowledged.
    bool waitSubscribed(Mqtt* client)
    {
        // False means WAIT ran out with a SUBSCRIBE still unacknowledged.
        return loop.waitFor([client]() { return client->outstandingSubscribes() == 0; }, WAIT);
    }

    // Hands ownership to the fixture, so TearDown destroys the subscription on the loop thread;
    // the returned pointer stays valid until then.
    template <class Subscription>
    Subscription* keep(std::unique_ptr<Subscription> subscription)
    {
        Subscription* raw = subscription.get();
        subscriptions.push_back(std::move(subscription));
        return raw;
    }

    void publish(Mqtt* client, const std::string& topic, const std::string& payload, int qos = 0)
    {
        // Capturing by reference works because loop.call returns only after the lambda has run.
        loop.call([&]() {
            EXPECT_EQ(client->publish(nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                          false),
                0);
        });
    }

    oxtest::MosquittoBroker broker;
    std::unique_ptr<oxtest::MosquittoBroker::ScopedEnv> env;
    oxtest::LogRecorder log;
    oxtest::LoopThread loop;
    std::unique_ptr<TimerFd> tick;
    std::vector<std::unique_ptr<Mqtt>> clients;
    // Held through the interface type, so a subscription of any kind can be kept.
    std::vector<std::unique_ptr<IMqttSubscription>> subscriptions;
};

// Records every message it gets, with the QoS the broker delivered it with.
class RecordingSubscription : public IMqttSubscription {
public:
    struct Message {
        std::string topic;
        std::string payload;
        int qos;
    };

    RecordingSubscription(std::string name, std::vector<std::string>* order) : m_name(std::move(name)), m_order(order)
    {
    }

    void onMessage(const mosquitto_message* message, const mqtt5__property*) override
    {
        // The length comes from payloadlen, so a payload without a terminator is copied whole.
        messages.push_back(Message{message->topic,
            std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)),
            message->qos});
        if (m_order != nullptr) {
            m_order->push_back(m_name);
        }
    }

    // Counts each time the subscription is detached from a client.
    void onCancle() override { ++cancelled; }

    std::vector<Message> messages;
    int cancelled = 0;

private:
    std::string m_name;
    // Not owned and may be null, in which case no call order is recorded.
    std::vector<std::string>* m_order;
};
