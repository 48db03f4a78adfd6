#pragma once

#include "liboxio/mqtt/mosquitto_client.h"
#include "liboxio/mqtt/mqtt_lib_init.h"
#include "liboxio/mqtt/mqtt_settings.h"
#include "liboxio/mqtt/mqtt_subscription.h"
#include "liboxio/mqtt/mqtt_subscription_table.h"
#include "liboxio/runtime/event_epoll.h"
#include "liboxio/runtime/fd_registration.h"
#include "liboxio/runtime/time_tick.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Epoll;
class TimerFd;

// The MQTT version 5 client of every daemon. In loop mode (setup with a loop and a tick
// source) the broker socket is a registration of the loop, every callback runs on the
// loop's thread and the tick keeps the connection alive, retries unacknowledged
// subscriptions and reconnects. In threaded mode libmosquitto's own thread drives it and
// the given mutex guards the client's state.
class Mqtt : public MqttLibInit, public MosquittoClient, public EventEpollCallback, public ITimeTick {
public:
    using ConnectionCb = std::function<void(bool)>;

    // A null id lets the library choose one. Does not connect.
    Mqtt(const char* clientId, bool cleanSession);
    virtual ~Mqtt();

    void setMqttSettings(MqttSettings settings);
    // Takes effect at the next setup().
    void setMqttSettingsLastWill(MqttLastWill lastWill);
    const MqttSettings& getMqttSettings() const { return m_settings; }

    // Loop mode; both pointers are required.
    virtual bool setup(Epoll* loop, TimerFd* timer);
    // Loop mode: ends the connection without losing what was published before. Writes out
    // everything the library still holds, says goodbye (DISCONNECT, so no last will), lets
    // the broker read all of it and waits for the broker to close its side, at most
    // `timeout`; then closes the socket. Takes the client off its loop and tick source, so
    // that it can run after the loop has ended; the destructor calls it. A later setup()
    // connects again. The connection callbacks are told false.
    void close(std::chrono::milliseconds timeout = DEFAULT_CLOSE_TIMEOUT);
    static constexpr std::chrono::milliseconds DEFAULT_CLOSE_TIMEOUT{2000};
    // Threaded mode.
    bool setup(std::mutex& mutex);

    // The callback is told true on every connection acknowledgement and false on every
    // disconnection, for as long as the caller keeps the returned holder.
    std::shared_ptr<ConnectionCb> addMqttConnectionCb(ConnectionCb callback);
    // Runs `callback` once, on the client's thread, as soon as the broker has acknowledged
    // the connection and every subscription made until then (at once when that holds
    // already): from then on a message published on a subscribed topic reaches this client.
    // A daemon tells the service manager it is ready here.
    void whenSubscribed(std::function<void()> callback);

    // False only for an empty topic or qos > 2. A subscription of another client moves here.
    virtual bool subscribe(const std::string& topic, IMqttSubscription& subscription, unsigned int qos);
    void removeSubscription(IMqttSubscription& subscription);
    std::unique_ptr<MqttSubCb> subscribeCb(const std::string& topic, MqttSubCb::CbFunc_t callback, int qos);
    template <class Subscription>
    std::unique_ptr<Subscription> subscribeCb(const std::string& topic, typename Subscription::CbFunc_t callback,
        int qos);

    // mosquitto result codes (0 = success); `mid` may be null.
    virtual int publish(int* mid, const char* topic, int payloadLength, const void* payload, int qos, bool retain);
    virtual int publish_v5(int* mid, const char* topic, int payloadLength, const void* payload, int qos, bool retain,
        const mqtt5__property* properties);
    virtual bool publishWithRespTopic(const std::string& topic, const std::string& responseTopic, int payloadLength,
        const void* payload, int qos, bool retain);

    // Publishes a request with a fresh response topic that `callback` listens on; the
    // callback is told timedOut after `timeoutSeconds` (0: never). Keep the result until done.
    std::unique_ptr<MqttReqRespCb> reqRsp(const std::string& topic,
        std::function<void(bool, const char*, const char*, unsigned int)> callback, const void* payload,
        unsigned int length, int qos, unsigned int timeoutSeconds);

    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override;
    int timeTick(unsigned int ticks, const TimerFd* timer) override;

    virtual bool mqttUnsubscribe(const std::string& topic);
    int mqttConnect();
    void mqttAuthenticateWithUser();
    bool checkSocket();
    int resubToAllTopics();
    static std::string printErrno(int rc);

    // Loop mode: reading from the broker pauses while more than `highWater` publishes are
    // queued in the client and not yet written (QoS 0) or acknowledged (QoS 1 and 2), and
    // resumes once no more than `lowWater` are (or the queue is empty). Requires
    // lowWater < highWater; false otherwise.
    bool setOutputLimits(size_t highWater, size_t lowWater);
    // Four publishes answer one set request of the busiest daemon, the largest ~4 KB: at
    // most ~1 MB waits in the client while the broker is slow.
    static constexpr size_t DEFAULT_HIGH_WATER = 256;
    static constexpr size_t DEFAULT_LOW_WATER = 64;

    // Observers for diagnostics and tests.
    bool writeInterest() const { return m_writeInterest; }
    bool readingPaused() const { return m_readingPaused; }
    size_t queuedPublishes() const { return m_queuedPublishes; }
    int registeredSocket() const { return m_registration.fd(); }
    unsigned int reconnectFailures() const { return m_reconnectFailures; }
    size_t outstandingSubscribes() const;
    bool verbose() const { return m_verbose; }

protected:
    void on_connect_v5(int rc, int flags, const mqtt5__property* properties) override;
    void on_disconnect_v5(int rc, const mqtt5__property* properties) override;
    void on_publish(int mid) override;
    void on_message_v5(const mosquitto_message* message, const mqtt5__property* properties) override;
    void on_subscribe(int mid, int qosCount, const int* grantedQos) override;
    void on_unsubscribe(int mid) override;

private:
    std::unique_lock<std::mutex> lockClient() const;
    void notifyConnection(bool connected);
    void notifyIfSubscribed();
    void sendSubscribe(const std::string& topic, int qos, const char* failureFormat);
    void updateWriteInterest();
    bool registerSocket(int fd);
    void forgetSocket();
    // The steps of close(); each false when the connection is gone or the time is up.
    bool writeQueued(std::chrono::steady_clock::time_point deadline);
    bool sendDisconnect(std::chrono::steady_clock::time_point deadline);
    void awaitBrokerClose(std::chrono::steady_clock::time_point deadline);
    bool checkSocket(bool reconnectNow);
    void updateReadingPause(bool outputQueued);
    void publishLeft();

    // The socket is libmosquitto's: the registration borrows it.
    FdRegistration m_registration;
    MqttSettings m_settings;
    std::atomic<bool> m_writeInterest{false};
    // The socket handler is reading: what its callbacks queue is written right after.
    std::atomic<bool> m_reading{false};
    bool m_verbose = false;
    unsigned int m_reconnectFailures = 0;
    std::list<std::weak_ptr<ConnectionCb>> m_connectionCbs;
    std::list<std::function<void()>> m_subscribedCbs;
    std::list<MqttTopic> m_outstanding;
    MqttSubscriptionTable m_table;
    std::mutex* m_mutex = nullptr;
    // The last state the connection callbacks were told.
    std::optional<bool> m_lastNotified;
    // A reconnect made the TCP connection; CONNACK has not arrived yet.
    bool m_awaitingConnack = false;
    // Publishes accepted by the library and not yet reported back by it (on_publish), since
    // its output queue was last empty. A count and not bytes: the library reports a message
    // by its id only, and a count is exact without a table of sizes per id.
    std::atomic<size_t> m_queuedPublishes{0};
    size_t m_highWater = DEFAULT_HIGH_WATER;
    size_t m_lowWater = DEFAULT_LOW_WATER;
    bool m_readingPaused = false;
};

template <class Subscription>
std::unique_ptr<Subscription> Mqtt::subscribeCb(const std::string& topic, typename Subscription::CbFunc_t callback,
    int qos)
{
    auto subscription = std::make_unique<Subscription>(std::move(callback), topic);
    subscribe(topic, *subscription, static_cast<unsigned int>(qos));
    return subscription;
}

namespace oxio {

// The number that follows `prefix` in `topic` ("%u" after the prefix); none unless
// exactly one number was converted.
std::optional<unsigned int> mqttExtractNumbFromTopic(const std::string& topic, const std::string& prefix);
// The rest of `topic` after `prefix`; none when the topic does not start with the prefix
// or has nothing after it.
std::optional<std::string> mqttExtractStringFromTopic(const std::string& topic, const std::string& prefix);

} // namespace oxio
