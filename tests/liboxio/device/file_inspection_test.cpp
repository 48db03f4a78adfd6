#include "liboxio/device/file_inspection.h"

#include "liboxio/device/device_code.h"
#include "liboxio/device/file_type_tag.h"
#include "support/firmware_builder.h"
#include "support/private_dbus.h"
#include "support/rauc_sandbox.h"
#include "support/rauc_standin.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using oxtest::RaucStandIn;
namespace fw = oxtest::fw;

// Pads with zero bytes up to size and leaves longer strings as they are; the default 400 keeps
// built files above the 268 bytes that UnknownFiles shows a firmware file needs.
std::string padded(std::string bytes, size_t size = 400)
{
    if (bytes.size() < size) {
        bytes.append(size - bytes.size(), '\0');
    }
    return bytes;
}

// A text header file (no pre-header) of 256 bytes and more.
std::string textFile(const char* tag, const fw::Items& items)
{
    return padded(fw::textHeader(tag, items));
}

std::string firmware(const fw::Items& items)
{
    // The text header is padded to exactly 256 bytes before the firmware wrapper goes around it,
    // and the whole file is then padded to 400.
    return padded(fw::firmwareFile(padded(fw::textHeader(FILE_TAG_FIRMWARE, items), 256)));
}

// Defaults match an unset FileInfo, so a case lists only what the inspection should fill.
struct Expected {
    FileType type;
    std::optional<std::string> name;
    uint32_t can = FileInfo::CODE_NOT_SET;
    uint32_t vanto = FileInfo::CODE_NOT_SET;
    int32_t node = FileInfo::NODE_NOT_SET;
    std::string version;
};

// Only the type set.
Expected typeOnly(FileType type)
{
    // The empty version also asserts that the "stale" value written by inspect was cleared.
    return {type, std::nullopt, FileInfo::CODE_NOT_SET, FileInfo::CODE_NOT_SET, FileInfo::NODE_NOT_SET, ""};
}

void expectInfo(const FileInfo& info, const Expected& e)
{
    EXPECT_EQ(info.fileType, e.type);
    EXPECT_EQ(info.deviceName, e.name);
    EXPECT_EQ(info.canDeviceCode, e.can);
    EXPECT_EQ(info.vantoDeviceCode, e.vanto);
    EXPECT_EQ(info.node, e.node);
    EXPECT_EQ(info.version, e.version);
}

TEST(FileInspection, ConvertTagType)
{
    // Tag types 1 and 2 give Firmware (3), 3 gives DatFile (2), 4 and 5 give K5dFile and
    // TextfoFile, and 0, 6, 7 and -1 give Unknown (1).
    const int expected[] = {1, 3, 3, 2, 4, 5, 1, 1};
    for (int type = 0; type < 8; ++type) {
        EXPECT_EQ(oxio::convertK5FileType(type), expected[type]) << type;
    }
    EXPECT_EQ(oxio::convertK5FileType(-1), 1);
}

class FileInspectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus.start()) << bus.error(); }

    FileInfo inspect(const std::string& name, const std::string& content, bool recognised = true)
    {
        std::string path = dir.write(name, content);
        FileInfo info;
        // Left over on purpose, to show that every inspection overwrites or clears the version.
        info.version = "stale";
        EXPECT_EQ(oxio::getFileInfoOx(path, info), recognised) << name;
        return info;
    }

    oxtest::PrivateDbus bus;
    oxtest::TempDir dir;
};

TEST_F(FileInspectionTest, BinaryFamilies)
{
    const std::string vkm = oxio::deviceCodeVantoToString(oxio::DeviceCodeVanto::VKM);
    const std::string hlx3000 = oxio::deviceCodeToString(oxio::DeviceCode::HLX3000);
    const std::string rvk = oxio::deviceCodeToString(oxio::DeviceCode::RVK);
    ASSERT_FALSE(vkm.empty());
    struct Case {
        const char* what;
        std::string content;
        Expected expected;
    };
    // DEVICE values are read as hexadecimal CAN codes, "87" giving 135 and "A4" 164, while
    // "10.4E4F" gives the Vanto code 20047, which is 0x4E4F. VERSION is split before its last two
    // digits, "152" into "1.52" and "1234" into "12.34"; "0" or no VERSION leaves it empty.
    // Without DEVICE the CAN code is 0 and the name empty, and a CAN_NODE of 0 then leaves the
    // node unset. K5d and Textfo files fill only the type, even with a DEVICE line.
    const std::vector<Case> cases = {
        {"vanto firmware", firmware({{"DEVICE:", "10.4E4F"}, {"VERSION:", "152"}}),
            {FileType::Firmware, vkm, FileInfo::CODE_NOT_SET, 20047, -1, "1.52"}},
        {"can firmware", firmware({{"DEVICE:", "87"}, {"VERSION:", "105"}}),
            {FileType::Firmware, hlx3000, 135, FileInfo::CODE_NOT_SET, -1, "1.05"}},
        {"version 0", firmware({{"DEVICE:", "87"}, {"VERSION:", "0"}}),
            {FileType::Firmware, hlx3000, 135, FileInfo::CODE_NOT_SET, -1, ""}},
        {"no version", firmware({{"DEVICE:", "87"}}), {FileType::Firmware, hlx3000, 135, FileInfo::CODE_NOT_SET, -1, ""}},
        {"no device", firmware({{"VERSION:", "1234"}}), {FileType::Firmware, "", 0, FileInfo::CODE_NOT_SET, -1, "12.34"}},
        {"container",
            padded(fw::firmwareFile(padded(fw::textHeader(FILE_TAG_MULTIPLE_FIRMWARE, {{"DEVICE:", "A4"}}), 256))),
            {FileType::Firmware, rvk, 164, FileInfo::CODE_NOT_SET, -1, ""}},
        {"function data", textFile(FILE_TAG_DAT, {{"DEVICE:", "A4"}, {"CAN_NODE:", "12"}}),
            {FileType::DatFile, rvk, 164, FileInfo::CODE_NOT_SET, 12, ""}},
        {"function data without node", textFile(FILE_TAG_DAT, {{"DEVICE:", "87"}}),
            {FileType::DatFile, hlx3000, 135, FileInfo::CODE_NOT_SET, -1, ""}},
        {"function data without device", textFile(FILE_TAG_DAT, {{"CAN_NODE:", "0"}}),
            {FileType::DatFile, "", 0, FileInfo::CODE_NOT_SET, -1, ""}},
        {"k5d", textFile(FILE_TAG_K5D, {{"DEVICE:", "87"}}), typeOnly(FileType::K5dFile)},
        {"text", textFile(FILE_TAG_TEXTFO, {}), typeOnly(FileType::TextfoFile)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectInfo(inspect(c.what, c.content), c.expected);
    }
}

TEST_F(FileInspectionTest, UnknownFiles)
{
    // 267 bytes of a firmware file: one short of the headers.
    const std::string cut = firmware({{"DEVICE:", "87"}}).substr(0, 267);
    // Each content is either too short or of no known format, and must come back Unknown with
    // every other field unset, version included.
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"short", cut}, {"empty", ""}, {"text", std::string(267, 'x')}, {"json", R"({"some":"json"})"}}) {
        SCOPED_TRACE(name);
        expectInfo(inspect(name, content, false), typeOnly(FileType::Unknown));
    }
    std::string missing = dir.file("missing");
    FileInfo info;
    // A file that cannot be opened is also reported false and typed Unknown.
    EXPECT_FALSE(oxio::getFileInfoOx(missing, info));
    EXPECT_EQ(info.fileType, FileType::Unknown);
}

TEST_F(FileInspectionTest, JsonFunctionData)
{
    const std::string hash(64, 'a');
    // Here "device" is a decimal number, unlike the hexadecimal DEVICE line of binary headers.
    const std::string withNode = R"({"oxvalde_dat_file":{"device":164,"can_node":7,"configuration":{}},"hash":")" + hash
        + R"("})";
    expectInfo(inspect("node.dat", withNode), {FileType::DatFile, "RVK", 164, FileInfo::CODE_NOT_SET, 7, ""});
    const std::string noNode = R"({"oxvalde_dat_file":{"device":135,"configuration":{}},"hash":")" + hash + R"("})";
    expectInfo(inspect("plain.dat", noNode),
        {FileType::DatFile, oxio::deviceCodeToString(oxio::DeviceCode::HLX3000), 135, FileInfo::CODE_NOT_SET, -1, ""});
}

class FileInspectionBundleTest : public FileInspectionTest {
protected:
    void SetUp() override
    {
        FileInspectionTest::SetUp();
        rauc.start();
    }
    RaucStandIn rauc;
};

TEST_F(FileInspectionBundleTest, BundlesByCompatible)
{
    struct Case {
        std::string compatible;
        uint32_t code;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"pyr", 164, "RVK"},
        {"gwx2", 165, oxio::deviceCodeToString(oxio::DeviceCode::GWX2)},
        {"other", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compatible);
        // The "compatible" string selects the code: "pyr" gives 164, "gwx2" 165, any other 0 with
        // an empty name, and the version comes from the answer.
        rauc.setInspectResult(RaucStandIn::inspectResult("2.1.0", c.compatible));
        expectInfo(inspect("bundle.raucb", "hsqs-binary-bundle"),
            {FileType::Firmware, c.name, c.code, FileInfo::CODE_NOT_SET, -1, "2.1.0"});
    }
    // The installer is asked with the file's full path.
    EXPECT_EQ(rauc.inspectCalls().back(), dir.file("bundle.raucb"));

    // An answer without the "update" entry, or a refusal: not recognised.
    rauc.setInspectResult(RaucStandIn::Dictionary{{"hash", sdbus::Variant(std::string("x"))}});
    // Both inspections only check that getFileInfoOx returns false; the FileInfo itself is not
    // compared.
    inspect("odd.raucb", "data", false);
    rauc.setInspectResult(std::nullopt);
    inspect("refused.raucb", "data", false);
}

TEST_F(FileInspectionBundleTest, RemoteDescriptionPointsToTheBundle)
{
    rauc.setInspectResult(RaucStandIn::inspectResult("3.0.0", "pyr"));
    expectInfo(inspect("remote.json",
                   R"({"oxvalde_remote_firmware":{"device":164,"remote_firmware_url":"https://server/rvk.raucb"}})"),
        {FileType::Firmware, "RVK", 164, FileInfo::CODE_NOT_SET, -1, "3.0.0"});
    // For a remote description the installer is asked with the URL rather than the local file, and
    // its answer fills the version.
    EXPECT_EQ(rauc.inspectCalls().back(), "https://server/rvk.raucb");
}

TEST_F(FileInspectionBundleTest, HugeJsonFunctionDataGoesToTheBundleInspection)
{
    rauc.setInspectResult(std::nullopt);
    const std::string hash(64, 'b');
    std::string big = R"({"oxvalde_dat_file":{"device":164,"configuration":{"svc":{"blob":")";
    // Just over 10,000,000 characters: at this size the JSON is not taken as function data, and
    // the file goes to the installer, asked exactly once, which refuses.
    big.append(10'000'001, 'x');
    big += R"("}}},"hash":")" + hash + R"("})";
    inspect("big.dat", big, false);
    EXPECT_EQ(rauc.inspectCalls(), std::vector<std::string>{dir.file("big.dat")});
}

TEST_F(FileInspectionTest, RealBundleThroughTheInstaller)
{
    oxtest::RaucSandbox rauc;
    ASSERT_TRUE(rauc.start()) << rauc.error();
    std::string bundle = rauc.makeBundle("update.raucb", "pyr", "1.7.2");
    ASSERT_FALSE(bundle.empty()) << rauc.error();
    FileInfo info;
    ASSERT_TRUE(oxio::getFileInfoOx(bundle, info));
    expectInfo(info, {FileType::Firmware, "RVK", 164, FileInfo::CODE_NOT_SET, -1, "1.7.2"});
}

} // namespace
