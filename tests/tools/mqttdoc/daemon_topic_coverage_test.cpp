// Every topic the function-data and update daemons subscribe to or publish on, with each of
// their requests handled, is one the API reference describes. The daemons run on a loop of
// their own with a client that records instead of talking to a broker.
#include "cfghubd/cfghubd.h"
#include "cfghubd/dat_file.h"
#include "fwswapd/restart.h"
#include "fwswapd/update_manager.h"
#include "liboxio/runtime/timer_fd.h"
#include "support/loop_thread.h"
#include "support/temp_dir.h"
#include "tests/cfghubd/cfghubd_fixture.h"
#include "tests/tools/mqttdoc/topic_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using json = nlohmann::json;

class NoReboot : public IRestart {
public:
    bool reboot() override { return true; }
};

// The daemon's own response topics, and those the test handed in.
std::set<std::string> withoutResponseTopics(std::set<std::string> topics)
{
    topics = oxtest::without(std::move(topics), {"test/", "mqtt/req/resp/"});
    for (auto it = topics.begin(); it != topics.end();) {
        it = it->find("/config/validate/reply/") != std::string::npos ? topics.erase(it) : std::next(it);
    }
    return topics;
}

class DaemonTopicCoverage : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("OX_JSON_SCHEMA_PATH", OX_TEST_SCHEMA_DIR, 1);
        loop.call([this] {
            tick = std::make_unique<TimerFd>();
            tick->setup(TimerFd::createInterval(0, 50), &loop.loop());
        });
    }
    void TearDown() override
    {
        loop.call([this] {
            cfghubd.reset();
            updates.reset();
            updateClient.reset();
            tick.reset();
        });
    }

    oxtest::TempDir dir;
    oxtest::LoopThread loop;
    std::unique_ptr<TimerFd> tick;
    std::unique_ptr<Cfghubd> cfghubd;
    std::unique_ptr<oxtest::TopicRecorder> updateClient;
    std::unique_ptr<UpdateManager> updates;
};

TEST_F(DaemonTopicCoverage, FunctionDataDaemon)
{
    // Factory settings pending: set-up applies them and tells every service to reload.
    const CfghubdPaths paths =
        CfghubdPaths::fromConfigDir(dir.path() + "/config/", cfgtest::makeBootEnv(dir, {{"button_factory_settings", "1"}}));
    std::filesystem::create_directories(paths.configDir);
    dir.write("config/factory_settings.dat", DatFile::compose(cfgtest::datContent(165, cfgtest::services165(), "f")));
    const std::string candidate = dir.write("candidate.dat",
        DatFile::compose(cfgtest::datContent(165, cfgtest::services165(), "c")));
    oxtest::TopicRecorder* recorder = nullptr;
    loop.call([&] {
        cfghubd = std::make_unique<Cfghubd>(paths, &loop.loop(), tick.get());
        recorder = new oxtest::TopicRecorder();
        cfghubd->mqtt(recorder);
        ASSERT_TRUE(cfghubd->setup());
        recorder->deliver("functiondata/dat/save/file", json{{"file_path", dir.file("saved.dat")}}.dump(),
            "test/response");
        recorder->deliver("functiondata/dat/load/file", json{{"file_path", candidate}}.dump(), "test/response");
        // The CAN service running with a changed setting: the live configuration saves it.
        recorder->deliver("can/state", R"({"state":"running"})");
        recorder->deliver("can/config/get/interface", R"({"bus_rate":50,"can_node":55,"can_title":"Cellar"})");
    });
    std::set<std::string> subscribed;
    std::set<std::string> published;
    loop.call([&] {
        subscribed = recorder->subscribed();
        published = recorder->published();
    });
    EXPECT_TRUE(published.count("time/config/reload"));
    EXPECT_TRUE(published.count("time/config/validate"));
    EXPECT_TRUE(subscribed.count("time/config/get/#"));
    EXPECT_EQ(oxtest::uncatalogued(withoutResponseTopics(subscribed)), std::vector<std::string>{});
    EXPECT_EQ(oxtest::uncatalogued(withoutResponseTopics(published)), std::vector<std::string>{});
}

TEST_F(DaemonTopicCoverage, UpdateDaemon)
{
    NoReboot restart;
    UpdateManagerSettings settings;
    settings.buttonUpdateFile = dir.file("firmware.bin");
    loop.call([&] {
        updateClient = std::make_unique<oxtest::TopicRecorder>();
        updates = std::make_unique<UpdateManager>(&loop.loop(), tick.get(), settings);
        updates->mqtt(updateClient.get());
        // Without an installer on the bus the set-up ends after the subscriptions and the status.
        updates->setup(&restart, "https://updates.invalid/bundle.raucb");
        std::string version;
        updates->checkUpdateAvailable(version);
        updates->requestReboot();
        updates->performButtonUpdate();
        updateClient->deliver("system/update/manual", R"({"url":"ftp://nowhere"})", "test/response");
        updateClient->deliver("system/update/scan", R"({"boolean":true})");
        updateClient->deliver("system/update/auto", R"({"boolean":false})");
        updateClient->deliver("peripheral/sd/info", R"({"mounted":false})");
        updateClient->deliver("restart", R"({"source":"test"})");
    });
    // The reboot request goes out from the loop.
    loop.call([] {});
    std::set<std::string> subscribed;
    std::set<std::string> published;
    loop.call([&] {
        subscribed = updateClient->subscribed();
        published = updateClient->published();
    });
    EXPECT_TRUE(published.count("system/update/status"));
    EXPECT_TRUE(published.count("restart"));
    EXPECT_TRUE(subscribed.count("peripheral/sd/info"));
    EXPECT_EQ(oxtest::uncatalogued(withoutResponseTopics(subscribed)), std::vector<std::string>{});
    EXPECT_EQ(oxtest::uncatalogued(withoutResponseTopics(published)), std::vector<std::string>{});
}

} // namespace
