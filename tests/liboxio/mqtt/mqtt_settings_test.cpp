/*
 * Unit tests for MQTT settings, the internal-user credentials file, topic helpers, the
 * subscription table and client argument checks, mostly without a running broker. Credential tests
 * write files into a temporary directory. MosquittoBroker::ScopedEnv makes
 * MqttInternCredentials::path() point at a chosen file, so the settings presets can be seen
 * reading that file at run time. A log recorder checks what is reported when the file cannot be
 * used.
 */
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/mqtt/mqtt_intern_credentials.h"
#include "liboxio/mqtt/mqtt_settings.h"
#include "liboxio/runtime/epoll.h"
#include "support/log_recorder.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>

using oxio::MqttInternCredentials;

// Copying and assigning settings clone the last will rather than share it, so a later change to
// the source does not reach the copy.
TEST(MqttSettings, DefaultsAndDeepCopyOfTheLastWill)
{
    MqttSettings settings;
    EXPECT_EQ(settings.host, "127.0.0.1");
    EXPECT_EQ(settings.port, 1883);
    EXPECT_EQ(settings.keepAlive, 60);
    EXPECT_TRUE(settings.username.empty());
    EXPECT_TRUE(settings.clientId.empty());
    EXPECT_TRUE(settings.cleanSession);
    EXPECT_FALSE(settings.lastWill);

    settings.lastWill = std::make_unique<MqttLastWill>("svc/state", "inactive", 1, true);
    MqttSettings copy(settings);
    ASSERT_TRUE(copy.lastWill);
    EXPECT_NE(copy.lastWill.get(), settings.lastWill.get());
    settings.lastWill->payload = "changed";
    EXPECT_EQ(copy.lastWill->payload, "inactive");
    EXPECT_EQ(copy.lastWill->qos, 1);
    EXPECT_TRUE(copy.lastWill->retain);

    MqttSettings assigned;
    assigned = copy;
    ASSERT_TRUE(assigned.lastWill);
    EXPECT_NE(assigned.lastWill.get(), copy.lastWill.get());
    EXPECT_EQ(assigned.lastWill->topic, "svc/state");
}

TEST(MqttInternCredentials, FileFormat)
{
    oxtest::TempDir dir;
    struct Case {
        const char* content;
        bool ok;
        const char* user;
        const char* password;
    };
    // Accepted files may contain '#' comments, blank lines and CRLF endings. The value is
    // everything after the first '=', trailing space included, so "p=q " stays whole. A missing
    // key, an empty user, an unknown key or a line without '=' rejects the file.
    const Case cases[] = {
        {"user=ox-intern\npassword=abc\n", true, "ox-intern", "abc"},
        {"# comment\n\nuser=u\r\npassword=p=q \r\n", true, "u", "p=q "},
        {"password=abc\n", false, "", ""},
        {"user=ox-intern\n", false, "", ""},
        {"user=\npassword=x\n", false, "", ""},
        {"user=u\npassword=p\nport=1\n", false, "", ""},
        {"user u\n", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string path = dir.write("c.conf", c.content);
        std::string why;
        auto result = MqttInternCredentials::readFile(path, &why);
        EXPECT_EQ(result.has_value(), c.ok) << c.content;
        // Every rejected case must give a reason.
        if (result && c.ok) {
            EXPECT_EQ(result->user, c.user);
            EXPECT_EQ(result->password, c.password);
        } else {
            EXPECT_FALSE(why.empty()) << c.content;
        }
    }
    std::string why;
    // A missing file reports the system's error text in why.
    EXPECT_FALSE(MqttInternCredentials::readFile(dir.file("missing"), &why));
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

TEST(MqttInternCredentials, ShippedFileHoldsTheInternalUser)
{
    std::string why;
    auto credentials =
        MqttInternCredentials::readFile(std::string(OX_SOURCE_DIR) + "/liboxio/mqtt/etc/mqtt-intern.conf", &why);
    ASSERT_TRUE(credentials) << why;
    EXPECT_EQ(credentials->user, "ox-intern");
    // The shipped password is checked only for its length of 64 and for letters and digits.
    EXPECT_EQ(credentials->password.size(), 64u);
    for (char c : credentials->password) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    }
}

TEST(MqttInternCredentials, PresetsReadTheFileAtRunTime)
{
    oxtest::TempDir dir;
    std::string file = dir.write("intern.conf", "user=ox-intern\npassword=secret42\n");
    {
        oxtest::MosquittoBroker::ScopedEnv env(file);
        EXPECT_EQ(MqttInternCredentials::path(), file);
        // Each of these three presets takes its user and password from the file named by the
        // environment.
        for (MqttSettings settings : {MqttSettings::createConfigWithOxInternUser(), MqttSettings::createPyrConfig(),
                 MqttSettings::createConfigFromRuntime()}) {
            EXPECT_EQ(settings.username, "ox-intern");
            EXPECT_EQ(settings.password, "secret42");
            EXPECT_EQ(settings.host, "127.0.0.1");
            EXPECT_EQ(settings.port, 1883);
        }
        // The gwx2 preset never carries credentials.
        MqttSettings gwx2 = MqttSettings::createGwx2Config();
        EXPECT_TRUE(gwx2.username.empty());
        EXPECT_TRUE(gwx2.password.empty());
    }
    {
        oxtest::MosquittoBroker::ScopedEnv env(dir.file("missing.conf"));
        oxtest::LogRecorder log;
        MqttSettings first = MqttSettings::createConfigWithOxInternUser();
        MqttSettings second = MqttSettings::createPyrConfig();
        EXPECT_TRUE(first.username.empty());
        EXPECT_TRUE(second.password.empty());
        // Why is told once, not per client.
        EXPECT_EQ(log.count("credentials of the internal user not usable"), 1u) << log.all();
        EXPECT_NE(log.count("missing.conf"), 0u) << log.all();
        // The password from the earlier, readable file must never appear in the log.
        EXPECT_EQ(log.count("secret42"), 0u);
    }
}

TEST(MqttTopicExtract, NumberAndString)
{
    struct NumberCase {
        const char* topic;
        const char* prefix;
        std::optional<unsigned int> expected;
    };
    // The topic must start with the prefix, taken literally, and be followed by digits ending at
    // '/' or at the end. A missing number or a non-digit gives nullopt.
    const NumberCase numbers[] = {
        {"can/outputs/analog/12", "can/outputs/analog/", 12u},
        {"can/outputs/analog/12/value", "can/outputs/analog/", 12u},
        {"can/outputs/analog/x", "can/outputs/analog/", std::nullopt},
        {"can/outputs/analog/", "can/outputs/analog/", std::nullopt},
        {"other/12", "can/outputs/analog/", std::nullopt},
        {"a%b/7", "a%b/", 7u},
    };
    for (const NumberCase& c : numbers) {
        EXPECT_EQ(oxio::mqttExtractNumbFromTopic(c.topic, c.prefix), c.expected) << c.topic;
    }
    EXPECT_EQ(oxio::mqttExtractStringFromTopic("svc/config/get/word", "svc/config/get/"), "word");
    // The part after the prefix must be non-empty; a topic shorter than the prefix gives nullopt.
    EXPECT_EQ(oxio::mqttExtractStringFromTopic("svc/config/get/", "svc/config/get/"), std::nullopt);
    EXPECT_EQ(oxio::mqttExtractStringFromTopic("svc/other/word", "svc/config/get/"), std::nullopt);
    EXPECT_EQ(oxio::mqttExtractStringFromTopic("svc", "svc/config/get/"), std::nullopt);
}

namespace {

// A bare subscription whose address serves as its identity in the table.
class Recorder : public IMqttSubscription {
public:
    explicit Recorder(int qosAsked = 0) : m_qosAsked(qosAsked) {}
    int m_qosAsked;
};

} // namespace

TEST(MqttSubscriptionTable, KeysDeliveryOrderAndRemoval)
{
    EXPECT_TRUE(MqttSubscriptionTable::isTopicFilter("a/#"));
    EXPECT_TRUE(MqttSubscriptionTable::isTopicFilter("a/+/b"));
    // Any '+' or '#' makes a filter, even in the middle of a level.
    EXPECT_TRUE(MqttSubscriptionTable::isTopicFilter("a+b"));
    EXPECT_FALSE(MqttSubscriptionTable::isTopicFilter("a/b"));

    MqttSubscriptionTable table;
    std::vector<std::string> unsubscribed;
    table.unsubscribeFunction = [&](const std::string& topic) { unsubscribed.push_back(topic); };
    Recorder filterAll, filterPlus, exact1, exact2;
    table.add("a/#", filterAll);
    table.add("a/+", filterPlus);
    table.add("a/b", exact1);
    table.add("a/b", exact2);
    table.add("x/y", exact1);

    auto& delivery = table.collect("a/b");
    // For "a/b", exact-topic subscribers come first in the order they were added, then matching
    // filters in the order they were added.
    std::vector<IMqttSubscription*> expected{&exact1, &exact2, &filterAll, &filterPlus};
    EXPECT_EQ(delivery, expected);
    EXPECT_EQ(table.collect("a/b/c"), std::vector<IMqttSubscription*>{&filterAll});
    EXPECT_TRUE(table.collect("b").empty());

    // Removing one of two keeps the key; removing the last drops it and reports it once.
    table.collect("a/b");
    // exact1 was the only subscriber of x/y, so that key is reported, while a/b keeps exact2.
    // exact1's slot in deliveryList becomes null rather than the list shifting.
    table.remove(exact1);
    EXPECT_EQ(unsubscribed, std::vector<std::string>{"x/y"});
    EXPECT_EQ(table.deliveryList[0], nullptr);
    EXPECT_EQ(table.deliveryList[1], &exact2);
    table.remove(exact2);
    EXPECT_EQ(unsubscribed, (std::vector<std::string>{"x/y", "a/b"}));
    EXPECT_EQ(table.exactTopics.count("a/b"), 0u);
    EXPECT_EQ(table.topicFilters.size(), 2u);

    // takeAll hands back the two remaining filter subscriptions and empties the table without
    // calling unsubscribeFunction.
    auto all = table.takeAll();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(unsubscribed.size(), 2u);
}

TEST(Mqtt, ArgumentChecksWithoutBroker)
{
    Mqtt client(nullptr, true);
    Epoll loop;
    loop.setup(nullptr);
    // Needs both pointers and connects to nothing without them.
    EXPECT_FALSE(client.setup(&loop, nullptr));
    EXPECT_FALSE(client.setup(nullptr, nullptr));
    EXPECT_LT(client.socket(), 0);

    Recorder subscription;
    EXPECT_FALSE(client.subscribe("", subscription, 0));
    // QoS 3 lies outside MQTT's 0 to 2 and is refused; a refused subscribe leaves the subscription
    // unattached and nothing outstanding.
    EXPECT_FALSE(client.subscribe("a/b", subscription, 3));
    EXPECT_EQ(subscription.client(), nullptr);
    EXPECT_EQ(client.outstandingSubscribes(), 0u);

    EXPECT_FALSE(client.addMqttConnectionCb(nullptr));
    // Codes other than MOSQ_ERR_ERRNO give an empty string; MOSQ_ERR_ERRNO appends the current
    // errno.
    EXPECT_EQ(Mqtt::printErrno(MOSQ_ERR_NO_CONN), "");
    errno = 111;
    EXPECT_EQ(Mqtt::printErrno(MOSQ_ERR_ERRNO), " errno:111");
}
