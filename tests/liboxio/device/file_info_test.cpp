/*
 * Checks the plain record that describes an inspected file, and the helper that unwraps values
 * from the installer's D-Bus answers. FileInfo must start in, and reset to, the same unset state,
 * and FileType keeps fixed numeric values at a size of 4 bytes. Rauc::getType is tested on plain
 * variants, on variants nested one level inside another, and on a dictionary shaped like the
 * installer's inspection result.
 */
#include "liboxio/device/file_info.h"
#include "liboxio/device/rauc.h"

#include <sdbus-c++/Error.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// A variant that is serialised as a variant nested in the outer one: sdbus::Variant's
// copy constructor would otherwise copy instead of wrapping.
struct NestedVariant : sdbus::Variant {
    using sdbus::Variant::Variant;
};

} // namespace

// Gives the wrapper the plain variant signature, so it is serialised as "v" inside the outer
// variant, which the peekValueType check below relies on.
template <>
struct sdbus::signature_of<NestedVariant> : sdbus::signature_of<sdbus::Variant> {};

TEST(FileInfo, ConstructionAndResetClearEveryMember)
{
    FileInfo info;
    auto expectCleared = [](const FileInfo& i) {
        EXPECT_FALSE(i.fileType.has_value());
        EXPECT_FALSE(i.deviceName.has_value());
        // Unset codes hold all ones and the unset node is -1.
        EXPECT_EQ(i.canDeviceCode, 0xFFFFFFFFu);
        EXPECT_EQ(i.vantoDeviceCode, 0xFFFFFFFFu);
        EXPECT_EQ(i.node, -1);
        EXPECT_TRUE(i.version.empty());
    };
    expectCleared(info);
    info.fileType = FileType::Firmware;
    info.deviceName = "RVK";
    info.canDeviceCode = 164;
    info.vantoDeviceCode = 20047;
    info.node = 3;
    info.version = "1.52";
    info.reset();
    expectCleared(info);
}

TEST(FileInfo, TypeValues)
{
    EXPECT_EQ(static_cast<int>(FileType::Unknown), 1);
    EXPECT_EQ(static_cast<int>(FileType::DatFile), 2);
    EXPECT_EQ(static_cast<int>(FileType::Firmware), 3);
    EXPECT_EQ(static_cast<int>(FileType::K5dFile), 4);
    EXPECT_EQ(static_cast<int>(FileType::TextfoFile), 5);
    // The enum's size is fixed too, not only its values.
    EXPECT_EQ(sizeof(FileType), 4u);
}

TEST(Rauc, Identifiers)
{
    EXPECT_EQ(std::string(oxio::Rauc::DBUS_SERVICE), "de.pengutronix.rauc");
    EXPECT_EQ(std::string(oxio::Rauc::DBUS_OBJECT), "/");
    EXPECT_EQ(std::string(oxio::Rauc::DBUS_INTERFACE), "de.pengutronix.rauc.Installer");
}

TEST(Rauc, GetTypeUnwrapsOneNestedVariant)
{
    const sdbus::Variant plain(std::string("1.2.3"));
    EXPECT_EQ(oxio::Rauc::getType<std::string>(plain), "1.2.3");

    // Braces make the outer variant hold the nested one, so the string sits one level deeper than
    // in plain.
    const sdbus::Variant nested{NestedVariant(std::string("pyr"))};
    ASSERT_EQ(nested.peekValueType(), "v");
    EXPECT_EQ(oxio::Rauc::getType<std::string>(nested), "pyr");

    // The shape of an inspection result: the "update" entry holds a dictionary.
    const std::map<std::string, sdbus::Variant> update = {
        {"version", sdbus::Variant(std::string("2024.1"))}, {"compatible", sdbus::Variant(std::string("gwx2"))}};
    const sdbus::Variant wrapped{NestedVariant(update)};
    auto dict = oxio::Rauc::getType<std::map<std::string, sdbus::Variant>>(wrapped);
    EXPECT_EQ(oxio::Rauc::getType<std::string>(dict.at("compatible")), "gwx2");
    EXPECT_EQ(oxio::Rauc::getType<std::string>(dict.at("version")), "2024.1");

    const sdbus::Variant number(uint32_t{7});
    EXPECT_EQ(oxio::Rauc::getType<uint32_t>(number), 7u);
    // A value of another type is not converted: getType throws sdbus::Error.
    EXPECT_THROW(oxio::Rauc::getType<std::string>(number), sdbus::Error);
}
