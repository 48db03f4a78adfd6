#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/timer_fd.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A broker that accepts the connection and reads only when told, and never answers on its
// own: no CONNACK, no SUBACK. It splits what the client sent into MQTT packets.
class SilentBroker {
public:
    struct Packet {
        uint8_t header;
        std::vector<uint8_t> body;
    };

    SilentBroker() { listen(); }

    ~SilentBroker()
    {
        closeConnection();
        closeListener();
    }

    int port() const { return m_port; }

    // Listens again on the same port after closeListener().
    bool listen()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(m_port));
        socklen_t len = sizeof(addr);
        if (m_listen >= 0 && ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(m_listen, 4) == 0 && ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
            return true;
        }
        return false;
    }

    void closeListener()
    {
        if (m_listen >= 0) {
            ::close(m_listen);
            m_listen = -1;
        }
    }

    void closeConnection()
    {
        if (m_conn >= 0) {
            ::close(m_conn);
            m_conn = -1;
        }
        m_buffer.clear();
    }

    bool accept()
    {
        m_conn = ::accept(m_listen, nullptr, nullptr);
        return m_conn >= 0;
    }

    // A version 5 CONNACK: no session present, success, no properties.
    bool acknowledgeConnect()
    {
        const uint8_t connack[] = {0x20, 0x03, 0x00, 0x00, 0x00};
        return ::send(m_conn, connack, sizeof(connack), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(connack));
    }

    // A version 5 CONNACK that refuses the login (reason "not authorized", 135), then the
    // end of the connection, as a broker does.
    bool refuseConnect()
    {
        const uint8_t connack[] = {0x20, 0x03, 0x00, 0x87, 0x00};
        bool sent = ::send(m_conn, connack, sizeof(connack), MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(connack));
        closeConnection();
        return sent;
    }

    // A QoS 0 version 5 PUBLISH without properties.
    bool publish(const std::string& topic, const std::string& payload)
    {
        std::vector<uint8_t> packet{0x30};
        size_t length = 2 + topic.size() + 1 + payload.size();
        do {
            uint8_t byte = length & 0x7f;
            length >>= 7;
            packet.push_back(static_cast<uint8_t>(length != 0 ? byte | 0x80 : byte));
        } while (length != 0);
        packet.push_back(static_cast<uint8_t>(topic.size() >> 8));
        packet.push_back(static_cast<uint8_t>(topic.size() & 0xff));
        packet.insert(packet.end(), topic.begin(), topic.end());
        packet.push_back(0x00);
        packet.insert(packet.end(), payload.begin(), payload.end());
        return ::send(m_conn, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
    }

    // Every complete packet that arrived within `waitMs` (0: only what is there now).
    std::vector<Packet> read(int waitMs)
    {
        pollfd pfd{m_conn, POLLIN, 0};
        while (::poll(&pfd, 1, waitMs) > 0) {
            uint8_t chunk[4096];
            ssize_t n = ::recv(m_conn, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            m_buffer.insert(m_buffer.end(), chunk, chunk + n);
            waitMs = 0;
        }
        std::vector<Packet> packets;
        while (true) {
            size_t pos = 1;
            size_t length = 0;
            unsigned int shift = 0;
            bool complete = false;
            while (pos < m_buffer.size() && pos < 5) {
                uint8_t byte = m_buffer[pos++];
                length |= static_cast<size_t>(byte & 0x7f) << shift;
                shift += 7;
                if ((byte & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
            if (!complete || m_buffer.size() < pos + length) {
                return packets;
            }
            packets.push_back(Packet{m_buffer[0], std::vector<uint8_t>(m_buffer.begin() + static_cast<long>(pos),
                                                      m_buffer.begin() + static_cast<long>(pos + length))});
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(pos + length));
        }
    }

private:
    int m_listen = -1;
    int m_conn = -1;
    int m_port = 0;
    std::vector<uint8_t> m_buffer;
};

constexpr uint8_t SUBSCRIBE = 0x82;

size_t countSubscribes(const std::vector<SilentBroker::Packet>& packets)
{
    size_t count = 0;
    for (const auto& packet : packets) {
        count += packet.header == SUBSCRIBE ? 1 : 0;
    }
    return count;
}

// The broker takes the client's pending connection, reads its CONNECT and acknowledges
// it; the client handles the acknowledgement.
::testing::AssertionResult acceptConnection(SilentBroker& broker, Mqtt& client)
{
    if (!broker.accept()) {
        return ::testing::AssertionFailure() << "no connection to accept";
    }
    const size_t packets = broker.read(5000).size();
    if (packets != 1) {
        return ::testing::AssertionFailure() << packets << " packets instead of one CONNECT";
    }
    if (!broker.acknowledgeConnect()) {
        return ::testing::AssertionFailure() << "CONNACK not sent";
    }
    const int handled = client.handleFdEvent(client.registeredSocket(), true, false, false, false);
    if (handled != 0) {
        return ::testing::AssertionFailure() << "handleFdEvent gave " << handled;
    }
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(MqttTick, UnacknowledgedSubscribeIsResentOnEveryEleventhTick)
{
    SilentBroker broker;
    ASSERT_GT(broker.port(), 0);
    oxtest::LogRecorder log;
    Epoll loop;
    loop.setup(nullptr);
    TimerFd timer; // never started: the test calls the tick itself
    Mqtt client(nullptr, true);
    MqttSettings settings;
    settings.port = broker.port();
    client.setMqttSettings(settings);
    ASSERT_TRUE(client.setup(&loop, &timer));
    ASSERT_TRUE(broker.accept());
    auto first = broker.read(5000);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header, 0x10); // CONNECT

    IMqttSubscription subscription;
    ASSERT_TRUE(client.subscribe("t/retry", subscription, 1));
    auto sent = broker.read(5000);
    ASSERT_EQ(countSubscribes(sent), 1u);
    // The requested QoS is in the options byte after the topic filter.
    EXPECT_EQ(sent.back().body.back() & 0x03, 1);

    for (int round = 0; round < 3; ++round) {
        // Loopback delivers what the client writes before its send returns.
        for (int tick = 0; tick < 10; ++tick) {
            EXPECT_EQ(client.timeTick(1, &timer), 0);
        }
        EXPECT_EQ(countSubscribes(broker.read(0)), 0u) << "round " << round;
        EXPECT_EQ(client.timeTick(1, &timer), 0);
        auto resent = broker.read(5000);
        ASSERT_EQ(countSubscribes(resent), 1u) << "round " << round;
        EXPECT_EQ(resent.back().body.back() & 0x03, 1);
        EXPECT_EQ(client.outstandingSubscribes(), 1u);
    }

    // Nobody listens any more: the request is no longer retried.
    subscription.cancle();
    EXPECT_EQ(client.outstandingSubscribes(), 0u);
    for (int tick = 0; tick < 11; ++tick) {
        EXPECT_EQ(client.timeTick(1, &timer), 0);
    }
    EXPECT_EQ(countSubscribes(broker.read(0)), 0u);
    EXPECT_EQ(log.count("subscribe() failed in timeTick"), 0u) << log.all();
}

TEST(MqttTick, LostConnectionIsRetriedOncePerTickAndTheAcknowledgementTellsTheFailures)
{
    SilentBroker broker;
    ASSERT_GT(broker.port(), 0);
    oxtest::LogRecorder log;
    Epoll loop;
    loop.setup(nullptr);
    TimerFd timer; // never started: the test calls the tick and the socket handler itself
    std::vector<bool> events;
    {
        Mqtt client(nullptr, true);
        MqttSettings settings;
        settings.port = broker.port();
        client.setMqttSettings(settings);
        auto holder = client.addMqttConnectionCb([&events](bool up) { events.push_back(up); });
        ASSERT_TRUE(client.setup(&loop, &timer));
        ASSERT_TRUE(acceptConnection(broker, client));
        EXPECT_EQ(events, std::vector<bool>{true});
        EXPECT_EQ(log.count("on_connect cb"), 0u) << log.all();

        // The broker goes away: the loss is noticed on the next read and retried at once.
        broker.closeListener();
        broker.closeConnection();
        EXPECT_EQ(client.handleFdEvent(client.registeredSocket(), true, false, false, false), 0);
        EXPECT_EQ(events, (std::vector<bool>{true, false}));
        EXPECT_EQ(client.reconnectFailures(), 1u);
        EXPECT_EQ(client.registeredSocket(), -1);
        // Then once per tick, and only the first failure of the series is logged.
        for (unsigned int tick = 2; tick <= 5; ++tick) {
            EXPECT_EQ(client.timeTick(1, &timer), 0);
            EXPECT_EQ(client.reconnectFailures(), tick);
        }
        EXPECT_EQ(log.countExact("mqtt, reconnecting with broker\n"), 1u) << log.all();
        EXPECT_EQ(log.count("error Mqtt, mosquitto reconnecting failed with:14  errno:"), 1u) << log.all();

        ASSERT_TRUE(broker.listen());
        EXPECT_EQ(client.timeTick(1, &timer), 0);
        ASSERT_GE(client.registeredSocket(), 0);
        ASSERT_TRUE(acceptConnection(broker, client));
        EXPECT_EQ(events, (std::vector<bool>{true, false, true}));
        EXPECT_EQ(client.reconnectFailures(), 0u);
        EXPECT_EQ(log.countExact("mqtt on_connect cb with rc: 0 after 5\n"), 1u) << log.all();
        EXPECT_EQ(log.countExact("mqtt, reconnecting with broker\n"), 1u) << log.all();
    }
}

// After an outage, each attempt of a failing series ends in one of two ways: the broker
// refuses the login, or it takes the TCP connection and drops it before any CONNACK. Either
// way the attempt counts as a failure, the end of its connection does not start the next
// attempt (only the tick does, one per tick), and nothing new is logged after the first
// failure of the series.
TEST(MqttTick, FailingAttemptsAreRetriedOncePerTickWhateverEndsThem)
{
    struct Case {
        const char* name;
        bool refuse;
    };
    for (const Case& c : {Case{"refused login", true}, Case{"dropped before CONNACK", false}}) {
        SCOPED_TRACE(c.name);
        SilentBroker broker;
        ASSERT_GT(broker.port(), 0);
        oxtest::LogRecorder log;
        Epoll loop;
        loop.setup(nullptr);
        TimerFd timer; // never started: the test calls the tick and the socket handler itself
        std::vector<bool> events;
        Mqtt client(nullptr, true);
        MqttSettings settings;
        settings.port = broker.port();
        client.setMqttSettings(settings);
        auto holder = client.addMqttConnectionCb([&events](bool up) { events.push_back(up); });
        ASSERT_TRUE(client.setup(&loop, &timer));
        ASSERT_TRUE(acceptConnection(broker, client));
        ASSERT_EQ(events, std::vector<bool>{true});

        // The outage: the connection ends, the broker still listens. The first attempt
        // follows at once.
        broker.closeConnection();
        EXPECT_EQ(client.handleFdEvent(client.registeredSocket(), true, false, false, false), 0);
        EXPECT_GE(client.registeredSocket(), 0);
        EXPECT_EQ(client.reconnectFailures(), 0u);

        size_t linesAfterFirstFailure = 0;
        for (unsigned int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            ASSERT_TRUE(broker.accept());
            auto connect = broker.read(5000);
            ASSERT_EQ(connect.size(), 1u);
            EXPECT_EQ(connect[0].header, 0x10);
            if (c.refuse) {
                ASSERT_TRUE(broker.refuseConnect());
            } else {
                broker.closeConnection();
            }
            EXPECT_EQ(client.handleFdEvent(client.registeredSocket(), true, false, false, false), 0);
            EXPECT_EQ(client.reconnectFailures(), attempt);
            EXPECT_EQ(client.registeredSocket(), -1);
            EXPECT_EQ(client.socket(), -1);
            if (attempt == 1) {
                linesAfterFirstFailure = log.lines().size();
            }

            EXPECT_EQ(client.timeTick(1, &timer), 0);
            const int pending = client.registeredSocket();
            EXPECT_GE(pending, 0);
            // While that attempt waits for its answer, further ticks start no other.
            EXPECT_EQ(client.timeTick(1, &timer), 0);
            EXPECT_EQ(client.registeredSocket(), pending);
            EXPECT_EQ(client.reconnectFailures(), attempt);
        }
        EXPECT_EQ(log.lines().size(), linesAfterFirstFailure) << log.all();
        EXPECT_EQ(log.countExact("mqtt, reconnecting with broker\n"), 1u) << log.all();
        EXPECT_EQ(log.countExact("error Mqtt, broker refused the connection with:135\n"), c.refuse ? 1u : 0u)
            << log.all();
        EXPECT_EQ(events, (std::vector<bool>{true, false}));

        ASSERT_TRUE(acceptConnection(broker, client));
        EXPECT_EQ(events, (std::vector<bool>{true, false, true}));
        EXPECT_EQ(client.reconnectFailures(), 0u);
        EXPECT_EQ(log.countExact("mqtt on_connect cb with rc: 0 after 3\n"), 1u) << log.all();
    }
}

namespace {

// Hands the client's socket events as the loop would, with the interests the client asked
// for, until none is ready.
void pumpClient(Mqtt& client)
{
    for (int round = 0; round < 100000; ++round) {
        const int fd = client.registeredSocket();
        if (fd < 0) {
            return;
        }
        short events = static_cast<short>((client.readingPaused() ? 0 : POLLIN) | (client.writeInterest() ? POLLOUT : 0));
        pollfd pfd{fd, events, 0};
        if (::poll(&pfd, 1, 0) <= 0) {
            return;
        }
        ASSERT_EQ(client.handleFdEvent(fd, (pfd.revents & POLLIN) != 0, (pfd.revents & POLLOUT) != 0,
                      (pfd.revents & POLLERR) != 0, (pfd.revents & POLLHUP) != 0),
            0);
    }
}

constexpr uint8_t PUBLISH = 0x30;

size_t countPublishes(const std::vector<SilentBroker::Packet>& packets)
{
    size_t count = 0;
    for (const auto& packet : packets) {
        count += (packet.header & 0xf0) == PUBLISH ? 1 : 0;
    }
    return count;
}

} // namespace

// Each request read makes the client publish four large answers. A broker that stops
// reading must not make the client queue answers without limit while it goes on reading
// requests: reading pauses above the high mark and resumes below the low one, the tick's
// housekeeping goes on meanwhile, and once the broker reads again every request is answered.
TEST(MqttTick, ReadingPausesWhileTheBrokerDoesNotTakeTheAnswers)
{
    constexpr size_t HIGH = 32;
    constexpr size_t LOW = 8;
    constexpr size_t ANSWERS = 4;
    constexpr size_t REQUESTS = 100;
    SilentBroker broker;
    ASSERT_GT(broker.port(), 0);
    Epoll loop;
    loop.setup(nullptr);
    TimerFd timer; // never started: the test calls the tick and the socket handler itself
    Mqtt client(nullptr, true);
    MqttSettings settings;
    settings.port = broker.port();
    client.setMqttSettings(settings);
    EXPECT_FALSE(client.setOutputLimits(LOW, LOW));
    EXPECT_FALSE(client.setOutputLimits(LOW, HIGH));
    ASSERT_TRUE(client.setOutputLimits(HIGH, LOW));
    ASSERT_TRUE(client.setup(&loop, &timer));
    ASSERT_TRUE(acceptConnection(broker, client));
    // A QoS 0 message leaves the count as soon as it is written.
    ASSERT_EQ(client.publish(nullptr, "t/out", 5, "first", 0, false), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(client.queuedPublishes(), 0u);
    EXPECT_EQ(countPublishes(broker.read(5000)), 1u);
    // A small send buffer: the kernel holds less of what the broker does not read. (The
    // broker's receive buffer keeps its size: a tiny window stalls the connection on
    // window probes once it reads again.)
    const int small = 8192;
    ::setsockopt(client.registeredSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    const std::string answer(4000, 'a');
    size_t requests = 0;
    size_t mostQueued = 0;
    auto subscription = client.subscribeCb(
        "t/in",
        [&](const char*, const char*, unsigned int) {
            ++requests;
            for (size_t i = 0; i < ANSWERS; ++i) {
                EXPECT_EQ(client.publish(nullptr, "t/out", static_cast<int>(answer.size()), answer.data(), 0, false),
                    MOSQ_ERR_SUCCESS);
            }
            mostQueued = std::max(mostQueued, client.queuedPublishes());
        },
        0);
    ASSERT_EQ(countSubscribes(broker.read(5000)), 1u);
    for (size_t i = 0; i < REQUESTS; ++i) {
        ASSERT_TRUE(broker.publish("t/in", "request " + std::to_string(i)));
    }

    pumpClient(client);
    EXPECT_TRUE(client.readingPaused());
    EXPECT_TRUE(client.writeInterest()) << "paused without output to wait for";
    EXPECT_LT(requests, REQUESTS);
    // One read more than the mark at most: the request that crossed it.
    EXPECT_GT(client.queuedPublishes(), HIGH);
    EXPECT_LE(mostQueued, HIGH + ANSWERS);
    // The tick's housekeeping neither resumes reading nor loses the queue.
    const size_t pausedAt = requests;
    for (int tick = 0; tick < 5; ++tick) {
        EXPECT_EQ(client.timeTick(1, &timer), 0);
        pumpClient(client);
    }
    EXPECT_TRUE(client.readingPaused());
    EXPECT_EQ(requests, pausedAt);

    // The broker reads again: everything is answered, and the queue never grew past the mark.
    size_t answers = 0;
    for (int round = 0; round < 100000 && answers < REQUESTS * ANSWERS; ++round) {
        answers += countPublishes(broker.read(1));
        pumpClient(client);
    }
    EXPECT_EQ(requests, REQUESTS);
    EXPECT_EQ(answers, REQUESTS * ANSWERS);
    EXPECT_LE(mostQueued, HIGH + ANSWERS);
    EXPECT_FALSE(client.readingPaused());
    EXPECT_EQ(client.queuedPublishes(), 0u);
}
