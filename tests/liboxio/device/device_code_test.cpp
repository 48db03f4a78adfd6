/*
 * Checks the conversions between integers, the two device code enums and their display names
 * against tables kept in the test. CAN codes and Vanto codes are each swept over a range far wider
 * than their table, so any value outside a table must give an empty name and convert to 0. The
 * system's own code, the default node numbers and the mapping from device type to CAN code are
 * pinned as well.
 */
#include "liboxio/device/device_code.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using oxio::DeviceCode;
using oxio::DeviceCodeVanto;

namespace {

// Every valid CAN code with its name; the codes 147 to 162 lie in a gap and are not valid.
const std::map<int, std::string> DEVICE_TABLE = {
    {127, "GWX-COE"}, {128, "HLX1900"}, {129, "QL-VIEW"}, {130, "QL-PX7"},  {131, "QL-PX5"},
    {132, "QL-BRG"},  {133, "QL-MTR"},  {134, "QL-PAD"},  {135, "HLX3000"}, {136, "DRM700"},
    {137, "QL-PX9"},  {138, "GWX"},     {139, "QL-MTR2"}, {140, "QL-DSP2"}, {141, "QL-BRG2"},
    {142, "HLX55"},   {143, "QL-MTR3"}, {144, "HLX 52-4"}, {145, "HLX700"}, {146, "HLX57"},
    {163, "LK-NODE"}, {164, "RVK"},     {165, "GWX2"},
};

const std::map<int, std::string> VANTO_TABLE = {
    {20047, "VKM"},   {20048, "WRD"},  {20049, "LNQ"}, {20052, "SOLVA 4"},
    {20053, "PX-LG"}, {20054, "QRM6"}, {20055, "YBT"}, {20059, "DKW"},
};

} // namespace

TEST(DeviceCode, NamesAndValidityOverTheWholeRange)
{
    // Anything absent from DEVICE_TABLE, including negative values and the Vanto codes above
    // 20000, must give "" and be turned into 0 by deviceCodeFromInteger.
    for (int v = -300; v <= 70000; ++v) {
        auto it = DEVICE_TABLE.find(v);
        bool valid = it != DEVICE_TABLE.end();
        std::string expected = valid ? it->second : "";
        ASSERT_EQ(oxio::deviceCodeToString(static_cast<DeviceCode>(v)), expected) << v;
        int kept = static_cast<int>(oxio::deviceCodeFromInteger(v));
        ASSERT_EQ(kept, valid ? v : 0) << v;
    }
}

TEST(DeviceCode, ValidityAtTheRangeBoundaries)
{
    // Pairs of input and expected output at the edges of the two valid runs, 127 to 146 and 163 to
    // 165, and at both int limits.
    const std::pair<int, int> cases[] = {
        {0, 0},     {-1, 0},    {-5, 0},   {-2147483647 - 1, 0}, {1, 0},     {126, 0},
        {127, 127}, {146, 146}, {147, 0},  {162, 0},             {163, 163}, {164, 164},
        {165, 165}, {166, 0},   {20047, 0}, {2147483647, 0},
    };
    for (auto [in, out] : cases) {
        EXPECT_EQ(static_cast<int>(oxio::deviceCodeFromInteger(in)), out) << in;
    }
    EXPECT_EQ(oxio::deviceCodeToString(DeviceCode::UNKNOWN), "");
    // The cast of 0xFFFFFFFF, the value FileInfo uses for an unset code, has no name either.
    EXPECT_EQ(oxio::deviceCodeToString(static_cast<DeviceCode>(0xFFFFFFFFu)), "");
}

TEST(DeviceCodeVanto, NamesAndValidity)
{
    for (int v = -10; v <= 70000; ++v) {
        auto it = VANTO_TABLE.find(v);
        bool valid = it != VANTO_TABLE.end();
        ASSERT_EQ(oxio::deviceCodeVantoToString(static_cast<DeviceCodeVanto>(v)), valid ? it->second : "") << v;
        ASSERT_EQ(static_cast<int>(oxio::deviceCodeVantoFromInteger(v)), valid ? v : 0) << v;
    }
    EXPECT_EQ(oxio::deviceCodeVantoFromInteger(20050), DeviceCodeVanto::UNKNOWN);
    // 0x4E4F is 20047, so the hexadecimal form reaches the same entry as VKM in VANTO_TABLE.
    EXPECT_EQ(oxio::deviceCodeVantoFromInteger(0x4E4F), DeviceCodeVanto::VKM);
}

TEST(DeviceCode, OwnIdentityAndDefaultNodeNumber)
{
    EXPECT_EQ(static_cast<int>(oxio::deviceCodeObtainCurrentSystemId()), 164);
    EXPECT_EQ(oxio::deviceCodeToString(oxio::deviceCodeObtainCurrentSystemId()), "RVK");
    // Among the codes checked only GWX2 gets 54; RVK, UNKNOWN and HLX3000 all get 55.
    EXPECT_EQ(oxio::deviceCodeDefaultNodeNumb(DeviceCode::GWX2), 54u);
    EXPECT_EQ(oxio::deviceCodeDefaultNodeNumb(DeviceCode::RVK), 55u);
    EXPECT_EQ(oxio::deviceCodeDefaultNodeNumb(DeviceCode::UNKNOWN), 55u);
    EXPECT_EQ(oxio::deviceCodeDefaultNodeNumb(DeviceCode::HLX3000), 55u);
}

TEST(DeviceCode, DeviceTypeMapping)
{
    std::map<int, int> table;
    for (int t : {5, 6, 9}) table[t] = 140;
    for (int t : {11, 12}) table[t] = 143;
    for (int t = 13; t <= 20; ++t) table[t] = 145;
    for (int t : {100, 101, 105, 106, 107}) table[t] = 136;
    for (int t : {102, 104, 108}) table[t] = 139;
    table[103] = 137;
    table[109] = 141;
    table[150] = 142;
    table[151] = 146;
    // Every type outside the table, negative ones included, maps to 135, the HLX3000 code in
    // DEVICE_TABLE; 110, between listed types, is checked once more on its own.
    for (int t = -50; t <= 1000; ++t) {
        auto it = table.find(t);
        ASSERT_EQ(getDevIdByDevType(t), it != table.end() ? it->second : 135) << t;
    }
    EXPECT_EQ(getDevIdByDevType(110), 135);
}
