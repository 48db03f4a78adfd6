/*
 * Exercises an MQTT client against a real broker from the MqttBrokerTest fixture, covering
 * request/response with per-request response topics, replies sent from inside callbacks, blocking
 * waits from another thread, output queueing under back-pressure, and threaded-mode subscriptions.
 * Most tests create clients and subscriptions inside loop.call, because callbacks fire on the
 * fixture's loop thread, and then poll with loop.waitFor. State shared with callbacks is checked
 * again inside loop.call. Threaded-mode tests give the client its own mutex and poll from the test
 * thread instead. A subclass delays subscribe_v5 so that an acknowledgement is handled before the
 * caller returns.
 */
#include "liboxio/mqtt/mqtt_sub_wait.h"
#include "mqtt_broker_fixture.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Records one reqRsp callback call. topicNull keeps a null topic apart from an empty one, since
// topic is stored as "" in both cases.
struct Answer {
    bool timedOut;
    bool topicNull;
    std::string topic;
    std::string payload;
    unsigned int length;
};

// Returns every piece between separators, empty ones included. For example, "mqtt/req/resp/42/7/0"
// split on '/' gives six parts, and "a//b" gives {"a","","b"}.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(separator, start);
        // On the last piece pos is npos, so npos - start is larger than what remains and substr
        // takes the rest of the string.
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) {
            return parts;
        }
        start = pos + 1;
    }
}

} // namespace

TEST_F(MqttBrokerTest, RequestIsAnsweredOnItsOwnResponseTopic)
{
    Mqtt* responder = newClient();
    Mqtt* requester = newClient();
    std::vector<std::string> requestsSeen;
    int withoutResponseTopic = 0;
    loop.call([&]() {
        keep(responder->subscribeCb<MqttSubRespCb>(
            "svc/req",
            [&, responder](const char*, const char* payload, unsigned int length, const char* responseTopic) {
                // A plain publish carries no response topic; it is counted and not answered.
                if (responseTopic == nullptr) {
                    ++withoutResponseTopic;
                    return;
                }
                requestsSeen.push_back(responseTopic);
                std::string answer = "answer:" + std::string(payload, length);
                // Publishing on the requester's own response topic means only the matching reqRsp
                // callback receives the answer.
                responder->publish(nullptr, responseTopic, static_cast<int>(answer.size()), answer.data(), 0, false);
            },
            0));
    });
    ASSERT_TRUE(waitSubscribed(responder));

    std::vector<Answer> answers;
    std::unique_ptr<MqttReqRespCb> request;
    std::unique_ptr<MqttReqRespCb> second;
    loop.call([&]() {
        // The last argument is the time-out in seconds, as the timeoutArmed checks and the later
        // 3.5 s sleep show: 3 s here and 0 s for the second request.
        request = requester->reqRsp(
            "svc/req",
            [&](bool timedOut, const char* topic, const char* payload, unsigned int length) {
                answers.push_back(Answer{timedOut, topic == nullptr, topic != nullptr ? topic : "",
                    payload != nullptr ? std::string(payload, length) : "", length});
                // Released first thing, as its owners do; the later time-out must not come.
                request.reset();
            },
            "p1", 2, 1, 3);
        // The second request's callback records nothing, so only the first one adds to answers.
        second = requester->reqRsp("svc/req", [](bool, const char*, const char*, unsigned int) {}, "p2", 2, 0, 0);
        EXPECT_TRUE(request->timeoutArmed());
        EXPECT_FALSE(second->timeoutArmed()); // 0 s arms nothing
        // Two requests in the same second differ by the counter.
        auto a = split(request->topic(), '/');
        auto b = split(second->topic(), '/');
        ASSERT_EQ(a.size(), 6u);
        ASSERT_EQ(b.size(), 6u);
        EXPECT_EQ(a[0] + "/" + a[1] + "/" + a[2], "mqtt/req/resp");
        EXPECT_EQ(a[3], std::to_string(getpid()));
        EXPECT_NE(request->topic(), second->topic());
        // The counter is compared only when the fifth fields match; if the clock moved on between
        // the two requests, the topics already differ.
        if (a[4] == b[4]) {
            EXPECT_NE(a[5], b[5]);
        }
    });
    // The responder must have seen both requests, while only the first request records an answer.
    ASSERT_TRUE(loop.waitFor([&]() { return answers.size() == 1 && requestsSeen.size() == 2; }, WAIT));
    std::string firstTopic;
    loop.call([&]() {
        EXPECT_FALSE(answers[0].timedOut);
        // This relies on the broker delivering p1 and p2 in publish order, so the first seen
        // response topic belongs to the first request.
        EXPECT_EQ(answers[0].topic, requestsSeen[0]);
        EXPECT_EQ(answers[0].topic.rfind("mqtt/req/resp/", 0), 0u);
        EXPECT_EQ(answers[0].payload, "answer:p1");
        // The callback reset the owning pointer from inside itself.
        EXPECT_EQ(request, nullptr);
        firstTopic = answers[0].topic;
    });

    // A message without a response topic reaches the responder with null.
    publish(requester, "svc/req", "plain");
    ASSERT_TRUE(loop.waitFor([&]() { return withoutResponseTopic == 1; }, WAIT));
    // Past the first request's time-out: nothing more arrives for it. (The time-out is
    // long enough for the round trip on a busy machine.)
    std::this_thread::sleep_for(3500ms);
    loop.call([&]() {
        EXPECT_EQ(answers.size(), 1u);
        // Request objects are released on the loop thread, where they were created.
        second.reset();
    });
}

// A publish made inside a subscription callback must only queue the reply and must not register
// the socket for writing.
TEST_F(MqttBrokerTest, ReplyFromASubscriptionCallbackLeavesWithoutArmingWriteInterest)
{
    Mqtt* responder = newClient();
    Mqtt* requester = newClient();
    std::vector<bool> interestAfterReply;
    std::vector<std::string> replies;
    loop.call([&]() {
        keep(responder->subscribeCb("svc/echo",
            [&, responder](const char*, const char* payload, unsigned int length) {
                std::string reply(payload, length);
                responder->publish(nullptr, "svc/echo/reply", static_cast<int>(reply.size()), reply.data(), 0, false);
                // Queued only; the socket handler sends it once the read is done.
                interestAfterReply.push_back(responder->writeInterest());
            },
            0));
        keep(requester->subscribeCb("svc/echo/reply",
            [&](const char*, const char* payload, unsigned int length) { replies.emplace_back(payload, length); }, 0));
    });
    ASSERT_TRUE(waitSubscribed(responder));
    ASSERT_TRUE(waitSubscribed(requester));
    for (const char* text : {"one", "two", "three"}) {
        publish(requester, "svc/echo", text);
    }
    ASSERT_TRUE(loop.waitFor([&]() { return replies.size() == 3; }, WAIT));
    loop.call([&]() {
        EXPECT_EQ(replies, (std::vector<std::string>{"one", "two", "three"}));
        // One false per reply shows that none of the three callbacks armed write interest.
        EXPECT_EQ(interestAfterReply, (std::vector<bool>{false, false, false}));
        // Once all replies have gone out, nothing is left queued or watched.
        EXPECT_FALSE(responder->writeInterest());
        EXPECT_FALSE(responder->want_write());
    });
}

// No one subscribes to svc/nobody, so only the 1 s time-out can end the request.
TEST_F(MqttBrokerTest, RequestWithoutResponderTimesOut)
{
    Mqtt* requester = newClient();
    std::vector<Answer> answers;
    std::unique_ptr<MqttReqRespCb> request;
    loop.call([&]() {
        request = requester->reqRsp(
            "svc/nobody",
            [&](bool timedOut, const char* topic, const char* payload, unsigned int length) {
                // A non-null payload is stored as "x", so even an empty but non-null payload would
                // fail the check for "".
                answers.push_back(Answer{timedOut, topic == nullptr, "", payload == nullptr ? "" : "x", length});
            },
            "{}", 2, 0, 1);
    });
    ASSERT_TRUE(loop.waitFor([&]() { return !answers.empty(); }, WAIT));
    loop.call([&]() {
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].timedOut);
        EXPECT_TRUE(answers[0].topicNull);
        EXPECT_EQ(answers[0].payload, "");
        EXPECT_EQ(answers[0].length, 0u);
        request.reset();
    });
}

TEST_F(MqttBrokerTest, SubWaitHandsMessagesToAnotherThread)
{
    Mqtt* client = newClient();
    Mqtt* publisher = newClient();
    std::unique_ptr<MqttSubWait> waiter;
    // The waiter is created on the loop thread; the wait calls below block the test thread
    // instead.
    loop.call([&]() { waiter = MqttSubWait::createSubscription(*client, "w/t", 1); });
    ASSERT_TRUE(waitSubscribed(client));

    // Nothing there: the empty string after the time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter->wait(100), "");
    // 90 ms rather than 100 ms leaves room for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);

    // This thread blocks while the loop thread delivers.
    std::thread later([&]() {
        std::this_thread::sleep_for(50ms);
        publish(publisher, "w/t", "hello", 1);
    });
    // WAIT_FOREVER blocks until the publish made 50 ms later by the other thread has been
    // delivered.
    EXPECT_EQ(waiter->wait(MqttSubWait::WAIT_FOREVER), "hello");
    later.join();

    // An empty payload is told apart from none by waitPtr.
    publish(publisher, "w/t", "", 1);
    // waitPtr returns a pointer to an empty string for an empty payload, but null after a
    // time-out.
    std::unique_ptr<std::string> empty = waiter->waitPtr(30000);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(waiter->waitPtr(10));

    // waitv5 keeps the properties.
    loop.call([&]() { publisher->publishWithRespTopic("w/t", "w/answer", 3, "req", 1, false); });
    MqttDatav5 data = waiter->waitv5(30000);
    EXPECT_EQ(data.data(), "req");
    EXPECT_EQ(data.getResponseTopic(), "w/answer");
    // A moved-from MqttDatav5 is left with an empty response topic.
    MqttDatav5 moved(std::move(data));
    EXPECT_EQ(moved.getResponseTopic(), "w/answer");
    EXPECT_EQ(data.getResponseTopic(), "");

    // setData stores a value directly, so wait(0) returns it at once without any message.
    waiter->setData("local");
    EXPECT_EQ(waiter->wait(0), "local");
    // The subscription is released on the loop thread that delivers to it.
    loop.call([&]() { waiter.reset(); });
}

TEST_F(MqttBrokerTest, BurstFromTheLoopArrivesInOrderAndWriteInterestFollowsTheQueue)
{
    constexpr uint32_t COUNT = 10000;
    constexpr size_t SIZE = 1024;
    // The broker's own limit of queued messages per client (1000 by default) would drop
    // what the subscriber has not read yet; this is about the client, not that policy.
    broker.stop();
    // A value of 0 lifts the broker's queue limit, so a paused, slow subscriber loses nothing.
    broker.addConfig("max_queued_messages 0");
    ASSERT_TRUE(broker.start()) << broker.error();

    // The subscriber is another process in real life: its own loop thread here.
    oxtest::LoopThread subscriberLoop;
    std::unique_ptr<TimerFd> subscriberTick;
    std::unique_ptr<Mqtt> subscriber;
    std::unique_ptr<MqttSubCb> subscription;
    std::vector<uint32_t> received;
    bool corrupt = false;
    subscriberLoop.call([&]() {
        subscriberTick = std::make_unique<TimerFd>();
        subscriberTick->setup(TimerFd::createInterval(0, 50), &subscriberLoop.loop());
        // A separate loop thread and client keep the subscriber reading while the publisher's loop
        // is busy sending the burst.
        subscriber = std::make_unique<Mqtt>(nullptr, true);
        MqttSettings settings = subscriber->getMqttSettings();
        settings.port = broker.port();
        subscriber->setMqttSettings(settings);
        EXPECT_TRUE(subscriber->setup(&subscriberLoop.loop(), subscriberTick.get()));
        subscription = subscriber->subscribeCb(
            "b/data",
            [&](const char*, const char* payload, unsigned int length) {
                uint32_t sequence = 0;
                if (length != SIZE) {
                    corrupt = true;
                    return;
                }
                std::memcpy(&sequence, payload, sizeof(sequence));
                received.push_back(sequence);
            },
            0);
    });
    // The burst starts only after the broker has acknowledged the subscription, so no early
    // message is missed.
    ASSERT_TRUE(subscriberLoop.waitFor([&]() { return subscriber->outstandingSubscribes() == 0; }, WAIT));

    Mqtt* publisher = newClient();
    // Idle: nothing queued, no write interest.
    ASSERT_TRUE(loop.waitFor([&]() { return publisher->outstandingSubscribes() == 0; }, WAIT));
    loop.call([&]() {
        EXPECT_FALSE(publisher->want_write());
        EXPECT_FALSE(publisher->writeInterest());
    });

    bool queued = false;
    bool interest = false;
    // A broker that reads nothing: the socket fills up and the client must queue
    // instead of blocking its loop.
    broker.pause();
    loop.call([&]() {
        std::string payload(SIZE, 'x');
        for (uint32_t i = 0; i < COUNT; ++i) {
            std::memcpy(payload.data(), &i, sizeof(i));
            // publish still returns 0 when the socket is full; the remainder is held in the
            // client.
            ASSERT_EQ(publisher->publish(nullptr, "b/data", static_cast<int>(SIZE), payload.data(), 0, false), 0);
        }
        // What did not fit into the socket waits in the client, and then the loop
        // watches for the socket to become writable.
        queued = publisher->want_write();
        interest = publisher->writeInterest();
    });
    EXPECT_TRUE(queued);
    EXPECT_TRUE(interest);
    // The loop still runs while the output waits.
    EXPECT_TRUE(loop.call([&]() { EXPECT_TRUE(publisher->writeInterest()); }));
    broker.resume();
    ASSERT_TRUE(subscriberLoop.waitFor([&]() { return received.size() == COUNT || corrupt; }, 300s));
    subscriberLoop.call([&]() {
        EXPECT_FALSE(corrupt);
        // Stops at the first out-of-place index instead of reporting thousands of failures.
        for (uint32_t i = 0; i < received.size(); ++i) {
            if (received[i] != i) {
                ADD_FAILURE() << "message " << i << " carries " << received[i];
                break;
            }
        }
        // Teardown runs on the subscriber's loop thread, in the reverse order of creation.
        subscription.reset();
        subscriber.reset();
        subscriberTick.reset();
    });
    // Everything went out: write interest is off again.
    EXPECT_TRUE(loop.waitFor([&]() { return !publisher->writeInterest() && !publisher->want_write(); }, WAIT));
}

namespace {

// A threaded client whose subscribing thread is held up right after the library took a
// SUBSCRIBE, until the network thread has handled its acknowledgement: the order a loaded
// machine produces now and then. When the client keeps the acknowledgement waiting (it
// holds its state locked meanwhile), the hold-up ends after a short while.
class HeldUpSubscriber : public Mqtt {
public:
    using Mqtt::Mqtt;

    // After a successful subscribe, waits up to 30 s for the acknowledgement numbered m_heldUp + 1
    // to arrive, then up to 200 ms for its handler to finish. It then counts itself, so the next
    // subscribe waits for the next acknowledgement.
    int subscribe_v5(int* mid, const char* sub, int qos, int options, const mosquitto_property* properties) override
    {
        int rc = Mqtt::subscribe_v5(mid, sub, qos, options, properties);
        if (rc == MOSQ_ERR_SUCCESS) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait_for(lock, 30s, [this] { return m_arrived > m_heldUp; });
            // If on_subscribe cannot finish while this thread still holds the client's state, this
            // wait ends after 200 ms instead of blocking both threads.
            m_cond.wait_for(lock, 200ms, [this] { return m_handled > m_heldUp; });
            ++m_heldUp;
        }
        return rc;
    }

protected:
    // Counting both before and after the base handler lets subscribe_v5 tell apart an
    // acknowledgement that has arrived from one that has been fully handled.
    void on_subscribe(int mid, int qosCount, const int* grantedQos) override
    {
        count(m_arrived);
        Mqtt::on_subscribe(mid, qosCount, grantedQos);
        count(m_handled);
    }

private:
    void count(int& counter)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++counter;
        }
        // Notifies after the lock is released, so woken waiters can take it at once.
        m_cond.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_arrived = 0;
    int m_handled = 0;
    int m_heldUp = 0;
};

} // namespace

// The acknowledgement is handled before subscribe_v5 returns, yet outstandingSubscribes must still
// fall to 0 and the subscription must still deliver.
TEST_F(MqttBrokerTest, ThreadedModeSubscriptionAcknowledgedBeforeItsIdIsNotedCompletes)
{
    std::mutex clientMutex;
    auto threaded = std::make_unique<HeldUpSubscriber>("held-up-client", true);
    MqttSettings settings = threaded->getMqttSettings();
    settings.port = broker.port();
    threaded->setMqttSettings(settings);
    std::atomic<int> connected{0};
    auto holder = threaded->addMqttConnectionCb([&connected](bool up) {
        if (up) {
            ++connected;
        }
    });
    ASSERT_TRUE(threaded->setup(clientMutex));
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    // In threaded mode nothing runs on the fixture's loop, so the test thread polls the atomic
    // counter set by the connection callback.
    while (connected == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(connected, 0);

    auto waiter = MqttSubWait::createSubscription(*threaded, "held/in", 1);
    // The request was acknowledged: it must not stay outstanding.
    deadline = std::chrono::steady_clock::now() + WAIT;
    while (threaded->outstandingSubscribes() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(threaded->outstandingSubscribes(), 0u);

    Mqtt* loopClient = newClient();
    publish(loopClient, "held/in", "through", 1);
    EXPECT_EQ(waiter->wait(30000), "through");

    waiter.reset();
    threaded.reset();
}

// A threaded client receives on its library thread and publishes back to a loop-driven client.
TEST_F(MqttBrokerTest, ThreadedModeDeliversOnLibraryThread)
{
    std::mutex clientMutex;
    auto threaded = std::make_unique<Mqtt>("threaded-client", true);
    MqttSettings settings = threaded->getMqttSettings();
    settings.port = broker.port();
    threaded->setMqttSettings(settings);
    std::atomic<int> connected{0};
    auto holder = threaded->addMqttConnectionCb([&connected](bool up) {
        if (up) {
            ++connected;
        }
    });
    ASSERT_TRUE(threaded->setup(clientMutex));
    auto waiter = MqttSubWait::createSubscription(*threaded, "th/in", 1);

    Mqtt* loopClient = newClient();
    std::unique_ptr<MqttSubWait> back;
    loop.call([&]() { back = MqttSubWait::createSubscription(*loopClient, "th/out", 1); });
    ASSERT_TRUE(waitSubscribed(loopClient));
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    // Both the connection and the acknowledgement of th/in are needed before publishing, or the
    // first message could be missed.
    while ((connected == 0 || threaded->outstandingSubscribes() != 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(threaded->outstandingSubscribes(), 0u);

    publish(loopClient, "th/in", "to-threaded", 1);
    EXPECT_EQ(waiter->wait(30000), "to-threaded");
    EXPECT_EQ(threaded->publish(nullptr, "th/out", 4, "back", 1, false), 0);
    EXPECT_EQ(back->wait(30000), "back");

    // The waiter is dropped before its client; back is dropped on the loop thread of the client it
    // belongs to.
    waiter.reset();
    threaded.reset();
    loop.call([&]() { back.reset(); });
}
