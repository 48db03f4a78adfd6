#include "liboxio/mqtt/mqtt.h"

#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/timer_fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <ctime>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

using oxio::Log;

namespace {
constexpr int16_t SUBSCRIBE_RETRY_TICKS = 10;
constexpr uint32_t SESSION_NEVER_EXPIRES = 4294967295u;
} // namespace

Mqtt::Mqtt(const char* clientId, bool cleanSession)
    : MqttLibInit(), MosquittoClient(clientId, cleanSession), EventEpollCallback(nullptr)
{
    if (!valid()) {
        Log::printOxSystemLog(3, "error Mqtt, creating the mosquitto client failed (%i)\n", errno);
    }
    int_option(MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    m_settings = MqttSettings::createConfigFromRuntime();
    m_settings.clientId = clientId != nullptr ? clientId : "";
    m_settings.cleanSession = cleanSession;
    m_table.unsubscribeFunction = [this](const std::string& topic) {
        // A topic nobody listens to any more must not be subscribed again by the retry.
        m_outstanding.remove_if([&topic](const MqttTopic& request) { return request.topic == topic; });
        mqttUnsubscribe(topic);
        notifyIfSubscribed();
    };
}

Mqtt::~Mqtt()
{
    {
        // A client that goes away tells nobody about its own disconnection: the owners of
        // the callbacks may be half destroyed themselves.
        std::unique_lock<std::mutex> lock = lockClient();
        m_connectionCbs.clear();
        m_subscribedCbs.clear();
    }
    if (m_mutex != nullptr) {
        disconnect();
        // The network thread ends by itself once the client is disconnected; cancelling it
        // could leave it inside a callback holding the client mutex.
        loop_stop(false);
    } else {
        close();
    }
    unregTimerCallback();
    std::vector<IMqttSubscription*> subscriptions;
    {
        std::unique_lock<std::mutex> lock = lockClient();
        m_table.unsubscribeFunction = nullptr;
        subscriptions = m_table.takeAll();
    }
    for (IMqttSubscription* subscription : subscriptions) {
        if (subscription->m_client == this) {
            subscription->m_client = nullptr;
            subscription->onCancle();
        }
    }
}

std::unique_lock<std::mutex> Mqtt::lockClient() const
{
    return m_mutex != nullptr ? std::unique_lock<std::mutex>(*m_mutex) : std::unique_lock<std::mutex>();
}

void Mqtt::setMqttSettings(MqttSettings settings)
{
    m_settings = std::move(settings);
    // Re-initialising closes the socket behind the loop's back.
    m_registration.reset();
    int rc = reinitialise(m_settings.clientId.empty() ? nullptr : m_settings.clientId.c_str(),
        m_settings.cleanSession);
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::printOxSystemLog(3, "mqtt, error reinit after set settings (%i)\n", rc);
    }
    int_option(MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
}

void Mqtt::setMqttSettingsLastWill(MqttLastWill lastWill)
{
    m_settings.lastWill = std::make_unique<MqttLastWill>(std::move(lastWill));
}

void Mqtt::mqttAuthenticateWithUser()
{
    if (m_settings.username.empty()) {
        return;
    }
    int rc = username_pw_set(m_settings.username.c_str(), m_settings.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::printOxSystemLog(3, "error settings username and password in mqtt (%i)\n", rc);
    }
}

int Mqtt::mqttConnect()
{
    mosquitto_property* properties = nullptr;
    if (!m_settings.cleanSession && !m_settings.clientId.empty()) {
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, SESSION_NEVER_EXPIRES);
    }
    int rc = connect_bind_v5(m_settings.host.c_str(), m_settings.port, m_settings.keepAlive, nullptr, properties);
    mosquitto_property_free_all(&properties);
    return rc;
}

namespace {

void applyLastWill(MosquittoClient& client, const MqttSettings& settings)
{
    if (settings.lastWill) {
        const MqttLastWill& will = *settings.lastWill;
        client.will_set_v5(will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(), will.qos,
            will.retain, nullptr);
    } else {
        client.will_clear();
    }
}

} // namespace

bool Mqtt::setup(Epoll* loop, TimerFd* timer)
{
    if (loop == nullptr || timer == nullptr) {
        return false;
    }
    setEpollHandle(loop);
    if (registeredTimer() != timer) {
        unregTimerCallback();
        regTimerCallback(*timer);
    }
    m_reconnectFailures = 0;
    if (socket() < 0) {
        mqttAuthenticateWithUser();
        applyLastWill(*this, m_settings);
        int rc = mqttConnect();
        if (rc != MOSQ_ERR_SUCCESS) {
            Log::printOxSystemLog(3, "error Mqtt, connect to broker failed with: %i %s\n", rc, printErrno(rc).c_str());
            return false;
        }
    }
    int fd = socket();
    if (fd < 0) {
        Log::printOxSystemLog(3, "error Mqtt, retrieving socket from mosquitto results in -1\n");
        return false;
    }
    if (fd == m_registration.fd()) {
        return true;
    }
    m_writeInterest = want_write();
    if (!registerSocket(fd)) {
        Log::printOxSystemLog(3, "error Mqtt, adding fd to event loop\n");
        return false;
    }
    return true;
}

bool Mqtt::setup(std::mutex& mutex)
{
    m_mutex = &mutex;
    mqttAuthenticateWithUser();
    applyLastWill(*this, m_settings);
    int rc = mqttConnect();
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::printOxSystemLog(3, "error Mqtt, connect to broker failed with: %i %s\n", rc, printErrno(rc).c_str());
    }
    // Started also after a failed connect: the network thread keeps trying.
    int threadRc = loop_start();
    if (threadRc != MOSQ_ERR_SUCCESS) {
        Log::printOxSystemLog(3, "error Mqtt, starting the network thread failed with: %i %s\n", threadRc,
            printErrno(threadRc).c_str());
    }
    return rc == MOSQ_ERR_SUCCESS && threadRc == MOSQ_ERR_SUCCESS;
}

std::shared_ptr<Mqtt::ConnectionCb> Mqtt::addMqttConnectionCb(ConnectionCb callback)
{
    if (!callback) {
        return nullptr;
    }
    auto holder = std::make_shared<ConnectionCb>(std::move(callback));
    std::unique_lock<std::mutex> lock = lockClient();
    m_connectionCbs.push_back(holder);
    return holder;
}

void Mqtt::whenSubscribed(std::function<void()> callback)
{
    if (!callback) {
        return;
    }
    std::unique_lock<std::mutex> lock = lockClient();
    m_subscribedCbs.push_back(std::move(callback));
    notifyIfSubscribed();
}

void Mqtt::notifyIfSubscribed()
{
    if (m_subscribedCbs.empty() || m_lastNotified != true || !m_outstanding.empty()) {
        return;
    }
    // Taken first: a callback may subscribe again or destroy its owner.
    std::list<std::function<void()>> callbacks;
    callbacks.swap(m_subscribedCbs);
    for (std::function<void()>& callback : callbacks) {
        callback();
    }
}

void Mqtt::notifyConnection(bool connected)
{
    if (!connected && m_lastNotified.has_value() && !*m_lastNotified) {
        return; // every failed attempt of a series ends in a disconnection: tell it once
    }
    m_lastNotified = connected;
    for (auto it = m_connectionCbs.begin(); it != m_connectionCbs.end();) {
        std::shared_ptr<ConnectionCb> holder = it->lock();
        if (!holder) {
            it = m_connectionCbs.erase(it);
            continue;
        }
        ++it;
        if (*holder) {
            (*holder)(connected);
        }
    }
}

bool Mqtt::registerSocket(int fd)
{
    // A program started by this process must not inherit the connection: a copy kept open
    // there would keep the socket in the loop's epoll set after the library closed it, and
    // the loop would go on reporting events for a registration that no longer exists.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    // A socket registered before was the library's too, and closed by it by now.
    forgetSocket();
    m_readingPaused = false;
    if (!m_registration.reset(*getEpollHandle(), fd, *this, FdRegistration::Ownership::Borrowed, m_writeInterest)) {
        m_registration.reset();
        return false;
    }
    return true;
}

void Mqtt::forgetSocket()
{
    // Closing the socket has already taken it out of the epoll set.
    m_registration.forget();
}

namespace {

int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    pollfd entry{fd, events, 0};
    const int left = millisecondsLeft(deadline);
    return left > 0 && ::poll(&entry, 1, left) > 0 && (entry.revents & (events | POLLERR | POLLHUP)) != 0;
}

// DISCONNECT with reason "normal disconnection" and no properties, the same two bytes in
// protocol versions 3.1.1 and 5.
constexpr unsigned char DISCONNECT_PACKET[] = {0xE0, 0x00};

} // namespace

void Mqtt::close(std::chrono::milliseconds timeout)
{
    if (m_mutex != nullptr) {
        return;
    }
    // Nothing may drive the library behind the close: no socket events, no reconnecting tick.
    m_registration.reset();
    unregTimerCallback();
    if (socket() < 0) {
        return;
    }
    // Nothing is lost on the way out: the library's queue is written first, and the socket
    // is closed only once the broker has read everything and closed its side. Closed
    // earlier, with input unread (a late acknowledgement, a message on a subscription), the
    // kernel would answer with a reset instead of the end of the stream and drop what it
    // had not sent yet; the broker would then also publish the last will.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (writeQueued(deadline) && sendDisconnect(deadline) && ::shutdown(socket(), SHUT_WR) == 0) {
        awaitBrokerClose(deadline);
    }
    // Re-initialising closes the socket without writing again and without callbacks.
    const int rc = reinitialise(m_settings.clientId.empty() ? nullptr : m_settings.clientId.c_str(),
        m_settings.cleanSession);
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::printOxSystemLog(3, "mqtt, error reinit after close (%i)\n", rc);
    }
    int_option(MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    m_writeInterest = false;
    m_readingPaused = false;
    m_queuedPublishes = 0;
    m_awaitingConnack = false;
    notifyConnection(false);
}

bool Mqtt::writeQueued(std::chrono::steady_clock::time_point deadline)
{
    while (want_write()) {
        if (socket() < 0 || !waitFor(socket(), POLLOUT, deadline)) {
            return false;
        }
        const int rc = loop_write(1);
        if (rc != MOSQ_ERR_SUCCESS) {
            Log::printOxSystemLog(4, "mqtt, writing at close failed (%i)\n", rc);
            return false;
        }
    }
    return socket() >= 0;
}

bool Mqtt::sendDisconnect(std::chrono::steady_clock::time_point deadline)
{
    // Written here and not through the library: after writing its own DISCONNECT it would
    // close the socket at once. The library's queue is empty, so this starts a new packet.
    size_t sent = 0;
    while (sent < sizeof(DISCONNECT_PACKET)) {
        const ssize_t n = ::send(socket(), DISCONNECT_PACKET + sent, sizeof(DISCONNECT_PACKET) - sent,
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waitFor(socket(), POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

void Mqtt::awaitBrokerClose(std::chrono::steady_clock::time_point deadline)
{
    // What arrives meanwhile is dropped: the client is done with this connection.
    char buffer[4096];
    while (waitFor(socket(), POLLIN, deadline)) {
        const ssize_t n = ::recv(socket(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return;
        }
    }
}

bool Mqtt::setOutputLimits(size_t highWater, size_t lowWater)
{
    if (lowWater >= highWater) {
        return false;
    }
    m_highWater = highWater;
    m_lowWater = lowWater;
    return true;
}

void Mqtt::updateReadingPause(bool outputQueued)
{
    // Every request read from the broker may be answered by publishes. When the broker
    // takes them slower than they come, the library would queue them without limit while
    // more requests are read; paused, the unread requests wait at the broker, under its
    // own limits. The tick's housekeeping (keep-alive) goes on meanwhile.
    if (!outputQueued) {
        // Written and nothing queued: what still waits for an acknowledgement (QoS 1 and
        // 2) is not held back by reading, and reading is what brings the acknowledgement.
        m_queuedPublishes = 0;
    }
    size_t queued = m_queuedPublishes;
    bool paused = m_readingPaused ? queued > m_lowWater : queued > m_highWater;
    if (paused != m_readingPaused && m_verbose) {
        Log::printOxSystemLog(7, "mqtt, reading %s with %zu publishes queued\n", paused ? "paused" : "resumed",
            queued);
    }
    m_readingPaused = paused;
}

void Mqtt::publishLeft()
{
    // Acknowledgements of publishes queued before a reset of the count must not wrap it.
    size_t queued = m_queuedPublishes;
    while (queued > 0 && !m_queuedPublishes.compare_exchange_weak(queued, queued - 1)) {
    }
}

void Mqtt::updateWriteInterest()
{
    // Output queued outside the loop's socket handler (a publish from a timer, a work
    // item, another thread) would otherwise wait for the next tick.
    if (m_mutex != nullptr || m_registration.fd() < 0 || m_writeInterest || m_reading) {
        return;
    }
    if (socket() != m_registration.fd() || !want_write()) {
        return;
    }
    bool expected = false;
    if (m_writeInterest.compare_exchange_strong(expected, true)) {
        m_registration.setWriteInterest(true);
    }
}

bool Mqtt::checkSocket()
{
    return checkSocket(true);
}

bool Mqtt::checkSocket(bool reconnectNow)
{
    int fd = socket();
    if (fd >= 0 && fd == m_registration.fd()) {
        bool want = want_write();
        updateReadingPause(want);
        if (m_writeInterest == want && m_registration.readInterest() == !m_readingPaused) {
            return true;
        }
        m_writeInterest = want;
        return m_registration.setInterest(!m_readingPaused, want);
    }
    forgetSocket();
    if (fd < 0) {
        if (!reconnectNow) {
            return true;
        }
        if (m_verbose || m_reconnectFailures == 0) {
            Log::printOxSystemLog(7, "mqtt, reconnecting with broker\n");
        }
        int rc = reconnect();
        if (rc != MOSQ_ERR_SUCCESS) {
            if (m_verbose || m_reconnectFailures == 0) {
                Log::printOxSystemLog(3, "error Mqtt, mosquitto reconnecting failed with:%i %s\n", rc,
                    printErrno(rc).c_str());
            }
            ++m_reconnectFailures;
            return true;
        }
        fd = socket();
        if (fd < 0) {
            ++m_reconnectFailures;
            return true;
        }
        m_awaitingConnack = true;
    }
    m_writeInterest = want_write();
    return registerSocket(fd);
}

int Mqtt::handleFdEvent(int fd, bool readable, bool writable, bool, bool)
{
    if (fd == -1 && m_registration.fd() == -1) {
        // The library closed the socket while an earlier handler of the same batch ran
        // (keep-alive time-out); this event belongs to the closed socket.
        if (!checkSocket(m_reconnectFailures == 0)) {
            Log::printOxSystemLog(3, "error Mqtt in  handleFdEvent, checkSocket failed\n");
            return -1;
        }
        return 0;
    }
    if (fd == -1 || fd != m_registration.fd()) {
        Log::printOxSystemLog(3, "error Mqtt, parameter is invalid file descriptor fd:%i\n", fd);
        return -1;
    }
    // While a series of failed connection attempts is under way its first failure has
    // been reported; the read errors of the following attempts say nothing new, and a
    // refused login would otherwise log once per tick for as long as it is refused.
    bool report = m_verbose || m_reconnectFailures == 0;
    // Reading is paused for the loop; a caller that reports readability anyway is not followed.
    if (readable && !m_readingPaused) {
        m_reading = true;
        int rc = loop_read(1);
        m_reading = false;
        if (rc != MOSQ_ERR_SUCCESS && report) {
            Log::printOxSystemLog(3, "error in mqtt, loop_read returned %i %s\n", rc, printErrno(rc).c_str());
        }
    }
    // Replies published by the subscription callbacks of that read were only queued by the
    // library; they leave now, and write interest is armed below only for what the socket
    // would not take. With write interest already armed the socket is full: the loop says
    // when it takes more. A read that ended the connection leaves nothing to write.
    bool queuedByRead = readable && !m_readingPaused && !m_writeInterest && want_write();
    if ((writable || queuedByRead) && socket() >= 0) {
        int rc = loop_write(1);
        if (rc != MOSQ_ERR_SUCCESS && report) {
            Log::printOxSystemLog(3, "error in mqtt, loop_write returned %i %s\n", rc, printErrno(rc).c_str());
        }
    }
    if (!readable && !writable) {
        Log::printOxSystemLog(3, "error Mqtt, special error on fd detected, fd:%i\n", fd);
        int rc = disconnect();
        if (socket() >= 0) {
            // DISCONNECT is still queued; a failing write makes the library close the socket.
            loop_write(1);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            Log::printOxSystemLog(3, "error in mqtt, handleFdEvent disconnect returned:%i %s\n", rc,
                printErrno(rc).c_str());
        }
        if (socket() >= 0) {
            Log::printOxSystemLog(3, "error in mqtt, handleFdEvent disconnect failed to close socket, exiting\n");
            return -1;
        }
        forgetSocket();
    }
    // A lost connection is retried at once; the attempts of a failing series wait for the
    // tick, or a broker that accepts and then refuses would be hammered without pause.
    if (!checkSocket(m_reconnectFailures == 0)) {
        Log::printOxSystemLog(3, "error Mqtt in  handleFdEvent, checkSocket failed\n");
        return -1;
    }
    return 0;
}

int Mqtt::timeTick(unsigned int, const TimerFd*)
{
    int rc = loop_misc();
    if (rc != MOSQ_ERR_SUCCESS && m_verbose) {
        Log::printOxSystemLog(3, "error Mqtt in timerTick, loop_misc failed with:%i %s\n", rc, printErrno(rc).c_str());
    }
    if (m_registration.fd() >= 0 && !m_outstanding.empty()) {
        for (MqttTopic& request : m_outstanding) {
            if (request.retryCountdown != 0) {
                --request.retryCountdown;
                continue;
            }
            request.retryCountdown = SUBSCRIBE_RETRY_TICKS;
            int mid = 0;
            rc = subscribe_v5(&mid, request.topic.c_str(), request.qos, 0, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                Log::printOxSystemLog(3, "error Mqtt, subscribe() failed in timeTick with:%i %s\n", rc,
                    printErrno(rc).c_str());
            } else {
                request.mid = mid;
            }
        }
    }
    if (!checkSocket()) {
        Log::printOxSystemLog(3, "error Mqtt in timerTick, checkSocket failed\n");
        return -1;
    }
    return 0;
}

void Mqtt::on_connect_v5(int rc, int, const mqtt5__property*)
{
    std::unique_lock<std::mutex> lock = lockClient();
    m_awaitingConnack = false;
    if (rc != 0) {
        // Refused (bad credentials, broker not ready): no connection to report or to
        // subscribe on; the broker closes the socket and the next tick tries again.
        if (m_verbose || m_reconnectFailures == 0) {
            Log::printOxSystemLog(3, "error Mqtt, broker refused the connection with:%i\n", rc);
        }
        ++m_reconnectFailures;
        return;
    }
    if (m_verbose || m_reconnectFailures != 0) {
        Log::printOxSystemLog(5, "mqtt on_connect cb with rc: %i after %u\n", rc, m_reconnectFailures);
    }
    m_reconnectFailures = 0;
    // Output queued before the connection is counted no more.
    m_queuedPublishes = 0;
    if (m_verbose) {
        Log::printOxSystemLog(7, "mqtt re-subscribing to all topic\n");
    }
    resubToAllTopics();
    notifyConnection(true);
    notifyIfSubscribed();
}

void Mqtt::on_disconnect_v5(int rc, const mqtt5__property*)
{
    std::unique_lock<std::mutex> lock = lockClient();
    if (m_verbose) {
        Log::printOxSystemLog(7, "mqtt on_disconnect cb with %i\n", rc);
    }
    if (m_mutex == nullptr && socket() < 0) {
        forgetSocket();
    }
    // The library drops what was queued with the connection.
    m_queuedPublishes = 0;
    if (m_awaitingConnack) {
        // A connection that dies before its acknowledgement (a broker shutting down
        // still accepts) is one more failed attempt of the series, not a new outage.
        m_awaitingConnack = false;
        ++m_reconnectFailures;
    }
    notifyConnection(false);
}

void Mqtt::on_publish(int mid)
{
    // For QoS 0 the library calls this once the message is written, for QoS 1 and 2 when
    // it is acknowledged.
    publishLeft();
    if (m_verbose) {
        Log::printOxSystemLog(7, "mqtt on_publish cb with mid: %i\n", mid);
    }
}

void Mqtt::on_unsubscribe(int mid)
{
    if (m_verbose) {
        Log::printOxSystemLog(7, "mqtt on_unsubscribe cb with mid: %i\n", mid);
    }
}

void Mqtt::on_subscribe(int mid, int qosCount, const int* grantedQos)
{
    std::unique_lock<std::mutex> lock = lockClient();
    if (m_verbose) {
        Log::printOxSystemLog(7, "mqtt on_subscribe cb with mid: %i qos_count: %i granted_qos: %i\n", mid, qosCount,
            (qosCount > 0 && grantedQos != nullptr) ? grantedQos[0] : -1);
    }
    for (auto it = m_outstanding.begin(); it != m_outstanding.end(); ++it) {
        if (it->mid == mid) {
            m_outstanding.erase(it);
            break;
        }
    }
    notifyIfSubscribed();
}

void Mqtt::on_message_v5(const mosquitto_message* message, const mqtt5__property* properties)
{
    std::unique_lock<std::mutex> lock = lockClient();
    if (m_verbose) {
        Log::printOxSystemLog(7, "mqtt on_message cb v5\n");
    }
    std::vector<IMqttSubscription*>& delivery = m_table.collect(message->topic);
    if (delivery.empty()) {
        Log::printOxSystemLog(3, "error mqtt no callback for topic %s found\n", message->topic);
        return;
    }
    // Subscriptions removed by a callback are nulled in the list and skipped.
    for (size_t i = 0; i < delivery.size(); ++i) {
        IMqttSubscription* subscription = delivery[i];
        if (subscription != nullptr) {
            subscription->onMessage(message, properties);
        }
    }
}

int Mqtt::resubToAllTopics()
{
    m_outstanding.clear();
    for (const MqttSubscriptionTable::Map* map : {&m_table.exactTopics, &m_table.topicFilters}) {
        for (const auto& entry : *map) {
            int qos = m_table.highestQos(entry.first);
            m_outstanding.push_back(MqttTopic{entry.first, SUBSCRIBE_RETRY_TICKS, 0, qos});
            if (m_verbose) {
                Log::printOxSystemLog(7, "resubing to %s\n", entry.first.c_str());
            }
            int mid = 0;
            int rc = subscribe_v5(&mid, entry.first.c_str(), qos, 0, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                Log::printOxSystemLog(3, "error Mqtt, int resubToAllTopics subscribe failed with:%i %s\n", rc,
                    printErrno(rc).c_str());
            } else {
                m_outstanding.back().mid = mid;
            }
        }
    }
    return 0;
}

bool Mqtt::subscribe(const std::string& topic, IMqttSubscription& subscription, unsigned int qos)
{
    if (topic.empty() || qos > 2) {
        return false;
    }
    if (subscription.m_client != nullptr && subscription.m_client != this) {
        subscription.cancle();
    }
    {
        // Held while the SUBSCRIBE is queued: in threaded mode the network thread may send
        // it and handle the acknowledgement before this thread gets to note its message id,
        // and an acknowledgement that finds no id to match leaves the request outstanding
        // for good (that mode has no retry tick to clear it). In that mode the library only
        // queues the packet here and calls back into the client on its own thread only.
        std::unique_lock<std::mutex> lock = lockClient();
        subscription.m_client = this;
        subscription.m_qos = static_cast<int>(qos);
        m_table.add(topic, subscription);
        int brokerQos = m_table.highestQos(topic);
        m_outstanding.push_back(MqttTopic{topic, SUBSCRIBE_RETRY_TICKS, 0, brokerQos});
        int mid = 0;
        int rc = subscribe_v5(&mid, topic.c_str(), brokerQos, 0, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            Log::printOxSystemLog(3, "error Mqtt, subscribe failed with:%i\n", rc);
        } else {
            for (auto it = m_outstanding.rbegin(); it != m_outstanding.rend(); ++it) {
                if (it->topic == topic && it->mid == 0) {
                    it->mid = mid;
                    break;
                }
            }
        }
    }
    updateWriteInterest();
    return true;
}

void Mqtt::removeSubscription(IMqttSubscription& subscription)
{
    std::unique_lock<std::mutex> lock = lockClient();
    if (subscription.m_client == this) {
        subscription.m_client = nullptr;
    }
    m_table.remove(subscription);
}

std::unique_ptr<MqttSubCb> Mqtt::subscribeCb(const std::string& topic, MqttSubCb::CbFunc_t callback, int qos)
{
    return subscribeCb<MqttSubCb>(topic, std::move(callback), qos);
}

bool Mqtt::mqttUnsubscribe(const std::string& topic)
{
    int rc = unsubscribe(nullptr, topic.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        Log::printOxSystemLog(3, "error Mqtt, unsubscribe failed with:%i on topic:%s\n", rc, topic.c_str());
        return false;
    }
    updateWriteInterest();
    return true;
}

int Mqtt::publish(int* mid, const char* topic, int payloadLength, const void* payload, int qos, bool retain)
{
    return publish_v5(mid, topic, payloadLength, payload, qos, retain, nullptr);
}

int Mqtt::publish_v5(int* mid, const char* topic, int payloadLength, const void* payload, int qos, bool retain,
    const mqtt5__property* properties)
{
    // Counted before: outside a library callback the message may be written, and
    // reported back, before the call returns.
    if (m_mutex == nullptr) {
        ++m_queuedPublishes;
    }
    int rc = MosquittoClient::publish_v5(mid, topic, payloadLength, payload, qos, retain, properties);
    if (rc != MOSQ_ERR_SUCCESS && m_mutex == nullptr) {
        publishLeft();
    }
    updateWriteInterest();
    return rc;
}

bool Mqtt::publishWithRespTopic(const std::string& topic, const std::string& responseTopic, int payloadLength,
    const void* payload, int qos, bool retain)
{
    mosquitto_property* properties = nullptr;
    if (mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str()) !=
        MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&properties);
        return false;
    }
    int rc = publish_v5(nullptr, topic.c_str(), payloadLength, payload, qos, retain, properties);
    mosquitto_property_free_all(&properties);
    return rc == MOSQ_ERR_SUCCESS;
}

std::unique_ptr<MqttReqRespCb> Mqtt::reqRsp(const std::string& topic,
    std::function<void(bool, const char*, const char*, unsigned int)> callback, const void* payload,
    unsigned int length, int qos, unsigned int timeoutSeconds)
{
    static std::once_flag counterInit;
    static std::atomic<uint32_t> counter{0};
    std::call_once(counterInit, []() {
        std::random_device random;
        counter = static_cast<uint32_t>(random());
    });
    uint32_t number = counter.fetch_add(1);
    std::string responseTopic = "mqtt/req/resp/" + std::to_string(getpid()) + "/" +
        std::to_string(static_cast<long long>(time(nullptr))) + "/" + std::to_string(number);

    std::unique_ptr<MqttReqRespCb> request = subscribeCb<MqttReqRespCb>(responseTopic, std::move(callback), qos);
    Epoll* loop = getEpollHandle();
    if (loop != nullptr) {
        request->armTimeout(timeoutSeconds, *loop);
    } else if (timeoutSeconds != 0) {
        // Without any loop in the process nothing could ever tell the time-out.
        Log::printOxSystemLog(3, "mqtt reqRsp: no event loop for the time-out of the request on %s\n",
            topic.c_str());
    }
    if (!publishWithRespTopic(topic, responseTopic, static_cast<int>(length), payload, qos, false)) {
        Log::printOxSystemLog(3, "mqtt reqRsp: failed to publish request on %s\n", topic.c_str());
    }
    return request;
}

size_t Mqtt::outstandingSubscribes() const
{
    std::unique_lock<std::mutex> lock = lockClient();
    return m_outstanding.size();
}

std::string Mqtt::printErrno(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) {
        return " errno:" + std::to_string(errno);
    }
    return std::string();
}
