/*
 * Tests DBusInterface on a private bus, first against RaucStandIn, whose slots, inspect answers
 * and install errors each test sets, then against the distribution's installer run by RaucSandbox.
 * The tests cover how the current version is picked from the slots, how inspection results are
 * checked and cleared, how install and last-error calls pass D-Bus errors on, and what happens
 * with no installer or no connection.
 */
#include "fwswapd/dbus_interface.h"

#include "support/log_recorder.h"
#include "support/private_dbus.h"
#include "support/rauc_sandbox.h"
#include "support/rauc_standin.h"

#include <gtest/gtest.h>

#include <sdbus-c++/Error.h>

namespace {

using oxtest::RaucStandIn;

class DBusInterfaceStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start()) << bus.error();
        rauc.start();
        // The default slots give 1.2.3 as the booted version; individual tests replace them.
        rauc.setSlots({RaucStandIn::slot("rootfs.0", "booted", "1.2.3"), RaucStandIn::slot("rootfs.1", "inactive")});
        ASSERT_TRUE(client.connect(nullptr));
    }

    oxtest::PrivateDbus bus;
    RaucStandIn rauc;
    DBusInterface client;
};

// Only a slot named rootfs.* whose state is "booted" gives the version. An active rootfs next to a
// booted appfs gives "". With two booted rootfs slots, the first in the list wins, not the lower
// name.
TEST_F(DBusInterfaceStandInTest, CurrentVersionIsTheBootedRootfsSlots)
{
    struct Case {
        const char* what;
        std::vector<RaucStandIn::Slot> slots;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"booted second", {RaucStandIn::slot("rootfs.0", "inactive", "1.0"), RaucStandIn::slot("rootfs.1", "booted", "2.0")},
            "2.0"},
        {"booted without version", {RaucStandIn::slot("rootfs.0", "booted")}, ""},
        {"booted but not rootfs", {RaucStandIn::slot("appfs.0", "booted", "9.9"), RaucStandIn::slot("rootfs.0", "active", "1.0")},
            ""},
        {"no slots", {}, ""},
        {"first booted rootfs wins", {RaucStandIn::slot("rootfs.1", "booted", "3.0"), RaucStandIn::slot("rootfs.0", "booted", "4.0")},
            "3.0"},
    };
    // The same client is reused across cases, so the version is read again on each call rather
    // than kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rauc.setSlots(c.slots);
        EXPECT_EQ(client.getCurrentVersion(), c.expected);
    }
}

TEST_F(DBusInterfaceStandInTest, InspectBundleReadsTheUpdateEntry)
{
    rauc.setInspectResult(RaucStandIn::inspectResult("1.4.0", "pyr"));
    std::string version = "old";
    std::string compatible = "old";
    EXPECT_TRUE(client.inspectBundle("https://server/bundle.raucb", version, compatible));
    EXPECT_EQ(version, "1.4.0");
    EXPECT_EQ(compatible, "pyr");
    // The location reaches the installer unchanged, in a single call.
    EXPECT_EQ(rauc.inspectCalls(), std::vector<std::string>{"https://server/bundle.raucb"});
    EXPECT_TRUE(client.isBundle("/some/bundle"));

    // Empty compatible: the strings are copied but the result is false.
    rauc.setInspectResult(RaucStandIn::inspectResult("1.4.0", ""));
    EXPECT_FALSE(client.inspectBundle("x", version, compatible));
    EXPECT_EQ(version, "1.4.0");

    // "update" that is not a dictionary, an "update" lacking a key, no "update" at all.
    const std::vector<RaucStandIn::Dictionary> broken = {
        {{"update", sdbus::Variant(std::string("1.4.0"))}},
        {{"update", sdbus::Variant(RaucStandIn::Dictionary{{"version", sdbus::Variant(std::string("1.4.0"))}})}},
        {{"bundle", sdbus::Variant(std::string("x"))}},
    };
    // For each malformed answer, compatible is reset to "" even though it started as "old", and
    // the result is false.
    for (const auto& result : broken) {
        rauc.setInspectResult(result);
        version = "old";
        compatible = "old";
        EXPECT_FALSE(client.inspectBundle("x", version, compatible));
        EXPECT_EQ(compatible, "");
        // Answered without a D-Bus error: still a bundle for the installer.
        EXPECT_TRUE(client.isBundle("x"));
    }

    // With no inspect answer, version is cleared and the path is no longer counted as a bundle.
    rauc.setInspectResult(std::nullopt);
    EXPECT_FALSE(client.inspectBundle("x", version, compatible));
    EXPECT_EQ(version, "");
    EXPECT_FALSE(client.isBundle("x"));
}

TEST_F(DBusInterfaceStandInTest, InstallPassesTheLocationAndErrorsReachTheCaller)
{
    // Query strings in the location are passed through untouched.
    client.installBundle("https://server/path/bundle.raucb?x=1");
    EXPECT_EQ(rauc.installCalls(), std::vector<std::string>{"https://server/path/bundle.raucb?x=1"});

    rauc.setInstallError("de.pengutronix.rauc.Error.Failed");
    // Install failures reach the caller as sdbus::Error, not as a return value.
    EXPECT_THROW(client.installBundle("/b"), sdbus::Error);

    // getLastError returns the message of the completed operation.
    rauc.complete(1, "it broke");
    EXPECT_EQ(client.getLastError(), "it broke");
}

TEST(DBusInterface, WithoutInstallerVersionIsEmptyAndLogged)
{
    oxtest::PrivateDbus bus;
    ASSERT_TRUE(bus.start()) << bus.error();
    oxtest::LogRecorder log;
    DBusInterface client;
    ASSERT_TRUE(client.connect(nullptr));
    EXPECT_EQ(client.getCurrentVersion(), "");
    // One getCurrentVersion call logs the ServiceUnknown error twice, then logs the empty version.
    EXPECT_EQ(log.count("error in obtaining current system version: org.freedesktop.DBus.Error.ServiceUnknown "), 2u)
        << log.all();
    EXPECT_TRUE(log.contains("system is running on version: \n")) << log.all();
    std::string version;
    std::string compatible;
    EXPECT_FALSE(client.inspectBundle("/b", version, compatible));
    EXPECT_FALSE(client.isBundle("/b"));
}

TEST(DBusInterface, NotConnectedThrowsForInstallAndReportsFalseElsewhere)
{
    DBusInterface client;
    // Without connect, install and getLastError throw, while inspectBundle and isBundle simply
    // return false.
    EXPECT_THROW(client.installBundle("/b"), sdbus::Error);
    EXPECT_THROW(client.getLastError(), sdbus::Error);
    std::string version;
    std::string compatible;
    EXPECT_FALSE(client.inspectBundle("/b", version, compatible));
    EXPECT_FALSE(client.isBundle("/b"));
}

// The installer of the distribution: no "InspectBundle", so inspection falls back to "Info".
class DBusInterfaceRaucTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.start()) << bus.error();
        // The sandboxed installer reports 1.2.3 as the running version.
        ASSERT_TRUE(rauc.start("1.2.3")) << rauc.error();
        ASSERT_TRUE(client.connect(nullptr));
    }

    oxtest::PrivateDbus bus;
    oxtest::RaucSandbox rauc;
    DBusInterface client;
};

TEST_F(DBusInterfaceRaucTest, VersionAndInspectionFromTheRealInstaller)
{
    EXPECT_EQ(client.getCurrentVersion(), "1.2.3");

    // An empty path means the bundle could not be built; the reason is in error().
    const std::string bundle = rauc.makeBundle("update.raucb", "pyr", "1.3.0");
    ASSERT_FALSE(bundle.empty()) << rauc.error();
    std::string version;
    std::string compatible;
    EXPECT_TRUE(client.inspectBundle(bundle, version, compatible));
    EXPECT_EQ(version, "1.3.0");
    EXPECT_EQ(compatible, "pyr");
    EXPECT_TRUE(client.isBundle(bundle));

    oxtest::TempDir dir;
    const std::string text = dir.write("notes.json", R"({"a":1})");
    // A file that is not a bundle and a path that does not exist are both rejected.
    EXPECT_FALSE(client.isBundle(text));
    EXPECT_FALSE(client.inspectBundle(text, version, compatible));
    EXPECT_FALSE(client.isBundle(dir.file("missing.raucb")));
}

} // namespace
