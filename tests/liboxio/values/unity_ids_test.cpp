/*
 * Checks the unit lookup of unity_ids.h against a table written out here, row by row. For every
 * identifier in the table, the functions getUnitSuffix and getUnitPrecision and the arrays
 * unitySuffixes and unityPrecision must all give that row's suffix and precision. Identifiers past
 * the table must give an empty suffix and precision 0. The named unit constants must keep their
 * numbers, and the enum must stay 4 bytes wide.
 */
#include "liboxio/values/unity_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UnitRow {
    unsigned int id;
    const char* suffix; // UTF-8 bytes spelled out, independent of this file's encoding
    int precision;
};

// Rows run in id order from 0 to 79, and each id is also used directly as an index into the
// library's arrays.
const UnitRow kUnitTable[] = {
    {0, "", 0},
    {1, "\xC2\xB0""C", 1},
    {2, "W/m\xC2\xB2", 0},
    {3, "l/h", 0},
    {4, "Sek", 0},
    {5, "Min", 0},
    {6, "l/Imp", 1},
    {7, "K", 1},
    {8, "%", 1},
    {9, ":", 0},
    {10, "kW", 2},
    {11, "kWh", 1},
    {12, "MWh", 0},
    {13, "V", 2},
    {14, "mA", 1},
    {15, "Std", 0},
    {16, "Tage", 0},
    {17, "Imp", 0},
    {18, "k\xE2\x84\xA6", 2},
    {19, "l", 0},
    {20, "km/h", 0},
    {21, "Hz", 2},
    {22, "l/min", 0},
    {23, "bar", 2},
    {24, "", 2},
    {25, "km", 0},
    {26, "m", 1},
    {27, "mm", 1},
    {28, "m\xC2\xB3", 0},
    {29, "Hz / km/h", 5},
    {30, "Hz / m/s", 5},
    {31, "kWh/Imp", 5},
    {32, "m\xC2\xB3/Imp", 5},
    {33, "mm/Imp", 5},
    {34, "l/Imp", 5},
    {35, "l/d", 0},
    {36, "m/s", 0},
    {37, "m\xC2\xB3/min", 0},
    {38, "m\xC2\xB3/h", 0},
    {39, "m\xC2\xB3/d", 0},
    {40, "mm/min", 1},
    {41, "mm/h", 1},
    {42, "mm/d", 1},
    {43, "", 0},
    {44, "", 0},
    {45, "", 0},
    {46, "\xC2\xB0""C", 1},
    {47, "", 0},
    {48, "", 0},
    {49, "", 0},
    {50, "\xE2\x82\xAC", 2},
    {51, "$", 2},
    {52, "g/m\xC2\xB3", 1},
    {53, "", 5},
    {54, "\xC2\xB0", 1},
    {55, "", 0},
    {56, "\xC2\xB0", 6},
    {57, "Sek", 1},
    {58, "", 1},
    {59, "%", 0},
    {60, "Uhr", 0},
    {61, "", 0},
    {62, "", 0},
    {63, "A", 1},
    {64, "", 0},
    {65, "mbar", 1},
    {66, "Pa", 0},
    {67, "ppm", 0},
    {68, "", 0},
    {69, "W", 0},
    {70, "t", 2},
    {71, "kg", 1},
    {72, "g", 1},
    {73, "cm", 1},
    {74, "K", 0},
    {75, "lx", 1},
    {76, "Bq/m\xC2\xB3", 0},
    {77, "ct/kWh", 3},
    {78, "", 0},
    {79, "ppb", 0},
};

TEST(UnityIds, TableMatchesEveryIdentifier)
{
    // ASSERT rather than EXPECT, so a size mismatch ends the test before the loop indexes the
    // arrays with ids they may not hold.
    ASSERT_EQ(std::size(kUnitTable), static_cast<size_t>(UNITY_TABLE_SIZE));
    for (const UnitRow& row : kUnitTable) {
        SCOPED_TRACE("unit " + std::to_string(row.id));
        const auto unit = static_cast<UnityIDs>(row.id);
        // Wrapping row.suffix in std::string makes EXPECT_EQ compare bytes instead of two
        // pointers.
        EXPECT_EQ(getUnitSuffix(unit), std::string(row.suffix));
        EXPECT_EQ(getUnitPrecision(unit), row.precision);
        // The arrays are checked apart from the functions, so both ways of reading the table must
        // agree.
        EXPECT_EQ(std::string(unitySuffixes[row.id]), std::string(row.suffix));
        EXPECT_EQ(unityPrecision[row.id], row.precision);
    }
}

TEST(UnityIds, IdentifiersBeyondTableHaveNoSuffixOrPrecision)
{
    // 80 is the first id past the table; 256 + 46 would land on row 46, which has a suffix, if a
    // lookup wrapped modulo 256; 0xFFFFFFFF is the largest unsigned value.
    for (unsigned int id : {80u, 81u, 85u, 255u, 256u, 256u + 46u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("unit " + std::to_string(id));
        EXPECT_EQ(getUnitPrecision(static_cast<UnityIDs>(id)), 0);
        EXPECT_EQ(getUnitSuffix(static_cast<UnityIDs>(id)), "");
    }
}

TEST(UnityIds, NamedUnitsUsedByTheCodeHaveTheirIdentifiers)
{
    EXPECT_EQ(UNIT_CELSIUS, 1u);
    EXPECT_EQ(UNIT_KW, 10u);
    EXPECT_EQ(UNIT_DIGITAL_43, 43u);
    EXPECT_EQ(UNIT_DIGITAL_44, 44u);
    EXPECT_EQ(UNIT_ROOM_SENSOR, 46u);
    EXPECT_EQ(UNIT_JALOUSIE, 55u);
    EXPECT_EQ(UNIT_DIGITAL_78, 78u);
    // Four bytes is enough to hold 0xFFFFFFFF, the value the previous test casts.
    EXPECT_EQ(sizeof(UnityIDs), 4u);
}

} // namespace
