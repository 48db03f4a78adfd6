#include "mqtt_broker_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>

TEST_F(MqttBrokerTest, LogsInWithTheCredentialsFileAndTheBrokerPublishesTheLastWill)
{
    MqttLastWill will("t/will", "gone", 1, false);
    std::vector<bool> events;
    std::shared_ptr<Mqtt::ConnectionCb> holder;
    Mqtt* client = newClient("will-client", true, &will, "", false);
    loop.call([&]() {
        holder = client->addMqttConnectionCb([&events](bool up) { events.push_back(up); });
        EXPECT_TRUE(client->setup(&loop.loop(), tick.get()));
    });
    ASSERT_TRUE(loop.waitFor([&]() { return !events.empty(); }, WAIT));
    loop.call([&]() { EXPECT_EQ(events, std::vector<bool>{true}); });
    EXPECT_NE(broker.logText().find("u'ox-intern'"), std::string::npos) << broker.logText();

    Mqtt* watcher = newClient();
    std::vector<std::string> order;
    auto* wills = keep(std::make_unique<RecordingSubscription>("will", &order));
    loop.call([&]() { EXPECT_TRUE(watcher->subscribe("t/will", *wills, 1)); });
    ASSERT_TRUE(waitSubscribed(watcher));

    // The connection breaks without DISCONNECT.
    loop.call([&]() { ASSERT_EQ(::shutdown(client->socket(), SHUT_RDWR), 0); });
    ASSERT_TRUE(loop.waitFor([&]() { return !wills->messages.empty(); }, WAIT));
    loop.call([&]() {
        EXPECT_EQ(wills->messages[0].topic, "t/will");
        EXPECT_EQ(wills->messages[0].payload, "gone");
    });
    // The client notices, reconnects and says so.
    ASSERT_TRUE(loop.waitFor([&]() { return events.size() >= 3; }, WAIT));
    loop.call([&]() { EXPECT_EQ(events, (std::vector<bool>{true, false, true})); });

    // A client that says goodbye leaves no will behind.
    loop.call([&]() {
        clients.erase(clients.begin());
        wills->messages.clear();
    });
    publish(watcher, "t/will", "sentinel", 1);
    ASSERT_TRUE(loop.waitFor([&]() { return !wills->messages.empty(); }, WAIT));
    loop.call([&]() { EXPECT_EQ(wills->messages[0].payload, "sentinel"); });
}

TEST_F(MqttBrokerTest, WrongPasswordIsRefusedAndReportedOnce)
{
    std::vector<bool> events;
    std::shared_ptr<Mqtt::ConnectionCb> holder;
    std::unique_ptr<TimerFd> idle; // never started: the test ticks the client itself
    Mqtt* client = newClient(nullptr, true, nullptr, "wrong-password", false);
    loop.call([&]() {
        idle = std::make_unique<TimerFd>();
        holder = client->addMqttConnectionCb([&events](bool up) { events.push_back(up); });
        // The TCP connection succeeds; the broker refuses the login.
        EXPECT_TRUE(client->setup(&loop.loop(), idle.get()));
    });
    // Each refusal ends its connection; the next attempt waits for the tick, so between
    // ticks the client stays without a socket (one that reconnected on the end of the
    // refused connection would always hold a fresh one), one failure further per tick.
    for (unsigned int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        if (attempt > 1) {
            loop.call([&]() {
                EXPECT_EQ(client->timeTick(1, idle.get()), 0);
                EXPECT_GE(client->registeredSocket(), 0);
            });
        }
        ASSERT_TRUE(loop.waitFor(
            [&]() { return client->reconnectFailures() >= attempt && client->socket() < 0; }, WAIT));
        loop.call([&]() { EXPECT_EQ(client->reconnectFailures(), attempt); });
    }
    EXPECT_EQ(log.countExact("error Mqtt, broker refused the connection with:135\n"), 1u) << log.all();
    // The refusal opened the series of failures: the attempts that follow are silent, and
    // a refused login is never told as a connection.
    EXPECT_EQ(log.countExact("mqtt, reconnecting with broker\n"), 0u) << log.all();
    EXPECT_EQ(log.count("loop_read returned"), 1u) << log.all();
    loop.call([&]() {
        EXPECT_EQ(events, std::vector<bool>{false});
        clients.clear(); // before the timer it is registered with
        idle.reset();
    });
}

TEST_F(MqttBrokerTest, ExactSubscriberFirstAndBrokerQosIsTheHighestAsked)
{
    Mqtt* client = newClient();
    Mqtt* publisher = newClient();
    std::vector<std::string> order;
    auto* exact = keep(std::make_unique<RecordingSubscription>("exact", &order));
    auto* filter = keep(std::make_unique<RecordingSubscription>("filter", &order));
    auto* low = keep(std::make_unique<RecordingSubscription>("low", nullptr));
    auto* high = keep(std::make_unique<RecordingSubscription>("high", nullptr));
    auto* single = keep(std::make_unique<RecordingSubscription>("single", nullptr));
    loop.call([&]() {
        // The filter is subscribed first; the exact subscriber is still called first.
        EXPECT_TRUE(client->subscribe("s/a/#", *filter, 0));
        EXPECT_TRUE(client->subscribe("s/a/b", *exact, 0));
        EXPECT_TRUE(client->subscribe("s/q", *low, 0));
        EXPECT_TRUE(client->subscribe("s/q", *high, 2));
        EXPECT_TRUE(client->subscribe("s/q0", *single, 0));
    });
    ASSERT_TRUE(waitSubscribed(client));
    publish(publisher, "s/a/b", "m1");
    publish(publisher, "s/q", "q", 2);
    publish(publisher, "s/q0", "q0", 2);
    // A QoS 0 sentinel comes after every copy of the QoS 0 message; the QoS 2 ones may
    // overtake or follow it.
    auto* sentinel = keep(std::make_unique<RecordingSubscription>("sentinel", nullptr));
    loop.call([&]() { client->subscribe("s/sentinel", *sentinel, 0); });
    ASSERT_TRUE(waitSubscribed(client));
    publish(publisher, "s/sentinel", "done", 0);
    ASSERT_TRUE(loop.waitFor(
        [&]() {
            return !sentinel->messages.empty() && !low->messages.empty() && !high->messages.empty() &&
                !single->messages.empty();
        },
        WAIT));
    loop.call([&]() {
        // The broker sends one copy per matching subscription of the client (the exact
        // topic and the filter); each copy reaches both subscribers, the exact one first.
        ASSERT_GE(order.size(), 2u);
        ASSERT_EQ(order.size() % 2, 0u);
        for (size_t i = 0; i < order.size(); i += 2) {
            EXPECT_EQ(order[i], "exact");
            EXPECT_EQ(order[i + 1], "filter");
        }
        EXPECT_EQ(filter->messages.at(0).payload, "m1");
        ASSERT_EQ(high->messages.size(), 1u);
        EXPECT_EQ(low->messages.at(0).qos, 2);
        EXPECT_EQ(high->messages.at(0).qos, 2);
        EXPECT_EQ(single->messages.at(0).qos, 0); // control: a QoS 0 subscription downgrades
    });
}

TEST_F(MqttBrokerTest, OnlyTheLastRemovalUnsubscribesAtTheBroker)
{
    Mqtt* client = newClient();
    auto first = std::make_unique<RecordingSubscription>("first", nullptr);
    auto second = std::make_unique<RecordingSubscription>("second", nullptr);
    auto* sentinel = keep(std::make_unique<RecordingSubscription>("sentinel", nullptr));
    loop.call([&]() {
        client->subscribe("s/r", *first, 0);
        client->subscribe("s/r", *second, 0);
        client->subscribe("s/sentinel", *sentinel, 0);
    });
    ASSERT_TRUE(waitSubscribed(client));

    // The client publishes itself, so the broker sees any UNSUBSCRIBE before the message.
    loop.call([&]() { first.reset(); });
    publish(client, "s/r", "1");
    ASSERT_TRUE(loop.waitFor([&]() { return second->messages.size() == 1; }, WAIT));

    loop.call([&]() {
        second.reset();
        EXPECT_EQ(client->getMqttSettings().port, broker.port());
    });
    publish(client, "s/r", "2");
    publish(client, "s/sentinel", "done");
    ASSERT_TRUE(loop.waitFor([&]() { return sentinel->messages.size() == 1; }, WAIT));
    EXPECT_EQ(log.count("no callback for topic s/r"), 0u) << log.all();

    // Control: a broker subscription without a table entry does produce that line.
    loop.call([&]() { client->subscribe_v5(nullptr, "s/raw", 0, 0, nullptr); });
    publish(client, "s/raw", "x");
    publish(client, "s/sentinel", "done");
    ASSERT_TRUE(loop.waitFor([&]() { return sentinel->messages.size() == 2; }, WAIT));
    EXPECT_EQ(log.countExact("error mqtt no callback for topic s/raw found\n"), 1u) << log.all();
}

TEST_F(MqttBrokerTest, SubscriptionDestroyedInItsOwnCallbackAndMovedToAnotherClient)
{
    Mqtt* client = newClient();
    int calls = 0;
    std::unique_ptr<MqttSubCb> self;
    auto* sentinel = keep(std::make_unique<RecordingSubscription>("sentinel", nullptr));
    loop.call([&]() {
        self = client->subscribeCb(
            "s/self",
            [&](const char* topic, const char* payload, unsigned int length) {
                ++calls;
                self.reset();
                // The function's captures must still be usable here.
                EXPECT_STREQ(topic, "s/self");
                EXPECT_EQ(std::string(payload, length), "x");
            },
            0);
        client->subscribe("s/sentinel", *sentinel, 0);
    });
    ASSERT_TRUE(waitSubscribed(client));
    publish(client, "s/self", "x");
    publish(client, "s/self", "x");
    publish(client, "s/sentinel", "done");
    ASSERT_TRUE(loop.waitFor([&]() { return sentinel->messages.size() == 1; }, WAIT));
    loop.call([&]() {
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(self, nullptr);
    });

    // Subscribing an object on a second client moves it there.
    Mqtt* other = newClient();
    auto* moving = keep(std::make_unique<RecordingSubscription>("moving", nullptr));
    loop.call([&]() { client->subscribe("s/m", *moving, 0); });
    ASSERT_TRUE(waitSubscribed(client));
    loop.call([&]() {
        EXPECT_TRUE(other->subscribe("s/m", *moving, 0));
        EXPECT_EQ(moving->client(), other);
        EXPECT_EQ(moving->cancelled, 1);
    });
    ASSERT_TRUE(waitSubscribed(other));
    publish(client, "s/m", "moved");
    publish(client, "s/sentinel", "done");
    ASSERT_TRUE(loop.waitFor([&]() { return sentinel->messages.size() == 2 && moving->messages.size() == 1; }, WAIT));
    EXPECT_EQ(log.count("no callback for topic s/m"), 0u) << log.all();

    // Destroying a client detaches its subscriptions and tells them.
    loop.call([&]() {
        clients.erase(clients.begin() + 1);
        EXPECT_EQ(moving->client(), nullptr);
        EXPECT_EQ(moving->cancelled, 2);
    });
}

TEST_F(MqttBrokerTest, BrokerRestartReconnectsResubscribesAndReportsOncePerOutage)
{
    Mqtt* client = newClient("restart-client", false, nullptr, "", false);
    std::vector<bool> events;
    std::shared_ptr<Mqtt::ConnectionCb> holder;
    std::shared_ptr<Mqtt::ConnectionCb> dropped;
    int droppedCalls = 0;
    auto* exact = keep(std::make_unique<RecordingSubscription>("exact", nullptr));
    auto* low = keep(std::make_unique<RecordingSubscription>("low", nullptr));
    auto* filter = keep(std::make_unique<RecordingSubscription>("filter", nullptr));
    loop.call([&]() {
        holder = client->addMqttConnectionCb([&events](bool up) { events.push_back(up); });
        dropped = client->addMqttConnectionCb([&droppedCalls](bool) { ++droppedCalls; });
        EXPECT_TRUE(client->setup(&loop.loop(), tick.get()));
        client->subscribe("r/exact", *exact, 2);
        client->subscribe("r/exact", *low, 0);
        client->subscribe("r/+/f", *filter, 1);
    });
    ASSERT_TRUE(loop.waitFor([&]() { return events.size() == 1 && client->outstandingSubscribes() == 0; }, WAIT));
    loop.call([&]() {
        dropped.reset();
        EXPECT_EQ(droppedCalls, 1);
    });
    log.clear();

    broker.stop();
    ASSERT_TRUE(loop.waitFor([&]() { return events.size() >= 2 && client->reconnectFailures() >= 3; }, WAIT));
    ASSERT_TRUE(broker.start()) << broker.error();
    ASSERT_TRUE(loop.waitFor(
        [&]() { return events.size() >= 3 && events.back() && client->outstandingSubscribes() == 0; }, WAIT));
    loop.call([&]() {
        // One false per outage, even when a broker that is shutting down still accepts an
        // attempt and drops it before the acknowledgement.
        EXPECT_EQ(events, (std::vector<bool>{true, false, true}));
        EXPECT_EQ(droppedCalls, 1);
        EXPECT_EQ(client->reconnectFailures(), 0u);
    });
    EXPECT_EQ(log.countExact("mqtt, reconnecting with broker\n"), 1u) << log.all();
    EXPECT_EQ(log.count("error Mqtt, mosquitto reconnecting failed with:14  errno:111"), 1u) << log.all();
    EXPECT_EQ(log.count("mqtt on_connect cb with rc: 0 after "), 1u) << log.all();

    Mqtt* publisher = newClient();
    publish(publisher, "r/exact", "e", 2);
    publish(publisher, "r/x/f", "f", 1);
    ASSERT_TRUE(loop.waitFor([&]() { return !exact->messages.empty() && !filter->messages.empty(); }, WAIT));
    loop.call([&]() {
        EXPECT_EQ(exact->messages.at(0).payload, "e");
        EXPECT_EQ(exact->messages.at(0).qos, 2); // re-subscribed with the highest QoS
        EXPECT_EQ(low->messages.at(0).payload, "e");
        EXPECT_EQ(filter->messages.at(0).topic, "r/x/f");
    });
}

TEST_F(MqttBrokerTest, SubscriptionsMadeBeforeSetupTakeEffectOnceConnected)
{
    // Daemons create their configuration interface (and its subscriptions) before they
    // connect the client.
    Mqtt* client = newClient(nullptr, true, nullptr, "", false);
    auto* early = keep(std::make_unique<RecordingSubscription>("early", nullptr));
    std::vector<bool> events;
    std::shared_ptr<Mqtt::ConnectionCb> holder;
    loop.call([&]() {
        EXPECT_TRUE(client->subscribe("e/topic", *early, 1));
        holder = client->addMqttConnectionCb([&events](bool up) { events.push_back(up); });
        EXPECT_TRUE(client->setup(&loop.loop(), tick.get()));
    });
    ASSERT_TRUE(loop.waitFor([&]() { return !events.empty() && client->outstandingSubscribes() == 0; }, WAIT));
    publish(client, "e/topic", "hello", 1);
    ASSERT_TRUE(loop.waitFor([&]() { return !early->messages.empty(); }, WAIT));
    loop.call([&]() {
        EXPECT_EQ(events, std::vector<bool>{true});
        EXPECT_EQ(early->messages.at(0).payload, "hello");
    });
}

// A program started by the process (a reboot command, the installer, a test's broker) must
// not inherit the connection, or the closed socket would stay in the loop's epoll set.
TEST_F(MqttBrokerTest, ConnectionIsNotInheritedByStartedPrograms)
{
    Mqtt* client = newClient("cloexec-client");
    int flags = -1;
    ASSERT_TRUE(loop.waitFor([&]() {
        flags = client->socket() >= 0 ? ::fcntl(client->socket(), F_GETFD) : -1;
        return flags >= 0;
    }, WAIT));
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}
