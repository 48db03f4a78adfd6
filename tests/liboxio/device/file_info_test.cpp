#include "liboxio/device/file_info.h"
#include "liboxio/device/rauc.h"

#include <gtest/gtest.h>

#include <string>

TEST(FileInfo, ConstructionAndResetClearEveryMember)
{
    FileInfo info;
    auto expectCleared = [](const FileInfo& i) {
        EXPECT_FALSE(i.fileType.has_value());
        EXPECT_FALSE(i.deviceName.has_value());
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
    EXPECT_EQ(sizeof(FileType), 4u);
}

TEST(Rauc, Identifiers)
{
    EXPECT_EQ(std::string(oxio::Rauc::DBUS_SERVICE), "de.pengutronix.rauc");
    EXPECT_EQ(std::string(oxio::Rauc::DBUS_OBJECT), "/");
    EXPECT_EQ(std::string(oxio::Rauc::DBUS_INTERFACE), "de.pengutronix.rauc.Installer");
}
