/*
 * Drives the fwswapd update manager against the installer object `rauc` and the fixture's MQTT
 * broker, and checks what it publishes on its status, availability and response topics, which
 * addresses reach the installer, what it logs and when it runs a reboot. Each test starts the
 * manager through the fixture, then publishes on MQTT topics or calls manager methods on the event
 * loop through loop.call. It then waits with waitForMessages, waitForLog or loop.waitFor before
 * asserting. The installer is configured before each request and usually finishes an installation
 * only when the test calls complete, so the tests control when an install starts and ends. Message
 * counts are running totals per topic, so later waits ask for the new total.
 */
#include "fwswapd_fixture.h"

#include "support/rauc_standin.h"

namespace {

using fwtest::WAIT;
using oxtest::RaucStandIn;

// Topics the manager publishes on; RESPONSE is where the answers to requestManual arrive.
const std::string STATUS = "system/update/status";
const std::string AVAILABLE = "system/update/update-available";
const std::string RESPONSE = "test/manual/resp";
// Payloads are compared as exact strings, so key order and spacing must match what the manager
// produces.
const std::string IDLE = R"({"operation":"idle"})";
const std::string INSTALLING = R"({"operation":"installing"})";
// The status after a failed installation: idle again, with the failure flag and the fixed install
// time every failure test expects.
const std::string FAILED_AT_NOW = R"({"last-install-successful":false,"last-install-time":1700000000,"operation":"idle"})";
const std::string OK = R"({"status":"ok"})";
const std::string FAILED = R"({"status":"failed"})";

// The update manager against the stand-in installer.
class UpdateManagerTest : public fwtest::FwswapdTest {
protected:
    // The order matters: the base fixture comes up first, and the installer is started and given
    // its slots and bundle before any test starts the manager, so start-up already sees booted
    // 1.2.3 against an inspected 1.3.0 compatible with "pyr".
    void SetUp() override
    {
        FwswapdTest::SetUp();
        rauc.start();
        rauc.setSlots({RaucStandIn::slot("rootfs.0", "booted", "1.2.3"), RaucStandIn::slot("rootfs.1", "inactive")});
        rauc.setInspectResult(RaucStandIn::inspectResult("1.3.0", "pyr"));
    }

    std::string remoteDescription(unsigned device, const std::string& url)
    {
        return files.write("remote-" + std::to_string(device) + ".json",
            R"({"oxvalde_remote_firmware":{"device":)" + std::to_string(device) + R"(,"remote_firmware_url":")" + url
                + R"("}})");
    }

    // The tests assert on the inspect and install calls it records, and they set the results it
    // returns.
    RaucStandIn rauc;
};

// Start-up publishes one idle status and one availability document, and it inspects the default
// address exactly once.
TEST_F(UpdateManagerTest, SetupPublishesIdleAndTheAvailability)
{
    ASSERT_TRUE(startManager());
    ASSERT_TRUE(waitForMessages(AVAILABLE, 1));
    EXPECT_EQ(messages.payloads(STATUS), std::vector<std::string>{IDLE});
    EXPECT_EQ(messages.last(AVAILABLE),
        R"({"current_firmware_version":"1.2.3","new_firmware_available":true,"new_firmware_version":"1.3.0"})");
    EXPECT_EQ(rauc.inspectCalls(), std::vector<std::string>{"https://server/update/rvk/RVK_autoupdate.bin"});
    EXPECT_TRUE(log.contains("system is running on version: 1.2.3\n")) << log.all();
}

// A broker killed and started again has lost both retained documents: the manager publishes
// the last of each again once it is reconnected.
TEST_F(UpdateManagerTest, RetainedDocumentsAreThereAgainAfterTheBrokerComesBack)
{
    ASSERT_TRUE(startManager());
    ASSERT_TRUE(waitForMessages(AVAILABLE, 1));
    // The first document is kept for comparison, and clearing the record makes the later waits
    // count only what arrives after the broker is back.
    const std::string available = messages.last(AVAILABLE);
    broker.crash();
    messages.clear();
    ASSERT_TRUE(broker.start()) << broker.error();
    // The manager's own log line shows that it noticed the reconnection and published again.
    ASSERT_TRUE(waitForLog("fwswapd re-publishing update status\n")) << log.all();
    // The watching client subscribes anew after its own reconnection and gets the retained ones.
    ASSERT_TRUE(waitForMessages(AVAILABLE, 1));
    ASSERT_TRUE(waitForMessages(STATUS, 1));
    EXPECT_EQ(messages.last(STATUS), IDLE);
    EXPECT_EQ(messages.last(AVAILABLE), available);
}

// setup must fail for each missing piece. It fails with a null restart handler, with no D-Bus
// interface attached, and with a broker that cannot be reached. Each manager is built inside
// loop.call so that it lives on the event loop.
TEST_F(UpdateManagerTest, SetupFailsWithoutRestartOrInstallerOrBroker)
{
    loop.call([&]() {
        UpdateManager noRestart(&loop.loop(), tick.get());
        auto client = makeClient();
        noRestart.mqtt(client.get());
        EXPECT_FALSE(noRestart.setup(nullptr, "https://x"));

        UpdateManager noDbus(&loop.loop(), tick.get());
        noDbus.mqtt(client.get());
        EXPECT_FALSE(noDbus.setup(&restart, "https://x"));
    });
    loop.call([&]() {
        auto client = makeClient();
        MqttSettings settings = client->getMqttSettings();
        settings.port = 1; // nothing listens there
        client->setMqttSettings(settings);
        // A D-Bus interface is supplied here so that only the broker is missing.
        DBusInterface client2;
        UpdateManager noBroker(&loop.loop(), tick.get());
        noBroker.mqtt(client.get());
        noBroker.dbus(&client2);
        EXPECT_FALSE(noBroker.setup(&restart, "https://x"));
    });
}

TEST_F(UpdateManagerTest, AvailabilityFollowsVersionsAndCompatible)
{
    ASSERT_TRUE(startManager());
    ASSERT_TRUE(waitForMessages(AVAILABLE, 1));
    struct Case {
        std::string running;
        std::string bundle;
        std::string compatible;
        std::string document;
        bool newer;
    };
    // 1.2.4-rc1 counts as newer than 1.2.3, but 1.2.3-rc1 does not. 1.2 equals 1.2.0, and a
    // leading v on the running version is accepted. An unparsable or empty running version is
    // reported as an empty current version. A bundle compatible with gwx2, or with the version
    // "nine", is not offered.
    const std::vector<Case> cases = {
        {"1.2.3", "1.2.4-rc1", "pyr",
            R"({"current_firmware_version":"1.2.3","new_firmware_available":true,"new_firmware_version":"1.2.4-rc1"})", true},
        {"1.2.3", "1.2.3-rc1", "pyr",
            R"({"current_firmware_version":"1.2.3","new_firmware_available":false,"new_firmware_version":""})", false},
        {"1.2", "1.2.0", "pyr",
            R"({"current_firmware_version":"1.2","new_firmware_available":false,"new_firmware_version":""})", false},
        {"v1.2.3", "1.3", "pyr",
            R"({"current_firmware_version":"v1.2.3","new_firmware_available":true,"new_firmware_version":"1.3"})", true},
        {"1.x", "9.0.0", "pyr",
            R"({"current_firmware_version":"","new_firmware_available":false,"new_firmware_version":""})", false},
        {"", "9.0.0", "pyr",
            R"({"current_firmware_version":"","new_firmware_available":false,"new_firmware_version":""})", false},
        {"1.2.3", "9.0.0", "gwx2",
            R"({"current_firmware_version":"1.2.3","new_firmware_available":false,"new_firmware_version":""})", false},
        {"1.2.3", "nine", "pyr",
            R"({"current_firmware_version":"1.2.3","new_firmware_available":false,"new_firmware_version":""})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running + " -> " + c.bundle + " " + c.compatible);
        rauc.setSlots({RaucStandIn::slot("rootfs.0", "booted", c.running)});
        rauc.setInspectResult(RaucStandIn::inspectResult(c.bundle, c.compatible));
        // "stale" proves that the call overwrites the output, with an empty string when nothing
        // newer is found.
        std::string newVersion = "stale";
        bool newer = false;
        // Counting first lets the wait require one more document per case, because each check
        // publishes even when the result is unchanged.
        const size_t before = messages.payloads(AVAILABLE).size();
        loop.call([&]() { newer = manager->checkUpdateAvailable(newVersion); });
        EXPECT_EQ(newer, c.newer);
        EXPECT_EQ(newVersion, c.newer ? c.bundle : "");
        ASSERT_TRUE(waitForMessages(AVAILABLE, before + 1));
        EXPECT_EQ(messages.last(AVAILABLE), c.document);
    }

    // A failed inspection offers nothing.
    rauc.setSlots({RaucStandIn::slot("rootfs.0", "booted", "1.2.3")});
    // With no inspection result, the booted version alone cannot make an update available.
    rauc.setInspectResult(std::nullopt);
    std::string newVersion;
    // newer starts true, so the false must come from the call.
    bool newer = true;
    loop.call([&]() { newer = manager->checkUpdateAvailable(newVersion); });
    EXPECT_FALSE(newer);
}

TEST_F(UpdateManagerTest, ScanRunsACheckForAnyBooleanAndAutoOnlyForTrue)
{
    ASSERT_TRUE(startManager());
    ASSERT_TRUE(waitForMessages(AVAILABLE, 1));

    // Any boolean on scan runs a check and publishes an availability document.
    publish("system/update/scan", R"({"boolean":false})");
    ASSERT_TRUE(waitForMessages(AVAILABLE, 2));
    publish("system/update/scan", R"({"boolean":"yes"})");
    // The count of exactly three shows that scan with "yes", auto with false and auto with
    // non-JSON produced no check. The empty install list shows that nothing was installed.
    publish("system/update/auto", R"({"boolean":false})");
    publish("system/update/auto", R"(not json)");
    publish("system/update/scan", R"({"boolean":true})");
    ASSERT_TRUE(waitForMessages(AVAILABLE, 3));
    EXPECT_EQ(messages.payloads(AVAILABLE).size(), 3u);
    EXPECT_TRUE(rauc.installCalls().empty());

    // Only auto with true installs, and it uses the default address that start-up inspected.
    publish("system/update/auto", R"({"boolean":true})");
    ASSERT_TRUE(loop.waitFor([&]() { return rauc.installCalls().size() == 1; }, WAIT));
    EXPECT_EQ(rauc.installCalls().front(), "https://server/update/rvk/RVK_autoupdate.bin");
    EXPECT_TRUE(log.contains("starting auto update\n")) << log.all();
}

TEST_F(UpdateManagerTest, DailyCheckRunsAgainAndAgain)
{
    UpdateManagerSettings settings;
    // A 20 ms period makes the timer fire often, so four documents arrive quickly only if the
    // check repeats.
    settings.dailyCheckMs = 20;
    ASSERT_TRUE(startManager("https://server/x.raucb", settings));
    EXPECT_TRUE(waitForMessages(AVAILABLE, 4));
}

TEST_F(UpdateManagerTest, HttpsAddressReachesTheInstallerUnchanged)
{
    ASSERT_TRUE(startManager());
    const std::string url = "https://update.example/path/bundle.raucb?token=a%20b";
    // The query string with its percent escape must reach the installer byte for byte.
    requestManual(R"({"url":")" + url + R"("})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 1));
    EXPECT_EQ(messages.last(RESPONSE), OK);
    EXPECT_EQ(rauc.installCalls(), std::vector<std::string>{url});
    // The second status is installing, published after the answer, and the manager stays in
    // progress until the installer completes.
    ASSERT_TRUE(waitForMessages(STATUS, 2));
    EXPECT_EQ(messages.payloads(STATUS)[1], INSTALLING);
    EXPECT_TRUE(log.contains("Start installing update\n"));
    EXPECT_TRUE(manager->updateInProgress());

    // Success: the image is to be checked after the reboot, and the device reboots.
    rauc.complete(0, "");
    ASSERT_TRUE(loop.waitFor([&]() { return runner.count("systemctl reboot") == 1; }, WAIT));
    EXPECT_EQ(bootFile.read("VALIDATED_IMAGE"), "false");
    EXPECT_TRUE(log.contains("An update was installed successfully\n"));
    // A successful completion also clears the in-progress flag before the reboot.
    EXPECT_FALSE(manager->updateInProgress());
}

TEST_F(UpdateManagerTest, RemoteDescriptionsAreFollowedOnlyForThisDevice)
{
    ASSERT_TRUE(startManager());
    rauc.setInspectResult(std::nullopt); // a JSON file is no bundle

    // Device 165 is refused with a device id mismatch and installs nothing. Device 164 is
    // accepted, and the installer gets the bundle address from the file, not the file itself.
    requestManual(R"({"url":"file://)" + remoteDescription(165, "https://server/gwx2.raucb") + R"("})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 1));
    EXPECT_EQ(messages.last(RESPONSE), FAILED);
    EXPECT_TRUE(log.contains("manual firmware update failed: device id missmatch\n")) << log.all();
    EXPECT_TRUE(rauc.installCalls().empty());

    requestManual(R"({"url":"file://)" + remoteDescription(164, "https://server/pyr.raucb") + R"("})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 2));
    EXPECT_EQ(messages.last(RESPONSE), OK);
    EXPECT_EQ(rauc.installCalls(), std::vector<std::string>{"https://server/pyr.raucb"});
}

TEST_F(UpdateManagerTest, FailedManualRequestsAnswerFailedAndLogTheReason)
{
    ASSERT_TRUE(startManager());
    rauc.setInspectResult(std::nullopt);
    // These are three unusable descriptions: text that is not JSON, JSON without the
    // remote-firmware key, and a device given as a string.
    const std::string badJson = files.write("bad.json", "{ this is not json");
    const std::string otherJson = files.write("other.json", R"({"something":"else"})");
    const std::string wrongType = files.write("wrong.json",
        R"({"oxvalde_remote_firmware":{"device":"164","remote_firmware_url":"https://x"}})");
    struct Case {
        std::string payload;
        std::string reason;
    };
    const std::vector<Case> cases = {
        // A well-formed request for an address of another scheme is refused for its address.
        {R"({"url":"ftp://server/bundle.raucb"})", "unsupported uri"},
        {R"({"url":"/local/bundle.raucb"})", "unsupported uri"},
        {R"({"url":"HTTPS://server/bundle.raucb"})", "unsupported uri"},
        {R"({"url":""})", "unsupported uri"},
        // Malformed requests stay malformed, whatever their address.
        {R"({"url":"ftp://server/bundle.raucb","force":true})", "invalid request"},
        {R"({"url":"https://"})", "invalid request"},
        {R"({"url":"file://)" + files.file("missing.json") + R"("})", "failed to open file"},
        {R"({"url":"file://)" + files.path() + R"("})", "failed to open file"},
        {R"({"url":"file:///dev/zero"})", "failed to open file"},
        {R"({"url":"file://)" + badJson + R"("})", "unsupported file"},
        {R"({"url":"file://)" + otherJson + R"("})", "unsupported file"},
        {R"({"url":"file://)" + wrongType + R"("})", "unsupported file"},
        {R"({"link":"https://x"})", "invalid request"},
        {R"(garbage)", "invalid request"},
        {R"({"url":5})", "invalid request"},
    };
    // Each request gets exactly one answer, so the expected total grows by one per case.
    size_t answers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Clearing the log makes the contains check see only this case's reason.
        log.clear();
        requestManual(c.payload);
        ASSERT_TRUE(waitForMessages(RESPONSE, ++answers));
        EXPECT_EQ(messages.last(RESPONSE), FAILED);
        EXPECT_TRUE(log.contains("manual firmware update failed: " + c.reason + "\n")) << log.all();
    }
    EXPECT_TRUE(rauc.installCalls().empty());

    // Behind the schema, an address of another scheme is refused by the manager itself.
    for (const char* url : {"ftp://server/b.raucb", "HTTPS://server/b.raucb", "file:/x", ""}) {
        std::string reason;
        // startManualUpdate returns the failure reason directly; "file:/x", with a single slash,
        // is refused as well.
        loop.call([&]() { reason = manager->startManualUpdate(url); });
        EXPECT_EQ(reason, "unsupported uri") << url;
    }

    // Without a response topic only the log line.
    log.clear();
    const size_t before = messages.payloads(RESPONSE).size();
    // This request has no response topic, so only its log line shows the failure.
    publish("system/update/manual", R"({"url":"file:///no/such/file"})");
    ASSERT_TRUE(waitForLog("manual firmware update failed: failed to open file\n"));
    // Once this request's OK has arrived, a single new response proves that the earlier request
    // produced none.
    requestManual(R"({"url":"https://server/b.raucb"})"); // an answered request as a marker
    ASSERT_TRUE(waitForMessages(RESPONSE, before + 1));
    EXPECT_EQ(messages.payloads(RESPONSE).size(), before + 1);
    EXPECT_EQ(messages.last(RESPONSE), OK);
}

TEST_F(UpdateManagerTest, SecondInstallationDuringOneIsNotStarted)
{
    ASSERT_TRUE(startManager());
    requestManual(R"({"url":"https://server/first.raucb"})");
    // Both requests are answered OK, but only the first reaches the installer, and the second is
    // turned away with one log line.
    requestManual(R"({"url":"https://server/second.raucb"})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 2));
    EXPECT_EQ(messages.payloads(RESPONSE), (std::vector<std::string>{OK, OK}));
    EXPECT_EQ(rauc.installCalls(), std::vector<std::string>{"https://server/first.raucb"});
    EXPECT_EQ(log.countExact("There is currently an update in progress\n"), 1u) << log.all();

    // After the first one failed, a new one starts.
    rauc.complete(1, "Installation error: it did not fit");
    // Exit code 1 ends the first installation with the failed idle status and clears the
    // in-progress state, so the third request reaches the installer.
    ASSERT_TRUE(waitForMessages(STATUS, 3));
    EXPECT_EQ(messages.last(STATUS), FAILED_AT_NOW);
    requestManual(R"({"url":"https://server/third.raucb"})");
    ASSERT_TRUE(loop.waitFor([&]() { return rauc.installCalls().size() == 2; }, WAIT));
}

TEST_F(UpdateManagerTest, FailedInstallationPublishesIdleWithItsTimeAndDoesNotReboot)
{
    ASSERT_TRUE(startManager());
    // The installer ends each installation with code 1 and this message without a complete call.
    rauc.setAutoComplete(1, "Installation error: Compatible mismatch");
    requestManual(R"({"url":"https://server/b.raucb"})");
    ASSERT_TRUE(waitForMessages(STATUS, 3));
    EXPECT_EQ(messages.payloads(STATUS), (std::vector<std::string>{IDLE, INSTALLING, FAILED_AT_NOW}));
    EXPECT_TRUE(waitForLog("Failed to install an update: Installation error: Compatible mismatch\n")) << log.all();
    // A failure neither reboots nor marks the image for checking: VALIDATED_IMAGE stays "true".
    EXPECT_EQ(runner.count("systemctl reboot"), 0u);
    EXPECT_EQ(bootFile.read("VALIDATED_IMAGE"), "true");
    EXPECT_FALSE(manager->updateInProgress());
}

TEST_F(UpdateManagerTest, InstallerErrorDoesNotLeaveAnUpdateInProgress)
{
    ASSERT_TRUE(startManager());
    // The installer refuses to start with this error name. The request is still answered OK, and
    // the status still goes through installing to the failed idle document.
    rauc.setInstallError("de.pengutronix.rauc.Error.Failed");
    requestManual(R"({"url":"https://server/b.raucb"})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 1));
    EXPECT_EQ(messages.last(RESPONSE), OK);
    ASSERT_TRUE(waitForMessages(STATUS, 3));
    EXPECT_EQ(messages.payloads(STATUS), (std::vector<std::string>{IDLE, INSTALLING, FAILED_AT_NOW}));
    EXPECT_FALSE(manager->updateInProgress());
    EXPECT_EQ(log.count("Failed to start installing an update: de.pengutronix.rauc.Error.Failed"), 1u) << log.all();

    // An empty error lets installs start again, which shows that the refused start left no update
    // in progress.
    rauc.setInstallError("");
    requestManual(R"({"url":"https://server/c.raucb"})");
    ASSERT_TRUE(loop.waitFor([&]() { return rauc.installCalls().size() == 1; }, WAIT));
}

TEST_F(UpdateManagerTest, RestartRequests)
{
    ASSERT_TRUE(startManager());
    // The source field names the requester in the log line.
    publish("restart", R"({"source":"web portal"})");
    ASSERT_TRUE(loop.waitFor([&]() { return runner.count("systemctl reboot") == 1; }, WAIT));
    EXPECT_TRUE(log.contains("web portal requested a reboot\n")) << log.all();

    publish("restart", R"({"from":"web portal"})");
    publish("restart", "reboot now");
    // Waiting for both denials before counting reboots ensures that the two invalid payloads were
    // handled and caused no second reboot.
    ASSERT_TRUE(loop.waitFor([&]() { return log.countExact("reboot denied: not a valid json schema\n") == 2; }, WAIT));
    EXPECT_EQ(runner.count("systemctl reboot"), 1u);

    // The health check's request goes out over MQTT and comes back to the manager.
    EXPECT_TRUE(manager->requestReboot());
    // The fourth message on restart is the manager's own request, after the three published by the
    // test.
    ASSERT_TRUE(waitForMessages("restart", 4));
    EXPECT_EQ(messages.last("restart"), R"({"source":"system update service"})");
    ASSERT_TRUE(loop.waitFor([&]() { return runner.count("systemctl reboot") == 2; }, WAIT));

    // A reboot that cannot be started is logged; the daemon goes on.
    runner.setStatus(1);
    publish("restart", R"({"source":"tester"})");
    // The runner's status 1 appears as the return code, and the manager keeps running.
    ASSERT_TRUE(waitForLog("fwswapd failed to perform a reboot, return code: 1, Error: Success\n")) << log.all();
}

TEST_F(UpdateManagerTest, ButtonUpdateInstallsFromTheCardOnce)
{
    UpdateManagerSettings settings;
    // The installer is handed this configured path directly, not a path under the card's
    // mountpoint.
    settings.buttonUpdateFile = "/media/card/firmware.bin";
    ASSERT_TRUE(startManager("https://x", settings));
    bool started = false;
    loop.call([&]() { started = manager->performButtonUpdate(); });
    ASSERT_TRUE(started);
    // No outstanding subscriptions means the manager listens to the SD info topic before the test
    // publishes on it.
    ASSERT_TRUE(loop.waitFor([&]() { return managerClient->outstandingSubscribes() == 0; }, WAIT));

    // An unmounted status and a non-JSON payload start nothing. The first mounted status starts
    // the install, and the repeated one must not start a second.
    publish("peripheral/sd/info", R"({"available_storage":0,"error":false,"mounted":false,"mountpoint":"","used_storage":0})");
    publish("peripheral/sd/info", "not json");
    const std::string mounted =
        R"({"available_storage":100,"error":false,"mounted":true,"mountpoint":"/media/sd0","used_storage":1})";
    publish("peripheral/sd/info", mounted);
    publish("peripheral/sd/info", mounted);
    ASSERT_TRUE(loop.waitFor([&]() { return rauc.installCalls().size() == 1; }, WAIT));
    EXPECT_EQ(rauc.installCalls().front(), "/media/card/firmware.bin");
    loop.call([]() {}); // the second status has been handled by now or is ignored later
    EXPECT_EQ(log.countExact("There is currently an update in progress\n"), 0u);
}

TEST_F(UpdateManagerTest, ButtonUpdateWithoutCardGivesUpAndLogs)
{
    UpdateManagerSettings settings;
    // After 50 ms without a mounted card, the button update gives up.
    settings.buttonWaitMs = 50;
    ASSERT_TRUE(startManager("https://x", settings));
    bool started = false;
    loop.call([&]() { started = manager->performButtonUpdate(); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitForLog("Firmware update via button failed: Unable to access the SD card.")) << log.all();
    // A card that appears after the manager gave up must not start an install.
    publish("peripheral/sd/info", R"({"available_storage":1,"error":false,"mounted":true,"mountpoint":"/m","used_storage":1})");
    // As in the card test above, an empty call on the loop comes before the check.
    loop.call([]() {});
    EXPECT_TRUE(rauc.installCalls().empty());
}

} // namespace
