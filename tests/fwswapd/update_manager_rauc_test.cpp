#include "fwswapd_fixture.h"

#include "support/rauc_sandbox.h"

namespace {

using fwtest::WAIT;

const std::string STATUS = "system/update/status";
const std::string AVAILABLE = "system/update/update-available";
const std::string RESPONSE = "test/manual/resp";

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
