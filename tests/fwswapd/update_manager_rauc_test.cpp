#include "fwswapd_fixture.h"

#include "support/rauc_sandbox.h"

#include <sdbus-c++/sdbus-c++.h>

namespace {

using fwtest::WAIT;

const std::string STATUS = "system/update/status";
const std::string AVAILABLE = "system/update/update-available";
const std::string RESPONSE = "test/manual/resp";

// The error text of RAUC's "Info" for `path`; empty when it takes the file.
std::string installerAnswerToInfo(const std::string& path)
{
    auto proxy = sdbus::createProxy("de.pengutronix.rauc", "/");
    try {
        std::string compatible;
        std::string version;
        proxy->callMethod("Info").onInterface("de.pengutronix.rauc.Installer").withArguments(path).storeResultsTo(
            compatible, version);
    } catch (const sdbus::Error& error) {
        return error.getMessage();
    }
    return {};
}

// The update manager with the distribution's RAUC on the private bus.
class UpdateManagerRaucTest : public fwtest::FwswapdTest {
protected:
    void SetUp() override
    {
        FwswapdTest::SetUp();
        ASSERT_TRUE(rauc.start("1.2.3")) << rauc.error();
    }

    oxtest::RaucSandbox rauc;
};

TEST_F(UpdateManagerRaucTest, BundleFileIsInstalledAndTheDeviceRebooted)
{
    const std::string bundle = rauc.makeBundle("update.raucb", "pyr", "1.3.0");
    ASSERT_FALSE(bundle.empty()) << rauc.error();
    // The availability check reads the real slot status and inspects the bundle (through
    // the installer's older inspection method).
    ASSERT_TRUE(startManager(bundle));
    ASSERT_TRUE(waitForMessages(AVAILABLE, 1));
    EXPECT_EQ(messages.last(AVAILABLE),
        R"({"current_firmware_version":"1.2.3","new_firmware_available":true,"new_firmware_version":"1.3.0"})");

    requestManual(R"({"url":"file://)" + bundle + R"("})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 1));
    EXPECT_EQ(messages.last(RESPONSE), R"({"status":"ok"})");
    ASSERT_TRUE(loop.waitFor([&]() { return runner.count("systemctl reboot") == 1; }, WAIT)) << log.all();
    EXPECT_EQ(messages.payloads(STATUS),
        (std::vector<std::string>{R"({"operation":"idle"})", R"({"operation":"installing"})"}));
    EXPECT_EQ(bootFile.read("VALIDATED_IMAGE"), "false");
    EXPECT_TRUE(log.contains("An update was installed successfully\n")) << log.all();
    EXPECT_EQ(rauc.primary(), "B");
    EXPECT_FALSE(manager->updateInProgress());
}

TEST_F(UpdateManagerRaucTest, RefusedBundlesLeaveTheSystemAndReportTheInstallersError)
{
    struct Case {
        std::string what;
        std::string bundle;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong compatible", rauc.makeBundle("other.raucb", "other-device", "9.0.0"),
            "Failed to install an update: Installation error: Compatible mismatch: Expected 'pyr' but bundle "
            "manifest has 'other-device'\n"},
        {"untrusted signature", rauc.makeBundle("foreign.raucb", "pyr", "9.0.0", true),
            "Failed to install an update: signature verification failed"},
    };
    ASSERT_TRUE(startManager("https://x"));
    size_t statuses = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bundle.empty()) << rauc.error();
        // Not handed over as a file:// request: RAUC refuses to even inspect these, so the
        // manager would read them as JSON. The installation itself is what is tested.
        loop.call([&]() { EXPECT_TRUE(manager->installUpdate(c.bundle)); });
        statuses += 2;
        ASSERT_TRUE(waitForMessages(STATUS, statuses)) << log.all();
        EXPECT_EQ(messages.last(STATUS),
            R"({"last-install-successful":false,"last-install-time":1700000000,"operation":"idle"})");
        EXPECT_EQ(log.count(c.error), 1u) << log.all();
        EXPECT_FALSE(manager->updateInProgress());
    }
    EXPECT_EQ(runner.count("systemctl reboot"), 0u);
    EXPECT_EQ(bootFile.read("VALIDATED_IMAGE"), "true");
    EXPECT_EQ(rauc.primary(), "A");
}

// A file RAUC will not take as a bundle, and that is no remote description either: the
// answer is "failed", the log gives the reason of the request and RAUC's own.
TEST_F(UpdateManagerRaucTest, UntrustedBundleFileIsRefusedWithTheInstallersReason)
{
    const std::string foreign = rauc.makeBundle("foreign.raucb", "pyr", "9.0.0", true);
    ASSERT_FALSE(foreign.empty()) << rauc.error();
    ASSERT_TRUE(startManager("https://x"));
    requestManual(R"({"url":"file://)" + foreign + R"("})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 1));
    EXPECT_EQ(messages.last(RESPONSE), R"({"status":"failed"})");
    ASSERT_TRUE(waitForLog("manual firmware update failed: unsupported file\n")) << log.all();
    // The installer's own words, whatever they are: the distribution's RAUC inspects through
    // "Info", whose error names no cause (that goes to RAUC's own log).
    const std::string answer = installerAnswerToInfo(foreign);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(log.countExact("manual firmware update: the installer refused file://" + foreign + ": " + answer + "\n"),
        1u)
        << log.all();
    EXPECT_EQ(messages.payloads(STATUS), std::vector<std::string>{R"({"operation":"idle"})"});
    EXPECT_EQ(rauc.primary(), "A");
}

// During an installation RAUC inspects nothing. A request for another bundle is answered
// "ok" and not started, like any request during an installation; what is refused at any
// time is still refused.
TEST_F(UpdateManagerRaucTest, RequestsDuringAnInstallationAreAnsweredOkButNotStarted)
{
    const std::string bundle = rauc.makeBundle("update.raucb", "pyr", "1.3.0");
    const std::string second = rauc.makeBundle("second.raucb", "pyr", "1.4.0");
    ASSERT_FALSE(bundle.empty() || second.empty()) << rauc.error();
    ASSERT_TRUE(startManager("https://x"));
    rauc.holdInstallations(true);
    requestManual(R"({"url":"file://)" + bundle + R"("})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 1));
    EXPECT_EQ(messages.last(RESPONSE), R"({"status":"ok"})");
    ASSERT_TRUE(loop.waitFor([&]() { return rauc.installationHeld(); }, WAIT)) << log.all();

    struct Case {
        std::string url;
        std::string answer;
        std::string reason; // the failure's reason, when it fails
    };
    const std::vector<Case> cases = {
        {"file://" + second, "ok", ""},
        {"https://server/update.raucb", "ok", ""},
        {"file://" + rauc.dir() + "/no-such.raucb", "failed", "failed to open file"},
        {"ftp://server/update.raucb", "failed", "unsupported uri"},
    };
    size_t answers = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        log.clear();
        requestManual(R"({"url":")" + c.url + R"("})");
        ASSERT_TRUE(waitForMessages(RESPONSE, ++answers));
        EXPECT_EQ(messages.last(RESPONSE), R"({"status":")" + c.answer + R"("})");
        if (c.reason.empty()) {
            EXPECT_EQ(log.countExact("There is currently an update in progress\n"), 1u) << log.all();
            EXPECT_EQ(log.count("manual firmware update failed"), 0u) << log.all();
        } else {
            EXPECT_TRUE(log.contains("manual firmware update failed: " + c.reason + "\n")) << log.all();
        }
        EXPECT_TRUE(manager->updateInProgress());
    }

    // The first installation ends as it would have alone.
    rauc.holdInstallations(false);
    ASSERT_TRUE(loop.waitFor([&]() { return runner.count("systemctl reboot") == 1; }, WAIT)) << log.all();
    EXPECT_EQ(rauc.primary(), "B");
    EXPECT_EQ(messages.payloads(STATUS),
        (std::vector<std::string>{R"({"operation":"idle"})", R"({"operation":"installing"})"}));
}

TEST_F(UpdateManagerRaucTest, HttpsAddressRefusedByTheInstaller)
{
    ASSERT_TRUE(startManager("https://x"));
    requestManual(R"({"url":"https://127.0.0.1:9/bundle.raucb"})");
    ASSERT_TRUE(waitForMessages(RESPONSE, 1));
    EXPECT_EQ(messages.last(RESPONSE), R"({"status":"ok"})");
    // Whether the installer refuses the call or fails the installation, the status ends
    // idle with a failure record and nothing stays in progress.
    ASSERT_TRUE(loop.waitFor([&]() { return messages.payloads(STATUS).size() >= 3; }, WAIT)) << log.all();
    EXPECT_EQ(messages.last(STATUS),
        R"({"last-install-successful":false,"last-install-time":1700000000,"operation":"idle"})");
    EXPECT_FALSE(manager->updateInProgress());
    EXPECT_EQ(runner.count("systemctl reboot"), 0u);
    // RAUC 1.8 of the distribution fetches the address itself and fails to connect.
    EXPECT_EQ(log.count("Failed to install an update: Failed to download bundle https://127.0.0.1:9/bundle.raucb"),
        1u)
        << log.all();
}

} // namespace
