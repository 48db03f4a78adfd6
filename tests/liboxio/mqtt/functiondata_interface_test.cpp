#include "liboxio/mqtt/functiondata_interface.h"

#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/mqtt/config_paths.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/timer_fd.h"
#include "support/log_recorder.h"
#include "support/time_scale.h"
#include "support/loop_thread.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

const auto WAIT = oxtest::scaled(30s);

// Records the messages of one subscription, in arrival order.
class Recorder : public IMqttSubscription {
public:
    void onMessage(const mosquitto_message* message, const mqtt5__property*) override
    {
        messages.emplace_back(message->topic,
            std::string(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)));
    }

    std::vector<std::string> payloadsOf(const std::string& topic) const
    {
        std::vector<std::string> result;
        for (const auto& [t, payload] : messages) {
            if (t == topic) {
                result.push_back(payload);
            }
        }
        return result;
    }

    std::vector<std::pair<std::string, std::string>> messages;
};

// A service as a daemon builds it: client, interface (last will), client setup, interface
// setup. It counts reloads and keeps the candidates it was asked to validate.
struct Service {
    std::shared_ptr<Mqtt> client;
    std::unique_ptr<oxio::FunctiondataInterface> config;
    std::shared_ptr<Mqtt::ConnectionCb> connectionWatch;
    int reloads = 0;
    std::string configurationAtReload;
    std::vector<std::string> candidates;
    bool loadable = true;
    std::vector<bool> connectionEvents;
    // Answers pings (see FunctiondataInterfaceTest::roundTrip).
    std::unique_ptr<MqttSubCb> echo;
};

const std::string RUNNING = R"({"state":"running"})";
const std::string CONFIGURING = R"({"state":"configuring"})";
const std::string INACTIVE = R"({"state":"inactive"})";

class FunctiondataInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.error();
        env = std::make_unique<oxtest::MosquittoBroker::ScopedEnv>(broker.credentialsFile());
        savedConfigPath = oxio::config::DEFAULT_CONFIG_PATH;
        oxio::config::setConfigPath(configDir.path());
        loop.call([this]() {
            tick = std::make_unique<TimerFd>();
            tick->setup(TimerFd::createInterval(0, 50), &loop.loop());
        });
    }

    void TearDown() override
    {
        loop.call([this]() {
            services.clear();
            recorders.clear();
            clients.clear();
            tick.reset();
        });
        oxio::config::setConfigPath(savedConfigPath);
    }

    std::shared_ptr<Mqtt> makeClient(const char* id)
    {
        auto client = std::make_shared<Mqtt>(id, true);
        MqttSettings settings = client->getMqttSettings();
        settings.port = broker.port();
        client->setMqttSettings(settings);
        return client;
    }

    // A plain client for watching and requesting.
    Mqtt* newClient()
    {
        Mqtt* raw = nullptr;
        loop.call([&]() {
            auto client = makeClient(nullptr);
            EXPECT_TRUE(client->setup(&loop.loop(), tick.get()));
            raw = client.get();
            clients.push_back(std::move(client));
        });
        return raw;
    }

    // `reload` and `validate` replace the recording callbacks when given.
    Service* newService(const std::string& name, std::function<void(Service*)> reload = nullptr,
        std::function<bool(Service*)> validate = nullptr)
    {
        auto service = std::make_unique<Service>();
        Service* s = service.get();
        loop.call([&]() {
            s->client = makeClient(("svc-" + name).c_str());
            s->config = std::make_unique<oxio::FunctiondataInterface>(name, s->client);
            EXPECT_TRUE(s->client->setup(&loop.loop(), tick.get()));
            EXPECT_TRUE(s->config->setup(
                [s, reload]() {
                    ++s->reloads;
                    if (reload) {
                        reload(s);
                        return;
                    }
                    s->configurationAtReload = s->config->readConfigurationFromFile();
                },
                [s, validate](const std::string& candidate) {
                    s->candidates.push_back(candidate);
                    return validate ? validate(s) : s->loadable;
                }));
            // Registered after the interface's own callback: it sees the connection after
            // the interface has handled it.
            s->connectionWatch = s->client->addMqttConnectionCb([s](bool up) { s->connectionEvents.push_back(up); });
            services.push_back(std::move(service));
        });
        return s;
    }

    Recorder* watch(Mqtt* client, const std::string& filter)
    {
        auto recorder = std::make_unique<Recorder>();
        Recorder* raw = recorder.get();
        loop.call([&]() {
            EXPECT_TRUE(client->subscribe(filter, *raw, 0));
            recorders.push_back(std::move(recorder));
        });
        EXPECT_TRUE(waitSubscribed(client));
        return raw;
    }

    bool waitSubscribed(Mqtt* client)
    {
        return loop.waitFor([client]() { return client->outstandingSubscribes() == 0; }, WAIT);
    }

    void publish(Mqtt* client, const std::string& topic, const std::string& payload)
    {
        loop.call([&]() {
            EXPECT_EQ(client->publish(nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                          false),
                0);
        });
    }

    // Lets `service` answer "test/ping" on "test/pong". When the pong of a ping is back at
    // `watcher`, the service has handled everything sent to it before the ping, and what it
    // published on the way has reached `watcher`.
    void enableRoundTrip(Service* service, Mqtt* watcher)
    {
        loop.call([&]() {
            Mqtt* client = service->client.get();
            service->echo = client->subscribeCb(
                "test/ping",
                [client](const char*, const char* payload, unsigned int length) {
                    client->publish(nullptr, "test/pong", static_cast<int>(length), payload, 0, false);
                },
                0);
        });
        ASSERT_TRUE(waitSubscribed(service->client.get()));
        m_watcher = watcher;
        m_pongs = watch(watcher, "test/pong");
    }

    bool roundTrip()
    {
        const size_t before = payloads(m_pongs, "test/pong").size();
        publish(m_watcher, "test/ping", std::to_string(before));
        return waitPayloads(m_pongs, "test/pong", before + 1);
    }

    void publishState(Service* service, DaemonStateEnum state)
    {
        loop.call([&]() { service->config->publishDaemonState(state); });
    }

    // Waits until `recorder` holds `count` payloads on `topic`.
    bool waitPayloads(Recorder* recorder, const std::string& topic, size_t count)
    {
        return loop.waitFor([&]() { return recorder->payloadsOf(topic).size() >= count; }, WAIT);
    }

    std::vector<std::string> payloads(Recorder* recorder, const std::string& topic)
    {
        std::vector<std::string> result;
        loop.call([&]() { result = recorder->payloadsOf(topic); });
        return result;
    }

    oxtest::MosquittoBroker broker;
    std::unique_ptr<oxtest::MosquittoBroker::ScopedEnv> env;
    oxtest::TempDir configDir;
    std::string savedConfigPath;
    oxtest::LogRecorder log;
    oxtest::LoopThread loop;
    std::unique_ptr<TimerFd> tick;
    std::vector<std::shared_ptr<Mqtt>> clients;
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::unique_ptr<Service>> services;
    Mqtt* m_watcher = nullptr;
    Recorder* m_pongs = nullptr;
};

TEST(FunctiondataInterface, NullClientIsRefused)
{
    try {
        oxio::FunctiondataInterface config("can", nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "functiondata if configuration: nullptr not allowed");
    }
}

TEST(FunctiondataInterface, NamesTopicsAndReadsItsConfigurationFile)
{
    oxtest::TempDir dir;
    const std::string saved = oxio::config::DEFAULT_CONFIG_PATH;
    oxio::config::setConfigPath(dir.path());
    {
        auto client = std::make_shared<Mqtt>(nullptr, true);
        oxio::FunctiondataInterface config("time", client);
        EXPECT_EQ(config.topicstrDaemonState(), "time/state");
        EXPECT_EQ(config.topicstrDaemonReload(), "time/config/reload");
        EXPECT_EQ(config.topicstrDaemonValidate(), "time/config/validate");
        ASSERT_NE(client->getMqttSettings().lastWill, nullptr);
        EXPECT_EQ(client->getMqttSettings().lastWill->topic, "time/state");
        EXPECT_EQ(client->getMqttSettings().lastWill->payload, INACTIVE);
        EXPECT_EQ(client->getMqttSettings().lastWill->qos, 0);
        EXPECT_TRUE(client->getMqttSettings().lastWill->retain);

        EXPECT_EQ(config.readConfigurationFromFile(), "");
        const std::string content = "{\"configuration\": {},\n \"version_major\": 1, \"version_minor\": 0}\n";
        dir.write("service/time.json", content);
        EXPECT_EQ(config.readConfigurationFromFile(), content);

        // Without both functions nothing is set up.
        EXPECT_FALSE(config.setup(nullptr, [](const std::string&) { return true; }));
        EXPECT_FALSE(config.setup([]() {}, nullptr));
    }
    oxio::config::setConfigPath(saved);
}

TEST_F(FunctiondataInterfaceTest, ReloadPublishesConfiguringAndRunningAroundTheReload)
{
    configDir.write("service/can.json", R"({"configuration":{},"version_major":1,"version_minor":0})");
    Service* can = newService("can");
    Mqtt* cfghub = newClient();
    Recorder* states = watch(cfghub, "can/state");
    publishState(can, DaemonStateEnum::RUNNING);
    ASSERT_TRUE(waitPayloads(states, "can/state", 1));
    ASSERT_TRUE(waitSubscribed(can->client.get()));

    // Invalid and "false" requests come first and change nothing; the valid one after them
    // is handled once, with one configuring/running pair.
    publish(cfghub, "can/config/reload", R"({"reload":false})");
    publish(cfghub, "can/config/reload", R"({"reload":1})");
    publish(cfghub, "can/config/reload", "reload");
    publish(cfghub, "can/config/reload", R"({"reload":true})");
    ASSERT_TRUE(waitPayloads(states, "can/state", 3));

    loop.call([&]() {
        EXPECT_EQ(can->reloads, 1);
        EXPECT_EQ(can->configurationAtReload, R"({"configuration":{},"version_major":1,"version_minor":0})");
        EXPECT_EQ(can->config->lastPublishedState(), DaemonState(DaemonStateEnum::RUNNING));
    });
    EXPECT_EQ(payloads(states, "can/state"), (std::vector<std::string>{RUNNING, CONFIGURING, RUNNING}));

    // The retained state a newcomer sees is running.
    Mqtt* newcomer = newClient();
    Recorder* retained = watch(newcomer, "can/state");
    ASSERT_TRUE(waitPayloads(retained, "can/state", 1));
    EXPECT_EQ(payloads(retained, "can/state").front(), RUNNING);
}

// Only {"reload": true} reloads: each other request, handled before the service answers
// the ping that follows it, neither calls the reload function nor publishes a state.
TEST_F(FunctiondataInterfaceTest, ReloadRequestsOtherThanTrueChangeNothing)
{
    Service* can = newService("can");
    Mqtt* cfghub = newClient();
    Recorder* states = watch(cfghub, "can/state");
    ASSERT_TRUE(waitSubscribed(can->client.get()));
    enableRoundTrip(can, cfghub);

    const char* const ignored[] = {
        R"({"reload":false})",
        R"({"reload":0})",
        R"({"reload":"true"})",
        R"({"reload":null})",
        R"({})",
        R"([true])",
        "true",
        "",
    };
    for (const char* request : ignored) {
        SCOPED_TRACE(request);
        publish(cfghub, "can/config/reload", request);
        ASSERT_TRUE(roundTrip());
        loop.call([&]() { EXPECT_EQ(can->reloads, 0); });
        EXPECT_TRUE(payloads(states, "can/state").empty());
    }

    publish(cfghub, "can/config/reload", R"({"reload":true})");
    ASSERT_TRUE(roundTrip());
    loop.call([&]() { EXPECT_EQ(can->reloads, 1); });
    EXPECT_EQ(payloads(states, "can/state"), (std::vector<std::string>{CONFIGURING, RUNNING}));
}

TEST_F(FunctiondataInterfaceTest, ValidateRequestsAreAnsweredOnTheirResponseTopic)
{
    Service* net = newService("net");
    Mqtt* cfghub = newClient();
    Recorder* answers = watch(cfghub, "net/config/validate/reply/#");
    ASSERT_TRUE(waitSubscribed(net->client.get()));

    const std::string candidate = "{\n    \"configuration\": {},\n    \"version_major\": 1\n}";
    // Without a response topic the request is ignored.
    publish(cfghub, "net/config/validate", "ignored");
    loop.call([&]() {
        net->loadable = false;
        EXPECT_TRUE(cfghub->publishWithRespTopic("net/config/validate", "net/config/validate/reply/1",
            static_cast<int>(candidate.size()), candidate.data(), 0, false));
    });
    ASSERT_TRUE(waitPayloads(answers, "net/config/validate/reply/1", 1));
    loop.call([&]() {
        net->loadable = true;
        EXPECT_TRUE(cfghub->publishWithRespTopic("net/config/validate", "net/config/validate/reply/2", 2, "{}", 0,
            false));
    });
    ASSERT_TRUE(waitPayloads(answers, "net/config/validate/reply/2", 1));

    EXPECT_EQ(payloads(answers, "net/config/validate/reply/1"),
        std::vector<std::string>{R"({"config-loadable":false})"});
    EXPECT_EQ(payloads(answers, "net/config/validate/reply/2"),
        std::vector<std::string>{R"({"config-loadable":true})"});
    loop.call([&]() { EXPECT_EQ(net->candidates, (std::vector<std::string>{candidate, "{}"})); });
}

// A daemon may drop its interface from inside a reload or validate callback (shutting the
// service down); the interface then publishes and answers nothing more. A state outside
// the table is never sent: an empty retained payload would wipe the state topic.
TEST_F(FunctiondataInterfaceTest, CallbacksMayDestroyTheInterfaceAndUnknownStatesAreNotSent)
{
    Service* can = newService("can", [](Service* s) { s->config.reset(); });
    Service* net = newService("net", nullptr, [](Service* s) {
        s->config.reset();
        return true;
    });
    Mqtt* cfghub = newClient();
    Recorder* states = watch(cfghub, "+/state");
    Recorder* answers = watch(cfghub, "net/config/validate/reply/#");
    Recorder* sentinel = watch(cfghub, "+/sentinel");
    ASSERT_TRUE(waitSubscribed(can->client.get()));
    ASSERT_TRUE(waitSubscribed(net->client.get()));

    publishState(net, DaemonStateEnum::RUNNING);
    publishState(net, static_cast<DaemonStateEnum>(3));
    publish(cfghub, "can/config/reload", R"({"reload":true})");
    ASSERT_TRUE(loop.waitFor([&]() { return can->config == nullptr; }, WAIT));
    loop.call([&]() {
        EXPECT_TRUE(cfghub->publishWithRespTopic("net/config/validate", "net/config/validate/reply/1", 2, "{}", 0,
            false));
    });
    ASSERT_TRUE(loop.waitFor([&]() { return net->config == nullptr; }, WAIT));

    // Whatever the services sent before their sentinels has arrived.
    publish(can->client.get(), "can/sentinel", "done");
    publish(net->client.get(), "net/sentinel", "done");
    ASSERT_TRUE(waitPayloads(sentinel, "can/sentinel", 1));
    ASSERT_TRUE(waitPayloads(sentinel, "net/sentinel", 1));
    EXPECT_EQ(payloads(states, "can/state"), std::vector<std::string>{CONFIGURING});
    EXPECT_EQ(payloads(states, "net/state"), std::vector<std::string>{RUNNING});
    EXPECT_TRUE(payloads(answers, "net/config/validate/reply/1").empty());
    EXPECT_TRUE(log.contains("net error publishing daemon config/state (-1)\n"));
}

// The connection of both services breaks without DISCONNECT: the broker publishes their
// "inactive" wills; after reconnecting, only the service that was running says so again.
TEST_F(FunctiondataInterfaceTest, RunningIsPublishedAgainOverTheLastWillAfterAReconnection)
{
    Service* can = newService("can");
    Service* time = newService("time");
    Mqtt* watcher = newClient();
    Recorder* states = watch(watcher, "+/state");
    Recorder* sentinel = watch(watcher, "time/sentinel");
    publishState(can, DaemonStateEnum::RUNNING);
    publishState(time, DaemonStateEnum::CONFIGURING);
    ASSERT_TRUE(waitPayloads(states, "can/state", 1));
    ASSERT_TRUE(waitPayloads(states, "time/state", 1));
    ASSERT_TRUE(loop.waitFor([&]() { return !can->connectionEvents.empty() && !time->connectionEvents.empty(); }, WAIT));

    loop.call([&]() {
        ASSERT_EQ(::shutdown(can->client->socket(), SHUT_RDWR), 0);
        ASSERT_EQ(::shutdown(time->client->socket(), SHUT_RDWR), 0);
    });
    ASSERT_TRUE(waitPayloads(states, "can/state", 3));
    EXPECT_EQ(payloads(states, "can/state"), (std::vector<std::string>{RUNNING, INACTIVE, RUNNING}));
    EXPECT_TRUE(log.contains("can re-publishing running state\n"));

    // The configuring service is back too; whatever it published after reconnecting arrives
    // before its sentinel.
    ASSERT_TRUE(loop.waitFor([&]() { return time->connectionEvents.size() >= 3; }, WAIT));
    publish(time->client.get(), "time/sentinel", "done");
    ASSERT_TRUE(waitPayloads(sentinel, "time/sentinel", 1));
    EXPECT_EQ(payloads(states, "time/state"), (std::vector<std::string>{CONFIGURING, INACTIVE}));
    EXPECT_FALSE(log.contains("time re-publishing running state\n"));
}

// The broker itself restarts (and forgets every retained message): the running service
// puts its state back, the configuring one leaves it empty.
TEST_F(FunctiondataInterfaceTest, RunningIsPublishedAgainAfterABrokerRestart)
{
    Service* can = newService("can");
    Service* time = newService("time");
    publishState(can, DaemonStateEnum::RUNNING);
    publishState(time, DaemonStateEnum::CONFIGURING);
    ASSERT_TRUE(loop.waitFor([&]() { return !can->connectionEvents.empty() && !time->connectionEvents.empty(); }, WAIT));

    // The broker is a child of this process and would inherit the client sockets open at
    // the fork; a socket kept open there stays in the loop's epoll set after the client
    // closed it. So the sockets are marked close-on-exec, and the loop is held while the
    // broker restarts, so that no reconnection opens a new one in between.
    loop.call([&]() {
        for (Service* service : {can, time}) {
            ASSERT_EQ(::fcntl(service->client->socket(), F_SETFD, FD_CLOEXEC), 0);
        }
        ASSERT_TRUE(broker.restart()) << broker.error();
    });
    ASSERT_TRUE(loop.waitFor(
        [&]() { return can->connectionEvents.size() >= 3 && time->connectionEvents.size() >= 3; }, WAIT));

    Mqtt* watcher = newClient();
    Recorder* states = watch(watcher, "+/state");
    Recorder* sentinel = watch(watcher, "time/sentinel");
    ASSERT_TRUE(waitPayloads(states, "can/state", 1));
    // The retained state may come more than once (once per SUBSCRIBE the watcher sent).
    for (const auto& payload : payloads(states, "can/state")) {
        EXPECT_EQ(payload, RUNNING);
    }
    EXPECT_TRUE(log.contains("can re-publishing running state\n"));
    publish(time->client.get(), "time/sentinel", "done");
    ASSERT_TRUE(waitPayloads(sentinel, "time/sentinel", 1));
    EXPECT_TRUE(payloads(states, "time/state").empty());
}

} // namespace
