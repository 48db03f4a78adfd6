#include "liboxio/marshal/marshaller_system.h"

#include "support/marshal_cases.h"

#include <gtest/gtest.h>

#include <string>

using nlohmann::json;

namespace {

// Builds a status member by member so the install result or time can be left empty, which the
// constructor calls in this file always fill.
SystemUpdateStatus statusOf(SystemUpdateOperation operation, std::optional<bool> successful,
    std::optional<int64_t> time)
{
    SystemUpdateStatus status;
    status.operation = operation;
    status.lastInstallSuccessful = successful;
    status.lastInstallTime = time;
    return status;
}

TEST(MarshallerSystem, DocumentsRoundTripAndInvalidOnesAreRejectedWithoutTouchingTheOutput)
{
    const auto autoReq = OXTEST_CODEC(bool, "automatic update request", MarshallerSystem::serializeUpdateAutoReq,
        MarshallerSystem::parseUpdateAutoReq);
    const auto manualReq = OXTEST_CODEC(std::string, "manual update request",
        MarshallerSystem::serializeUpdateManualReq, MarshallerSystem::parseUpdateManualReq);
    const auto status = OXTEST_CODEC(SystemUpdateStatus, "update status", MarshallerSystem::serializeUpdateStatus,
        MarshallerSystem::parseUpdateStatus);
    const auto remote = OXTEST_CODEC(RemoteFirmwareFile, "remote firmware file",
        MarshallerSystem::serializeRemoteFirmwareFile, MarshallerSystem::parseRemoteFirmwareFile);
    const auto available = OXTEST_CODEC(SystemUpdateAvailable, "update availability",
        MarshallerSystem::serializeUpdateAvailable, MarshallerSystem::parseUpdateAvailable);

    // Starting outputs for refused cases; any member a failed parse wrote would show up as a
    // difference.
    const SystemUpdateStatus busy(SystemUpdateOperation::INSTALLING, true, 99);
    const RemoteFirmwareFile oldRemote{"https://old", 1};
    const SystemUpdateAvailable oldAvailable{true, "0.1", "0.2"};

    // Status texts carry last-install-successful and last-install-time only when set, and the time
    // is signed, so -1 is kept; a key spelled with underscores is refused. For availability the
    // flag is required, while a missing current version alone does not fail.
    oxtest::runMarshalCases({
        autoReq.accepts("start", true, R"({"boolean":true})"),
        autoReq.accepts("no start", false, R"({"boolean":false})", true),
        autoReq.refuses("the wrong key", R"({"auto":true})", true),

        manualReq.accepts("an https address", std::string("https://update.example/fw.raucb"),
            R"({"url":"https://update.example/fw.raucb"})"),
        manualReq.accepts("a file address", std::string("file:///tmp/can_firmware.bin"),
            R"({"url":"file:///tmp/can_firmware.bin"})"),
        manualReq.refuses("an http address", R"({"url":"http://update.example/fw.raucb"})", std::string("keep")),
        manualReq.refuses("a bare path", R"({"url":"/tmp/fw.raucb"})", std::string("keep")),
        manualReq.refuses("a scheme without address", R"({"url":"https://"})", std::string("keep")),
        manualReq.refuses("a numeric address", R"({"url":5})", std::string("keep")),
        manualReq.refuses("text that is no JSON", R"(https://x)", std::string("keep")),

        status.accepts("installing without history", statusOf(SystemUpdateOperation::INSTALLING, {}, {}),
            R"({"operation":"installing"})"),
        status.accepts("idle after a failed installation", SystemUpdateStatus(SystemUpdateOperation::IDLE, false, 1765584000),
            R"({"last-install-successful":false,"last-install-time":1765584000,"operation":"idle"})"),
        status.accepts("a time before the epoch", statusOf(SystemUpdateOperation::IDLE, {}, -1),
            R"({"last-install-time":-1,"operation":"idle"})"),
        status.refuses("an unknown operation", R"({"operation":"busy"})", busy),
        status.refuses("a missing operation", R"({"last-install-successful":true})", busy),
        status.refuses("a string time", R"({"last-install-time":"1","operation":"idle"})", busy),
        status.refuses("a numeric success", R"({"last-install-successful":1,"operation":"idle"})", busy),
        status.refuses("the key with underscores", R"({"last_install_time":1,"operation":"idle"})", busy),

        remote.accepts("a description", RemoteFirmwareFile{"https://fw.example/rvk.raucb", 164},
            R"({"oxvalde_remote_firmware":{"device":164,"remote_firmware_url":"https://fw.example/rvk.raucb"}})"),
        remote.refuses("a missing device", R"({"oxvalde_remote_firmware":{"remote_firmware_url":"https://x"}})",
            oldRemote),
        remote.refuses("a negative device", R"({"oxvalde_remote_firmware":{"device":-1,"remote_firmware_url":"x"}})",
            oldRemote),
        remote.refuses("the members without envelope", R"({"device":164,"remote_firmware_url":"https://x"})",
            oldRemote),
        remote.refuses("a string device", R"({"oxvalde_remote_firmware":{"device":"164","remote_firmware_url":"x"}})",
            oldRemote),

        available.accepts("a new version", SystemUpdateAvailable{true, "1.0.3", "1.1.0"},
            R"({"current_firmware_version":"1.0.3","new_firmware_available":true,"new_firmware_version":"1.1.0"})"),
        available.accepts("nothing new with empty versions", SystemUpdateAvailable{false, "", ""},
            R"({"current_firmware_version":"","new_firmware_available":false,"new_firmware_version":""})",
            oldAvailable),
        available.refuses("a missing flag", R"({"current_firmware_version":"1"})", oldAvailable),
        available.refuses("a numeric version", R"({"new_firmware_available":true,"new_firmware_version":2})",
            oldAvailable),
    });
}

TEST(MarshallerSystem, OptionalMembersAreReadOnlyWhenPresent)
{
    // current_firmware_version is absent from the text, so the parse keeps "keep" while the other
    // two members are overwritten.
    SystemUpdateAvailable available{false, "keep", "old"};
    const std::string text = R"({"new_firmware_available":true,"new_firmware_version":"2.0"})";
    ASSERT_TRUE(MarshallerSystem::parseUpdateAvailable(text.data(), text.size(), available));
    EXPECT_EQ(available, (SystemUpdateAvailable{true, "keep", "2.0"}));
}

TEST(MarshallerSystem, ValuesWithoutValidFormFail)
{
    std::string out = "untouched";
    EXPECT_FALSE(MarshallerSystem::serializeUpdateManualReq("ftp://x", out));
    EXPECT_EQ(out, "untouched");

    // An operation outside the table is left out of the text, and the call says so.
    EXPECT_FALSE(MarshallerSystem::serializeUpdateStatus(statusOf(static_cast<SystemUpdateOperation>(2), true, {}), out));
    // The returned text still holds the members that could be written, so out changes even though
    // the call returned false.
    EXPECT_EQ(out, R"({"last-install-successful":true})");
}

} // namespace
