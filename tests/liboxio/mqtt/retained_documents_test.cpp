// The retained documents of a component and the client's close, against a real broker that
// is killed and started again (it keeps nothing on disk, like a broker after a power cut).
#include "liboxio/mqtt/retained_documents.h"
#include "mqtt_broker_fixture.h"
#include "support/retained_snapshot.h"

#include <atomic>
#include <map>

namespace {

using Documents = std::map<std::string, std::string>;
using OnClose = oxio::RetainedDocuments::OnClose;

class RetainedDocumentsTest : public MqttBrokerTest {
protected:
    void TearDown() override
    {
        loop.call([this]() { set.reset(); });
        MqttBrokerTest::TearDown();
    }

    // The client, connected, with its set.
    Mqtt* connectedWithSet(const char* id)
    {
        Mqtt* client = newClient(id, true);
        bool connected = false;
        loop.call([&]() {
            set = std::make_unique<oxio::RetainedDocuments>(*client, "test re-sending documents\n");
            client->whenSubscribed([&connected]() { connected = true; });
        });
        EXPECT_TRUE(loop.waitFor([&connected]() { return connected; }, WAIT));
        return client;
    }

    std::unique_ptr<oxio::RetainedDocuments> set;
};

TEST_F(RetainedDocumentsTest, RestartedBrokerGetsTheLastDocumentOfEachTopicAgainAndRemovalsStayRemoved)
{
    // A broker that keeps its retained messages on disk: it comes back with the copies it had.
    broker.stop();
    broker.addConfig("persistence true");
    broker.addConfig("persistence_location " + broker.dir() + "/");
    ASSERT_TRUE(broker.start()) << broker.error();
    Mqtt* client = connectedWithSet("documents");
    loop.call([&]() {
        EXPECT_EQ(set->publish("d/settings", "first"), 0);
        EXPECT_EQ(set->publish("d/settings", "second"), 0);
        EXPECT_EQ(set->publish("d/name", "pump", OnClose::Clear), 0);
        EXPECT_EQ(set->publish("d/removed", "stale"), 0);
        EXPECT_EQ(set->publish("d/forgotten", "left to the broker"), 0);
        set->forget("d/forgotten");
    });
    const Documents before{
        {"d/forgotten", "left to the broker"}, {"d/name", "pump"}, {"d/removed", "stale"}, {"d/settings", "second"}};
    std::optional<Documents> retained;
    for (int i = 0; i < 100 && retained != before; ++i) {
        retained = oxtest::retainedSnapshot(broker.port());
    }
    ASSERT_EQ(retained, before);

    broker.stop();
    ASSERT_TRUE(loop.waitFor([client]() { return client->registeredSocket() < 0; }, WAIT));
    // Not reaching the client while the broker is away: sent with the others on reconnection.
    loop.call([&]() {
        EXPECT_NE(set->clear("d/removed"), 0);
        EXPECT_NE(set->publish("d/late", "while away"), 0);
    });
    ASSERT_TRUE(broker.start()) << broker.error();
    // The broker's own copy of the forgotten document stays; the removed one is gone again.
    const Documents after{
        {"d/forgotten", "left to the broker"}, {"d/late", "while away"}, {"d/name", "pump"}, {"d/settings", "second"}};
    retained.reset();
    for (int i = 0; i < 100 && retained != after; ++i) {
        retained = oxtest::retainedSnapshot(broker.port());
    }
    EXPECT_EQ(retained, after);
    EXPECT_EQ(log.countExact("test re-sending documents\n"), 1u) << log.all();
    loop.call([&]() {
        EXPECT_EQ(set->payload("d/removed"), std::optional<std::string>(""));
        EXPECT_EQ(set->payload("d/forgotten"), std::nullopt);
    });
}

TEST_F(RetainedDocumentsTest, CloseClearsTheDocumentsOfTheRunningComponentOnlyAndEverythingArrives)
{
    Mqtt* client = connectedWithSet("closing");
    // Enough documents that the socket cannot take them at once.
    const std::string large(16 * 1024, 'x');
    loop.call([&]() {
        EXPECT_EQ(set->publish("c/name", "kept"), 0);
        for (int n = 0; n < 200; ++n) {
            EXPECT_EQ(set->publish("c/settings/" + std::to_string(n), large, OnClose::Clear), 0);
        }
        set->close();
        EXPECT_EQ(set->size(), 0u);
        client->close(oxtest::scaled(std::chrono::milliseconds(10000)));
    });
    EXPECT_EQ(oxtest::retainedSnapshot(broker.port()), (Documents{{"c/name", "kept"}}));
}

// Messages published right before a client is destroyed reach the broker, also when the
// socket cannot take them at once and input is waiting unread; the client says goodbye, so
// its last will is not published.
TEST_F(MqttBrokerTest, LastMessagesPublishedBeforeDestructionArrive)
{
    constexpr int COUNT = 600;
    std::atomic<int> received{0};
    std::atomic<int> wills{0};
    oxtest::PlainMqttClient counter([&](mosquitto*, const mosquitto_message* message, const mosquitto_property*) {
        if (std::string(message->topic) == "last/will") {
            ++wills;
        } else if (message->payloadlen > 0) {
            ++received;
        }
    });
    ASSERT_TRUE(counter.connect(broker.port(), "last/#"));

    MqttLastWill will("last/will", "gone", 0, false);
    Mqtt* client = newClient("last-words", true, &will);
    auto* echo = keep(std::make_unique<RecordingSubscription>("echo", nullptr));
    loop.call([&]() { client->subscribe("last/data", *echo, 0); });
    ASSERT_TRUE(waitSubscribed(client));
    const std::string payload(8 * 1024, 'y');
    loop.call([&]() {
        for (int i = 0; i < COUNT; ++i) {
            ASSERT_EQ(client->publish(nullptr, "last/data", static_cast<int>(payload.size()), payload.data(), 0,
                          false),
                0);
        }
        // Usually part of it still waits in the client now.
        clients.clear();
    });
    for (int i = 0; i < 1000 && received < COUNT; ++i) {
        std::this_thread::sleep_for(oxtest::scaled(10ms));
    }
    EXPECT_EQ(received, COUNT);
    // A message after the will would have arrived behind it.
    Mqtt* sentinel = newClient();
    publish(sentinel, "last/will", "", 0);
    publish(sentinel, "last/data", "end", 0);
    for (int i = 0; i < 500 && received <= COUNT; ++i) {
        std::this_thread::sleep_for(oxtest::scaled(10ms));
    }
    EXPECT_EQ(wills, 1); // the sentinel's own
}

} // namespace
