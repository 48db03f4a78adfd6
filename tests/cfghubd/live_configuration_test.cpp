#include "cfghubd_fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace cfgtest;

class LiveConfigurationTest : public CfghubdTest {
protected:
    void SetUp() override
    {
        CfghubdTest::SetUp();
        startDaemon<Cfghubd>();
        // Every service but "misc" has a file; "misc" has none.
        for (const std::string& name : services165()) {
            if (name != "misc") {
                dir.write("config/service/" + name + ".json",
                    serviceFile(name, {{"a", 1}, {"b", {{"x", "old"}}}}).dump(4));
            }
        }
        oldSlot = activeSlot();
        oldFiles = activeFiles();
        publisher = newClient();
    }

    void retain(const std::string& topic, const std::string& payload)
    {
        loop.call([&]() {
            EXPECT_EQ(publisher->publish(nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          true),
                0);
        });
    }

    void state(const std::string& service, const char* text)
    {
        retain(service + "/state", json{{"state", text}}.dump());
    }

    bool waitLog(const std::string& line)
    {
        return loop.waitFor([&]() { return log.contains(line); }, WAIT);
    }

    json activeJson(const std::string& name) { return json::parse(activeFiles().at(name + ".json")); }

    std::string oldSlot;
    std::map<std::string, std::string> oldFiles;
    Mqtt* publisher = nullptr;
};

TEST_F(LiveConfigurationTest, EqualValuesAreNoNewConfiguration)
{
    state("time", "running");
    retain("time/config/get/a", "1");
    retain("time/config/get/b", R"({"x":"old"})");
    ASSERT_TRUE(waitLog("live-config no new configuration\n")) << log.all();
    EXPECT_EQ(log.count("saving live-config to disk"), 0u);
    EXPECT_EQ(activeSlot(), oldSlot);
    EXPECT_EQ(activeFiles(), oldFiles);
}

TEST_F(LiveConfigurationTest, ChangesWithinTheDelayGiveOneSaveWithCopiesOfTheOthers)
{
    state("time", "running");
    state("net", "configuring");
    retain("net/config/get/a", "5"); // not running: copied unchanged
    retain("time/config/get/a", "2");
    retain("time/config/get/c", R"("new")");
    retain("time/config/get/b", ""); // removed: dropped from the file
    retain("time/config/get/d", "{not json"); // unparsable: left out
    ASSERT_TRUE(waitLog("saving live-config: switching config link to: " + paths.serviceB + "\n")) << log.all();
    ASSERT_TRUE(loop.waitFor([&]() { return !daemon->isLiveConfigurationEnabled() ||
                                        !static_cast<Cfghubd*>(daemon.get())->liveConfiguration()->savePending(); },
        WAIT));
    EXPECT_EQ(log.countExact("triggered saving live-config in 250\n"), 1u);
    EXPECT_EQ(log.countExact("saving live-config to disk\n"), 1u);
    EXPECT_EQ(activeSlot(), paths.serviceB);
    EXPECT_EQ(activeJson("time"),
        json::parse(R"({"configuration":{"time/config/get/a":2,"time/config/get/c":"new"},
                        "version_major":1,"version_minor":0})"));
    EXPECT_TRUE(log.contains("saving live-config: time updated\n"));
    EXPECT_TRUE(log.contains("saving live-config: net copied (state)\n"));
    EXPECT_TRUE(log.contains("saving live-config: misc copied nothing - no file found (state)\n"));
    auto files = activeFiles();
    EXPECT_EQ(files.size(), oldFiles.size());
    for (const auto& [name, content] : oldFiles) {
        if (name != "time.json") {
            EXPECT_EQ(files.at(name), content) << name;
        }
    }
}

TEST_F(LiveConfigurationTest, ServiceBecomingRunningSavesWhatItPublishedAndAChangeSwitchesBack)
{
    state("can", "configuring");
    retain("can/config/get/a", "7");
    state("can", "running"); // the configuring state cleared the map: nothing to save yet
    retain("can/config/get/a", "7");
    ASSERT_TRUE(waitLog("saving live-config: can updated\n")) << log.all();
    ASSERT_TRUE(loop.waitFor([&]() { return activeSlot() == paths.serviceB; }, WAIT));
    EXPECT_EQ(activeJson("can")["configuration"]["can/config/get/a"], 7);
    log.clear();
    retain("can/config/get/a", "8");
    ASSERT_TRUE(waitLog("saving live-config: switching config link to: " + paths.serviceA + "\n")) << log.all();
    ASSERT_TRUE(loop.waitFor([&]() { return activeSlot() == paths.serviceA; }, WAIT));
    EXPECT_EQ(activeJson("can")["configuration"]["can/config/get/a"], 8);
    EXPECT_EQ(activeJson("can")["configuration"]["can/config/get/b"], json({{"x", "old"}}));
}

// A .dat load replaces the configuration of a running service that does not reload at once
// (slow, or ignoring the reload): it never passes "configuring", its old values stay
// retained. A later save, started by another service's change, must keep the loaded values
// rather than merge the old ones back.
TEST_F(LiveConfigurationTest, LoadedValuesSurviveASaveBeforeTheServiceReloaded)
{
    const json gateway1 = {{"can_title", "Gateway 1"}, {"can_node", 31}};
    const json gateway2 = {{"can_title", "Gateway 2"}, {"can_node", 32}};
    dir.write("config/service/can.json", serviceFile("can", {{"interface", gateway1}}).dump(4));
    state("can", "running");
    retain("can/config/get/interface", gateway1.dump());
    // Equal to the file: nothing saved, and the value stays collected.
    ASSERT_TRUE(waitLog("live-config no new configuration\n")) << log.all();
    ASSERT_EQ(activeSlot(), oldSlot);

    // Every other service answers through the real interface (and goes through
    // "configuring" on its reload); "can" only accepts its part and never reloads.
    std::vector<std::string> others;
    for (const std::string& name : services165()) {
        if (name != "can") {
            others.push_back(name);
        }
    }
    addServices(others);
    Mqtt* can = newClient();
    loop.call([&]() {
        keep(can->subscribeCb<MqttSubRespCb>("can/config/validate",
            [can](const char*, const char*, unsigned int, const char* responseTopic) {
                const std::string answer = R"({"config-loadable":true})";
                can->publish(nullptr, responseTopic, static_cast<int>(answer.size()), answer.data(), 0, false);
            },
            0));
    });
    ASSERT_TRUE(waitSubscribed(can));

    json content = datContent(165, services165(), "loaded");
    content["can_node"] = 32;
    content["configuration"]["can"] = serviceFile("can", {{"interface", gateway2}});
    ASSERT_EQ(loadRequest(writeDat("gateway2.dat", content)), R"({"status":"ok"})") << log.all();
    const std::string loadedSlot = activeSlot();
    ASSERT_NE(loadedSlot, oldSlot);
    EXPECT_EQ(activeJson("can")["configuration"]["can/config/get/interface"], gateway2);
    ASSERT_TRUE(loop.waitFor([&]() { return totalReloads() == static_cast<int>(others.size()); }, WAIT));
    auto* live = static_cast<Cfghubd*>(daemon.get())->liveConfiguration();
    ASSERT_TRUE(loop.waitFor([&]() {
        const auto& net = live->entries().at("net")->state;
        return net && *net == DaemonStateEnum::RUNNING;
    },
        WAIT));

    // An unrelated change of "net" saves the live configuration.
    log.clear();
    retain("net/config/get/a", "2");
    ASSERT_TRUE(waitLog("saving live-config: switching config link to: " + oldSlot + "\n")) << log.all();
    ASSERT_TRUE(loop.waitFor([&]() { return activeSlot() == oldSlot; }, WAIT));
    EXPECT_EQ(activeJson("net")["configuration"]["net/config/get/a"], 2);
    EXPECT_EQ(activeJson("can")["configuration"]["can/config/get/interface"], gateway2) << log.all();
    EXPECT_TRUE(log.contains("saving live-config: can copied (no new data)\n")) << log.all();
}

// The configuration directory on a small file system that is full: the save fails, the log
// says so, the active slot stays as it was, and the save is tried again until there is room,
// without waiting for another change.
class LiveConfigurationFullDiskTest : public LiveConfigurationTest {
protected:
    void SetUp() override
    {
        configDir = dir.path() + "/config/";
        std::filesystem::create_directories(configDir);
        mounted = mount("tmpfs", configDir.c_str(), "tmpfs", 0, "size=64k") == 0;
        LiveConfigurationTest::SetUp();
    }
    void TearDown() override
    {
        LiveConfigurationTest::TearDown();
        if (mounted) {
            umount2(configDir.c_str(), MNT_DETACH);
        }
    }

    // Writes a file until the file system refuses more.
    void fill()
    {
        int fd = open((configDir + "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }

    std::string configDir;
    bool mounted = false;
};

TEST_F(LiveConfigurationFullDiskTest, FailedSaveLeavesTheActiveSlotAndIsRetriedUntilThereIsRoom)
{
    if (!mounted) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the full file system is not tried";
    }
    static_cast<Cfghubd*>(daemon.get())->liveConfiguration()->setRetryDelayMs(100);
    fill();
    state("time", "running");
    retain("time/config/get/a", "2");
    ASSERT_TRUE(loop.waitFor([&]() { return log.count("error save live-config failed\n") >= 2; }, WAIT)) << log.all();
    EXPECT_GE(log.count("ERROR saving live-config: creating new configfile for ") +
            log.count("ERROR failed to copy configuration from service "),
        2u)
        << log.all();
    EXPECT_EQ(activeSlot(), oldSlot);
    EXPECT_EQ(activeFiles(), oldFiles);

    // Room again: the next retry saves the change, with no further message from the service.
    std::filesystem::remove(configDir + "filler");
    ASSERT_TRUE(loop.waitFor([&]() { return activeSlot() != oldSlot; }, WAIT)) << log.all();
    EXPECT_EQ(activeJson("time")["configuration"]["time/config/get/a"], 2);
    const size_t failures = log.count("error save live-config failed\n");
    ASSERT_TRUE(loop.waitFor(
        [&]() { return !static_cast<Cfghubd*>(daemon.get())->liveConfiguration()->savePending(); }, WAIT));
    EXPECT_EQ(log.count("error save live-config failed\n"), failures);
}
