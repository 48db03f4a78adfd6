/*
 * Tests the daemon's auto-load of a .dat file from the SD card. Each test runs on a private system
 * bus, where an object at the unit path of ox-dat-services.target answers ActiveState and counts
 * how often it is asked. SD mount messages are published over MQTT on "peripheral/sd/info". The
 * tests then check the daemon's log lines, the renaming of the file, the number of target queries
 * and the files that end up active.
 */
#include "cfghubd_fixture.h"
#include "daemon_process.h"

#include "cfghubd/sdbus_connection.h"
#include "liboxio/marshal/marshaller_peripheral.h"
#include "support/private_dbus.h"

#include <sdbus-c++/sdbus-c++.h>

using namespace cfgtest;
using namespace std::chrono_literals;

// A private system bus with a small stand-in for systemd's unit object of the target,
// served by SdbusConnection on a loop of its own.
class PyrAutoloadTest : public CfghubdTest {
protected:
    void SetUp() override
    {
        CfghubdTest::SetUp();
        ASSERT_TRUE(bus.start()) << bus.error();
        // The unit object is built, registered and served on systemdLoop's thread, so the getter
        // also runs there. This is why queries and active are atomics: the test thread reads and
        // sets them.
        systemdLoop.call([this]() {
            systemd = std::make_unique<SdbusConnection>(
                sdbus::createSystemBusConnection("org.freedesktop.systemd1"), &systemdLoop.loop());
            unit = sdbus::createObject(systemd->connection(),
                SystemdTargetQuery::unitObjectPath("ox-dat-services.target"));
            unit->registerProperty("ActiveState")
                .onInterface("org.freedesktop.systemd1.Unit")
                .withGetter([this]() {
                    // Every ActiveState read counts here. A target that is active at once costs
                    // one query; one that never becomes active costs seven before the load goes
                    // ahead.
                    ++queries;
                    return std::string(active ? "active" : "activating");
                });
            unit->finishRegistration();
            systemd->process();
        });
        sd = busDir.path() + "/sd";
        std::filesystem::create_directories(sd + "/dat");
        addServices(services164());
        // A 5 ms pause between target queries keeps the seven-query case short.
        startDaemon<PyrCfghubd>([](PyrCfghubd& d) { d.setTargetQueryPause(5ms); });
        sdPublisher = newClient();
    }

    void TearDown() override
    {
        // The unit is released before the connection it was made on, and both are released on the
        // thread that created them, before the bus goes away.
        systemdLoop.call([this]() {
            unit.reset();
            systemd.reset();
        });
        bus.stop();
        CfghubdTest::TearDown();
    }

    void sdInfo(bool mounted)
    {
        std::string payload;
        // The card's mount path is the sd directory, so the daemon looks for its file under
        // sd/dat.
        ASSERT_TRUE(MarshallerPeripheral::serializeSdStatus(SdCardStatusInfo(mounted, sd, 1000, 10, false), payload));
        publish(sdPublisher, "peripheral/sd/info", payload);
    }

    bool waitLog(const std::string& line)
    {
        // Polls on the daemon's loop for up to WAIT until the line has been logged.
        return loop.waitFor([&]() { return log.contains(line); }, WAIT);
    }

    oxtest::TempDir busDir;
    oxtest::PrivateDbus bus;
    oxtest::LoopThread systemdLoop;
    std::unique_ptr<SdbusConnection> systemd;
    std::unique_ptr<sdbus::IObject> unit;
    std::atomic<int> queries{0};
    std::atomic<bool> active{true};
    std::string sd;
    Mqtt* sdPublisher = nullptr;
};

TEST_F(PyrAutoloadTest, MountedTwiceLoadsOnceAndRenamesTheFile)
{
    json content = datContent(164, services164(), "sd");
    std::string file = sd + "/dat/rvk_autoload.dat";
    std::ofstream(file) << DatFile::compose(content);
    sdInfo(true);
    // A second mounted message for the same card must not start another load; the counts of
    // "auto-loading" and of queries below both stay at one.
    sdInfo(true);
    ASSERT_TRUE(waitLog("success auto-load dat file from sd\n")) << log.all();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(sd + "/dat/rvk_loaded.dat"));
    EXPECT_EQ(log.countExact("auto-loading .dat file from sd\n"), 1u);
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(json::parse(activeFiles().at("jobrund.json")), content["configuration"]["jobrund"]);
    EXPECT_TRUE(loop.waitFor([&]() { return totalReloads() == 4; }, WAIT));
}

TEST_F(PyrAutoloadTest, FailedLoadKeepsTheFileForTheNextInsertion)
{
    std::string file = sd + "/dat/rvk_autoload.dat";
    std::ofstream(file) << DatFile::compose(datContent(165, services165(), "wrong device"));
    active = false; // the target never comes up: seven questions, then the load anyway
    sdInfo(true);
    ASSERT_TRUE(waitLog("failed auto-load dat file from sd (3)\n")) << log.all();
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(queries, 7);
    // Unmounting in between makes the next mounted message a new insertion. The file kept after
    // the failed load is then overwritten with valid content.
    sdInfo(false);
    active = true;
    std::ofstream(file) << DatFile::compose(datContent(164, services164(), "sd"));
    sdInfo(true);
    ASSERT_TRUE(waitLog("success auto-load dat file from sd\n")) << log.all();
    EXPECT_EQ(log.countExact("auto-loading .dat file from sd\n"), 2u);
}

TEST_F(PyrAutoloadTest, BadSdMessagesAndCardsWithoutFile)
{
    publish(sdPublisher, "peripheral/sd/info", "{\"mounted\":\"yes\"}");
    ASSERT_TRUE(waitLog("cfghubd failed to validate sd card info\n"));
    sdInfo(true); // no rvk_autoload.dat on the card
    sdInfo(false);
    // A round trip through the daemon after the messages.
    EXPECT_EQ(saveRequest(dir.file("barrier.dat")), R"({"status":"ok"})");
    // Neither invalid info nor a card without the file starts a load or asks systemd anything.
    EXPECT_EQ(log.count("auto-loading"), 0u);
    EXPECT_EQ(queries, 0);
}

TEST_F(PyrAutoloadTest, QueryReportsDbusErrors)
{
    loop.call([this]() {
        // Runs on the daemon's loop. No object answers for other.target, so the call fails,
        // returns false and logs the error exactly once.
        SystemdTargetQuery query(&loop.loop());
        EXPECT_FALSE(query.isUnitActive("other.target"));
    });
    EXPECT_EQ(log.count("error in checking for other.target: "), 1u) << log.all();
}
