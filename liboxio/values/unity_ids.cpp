/*
 * Defines the two per-unit tables the header declares, both indexed by unit identifier, and their
 * lookups. For identifiers at or beyond UNITY_TABLE_SIZE, the lookups return 0 and an empty
 * string. The precision table drives MarshallerRaw::unitScale, so changing an entry changes how
 * integer fields of that unit are scaled and read back. For example, unit 1 has precision 1, so
 * 21.5 is stored as 215.
 */
#include "liboxio/values/unity_ids.h"

// 18 is the OHM SIGN (U+2126), not the Greek capital omega.
const char* const unitySuffixes[UNITY_TABLE_SIZE] = {
    "",          "°C",       "W/m²",    "l/h",     "Sek",     "Min",    "l/Imp",  "K",      //  0 -  7
    "%",         ":",        "kW",      "kWh",     "MWh",     "V",      "mA",     "Std",    //  8 - 15
    "Tage",      "Imp",      "kΩ",      "l",       "km/h",    "Hz",     "l/min",  "bar",    // 16 - 23
    "",          "km",       "m",       "mm",      "m³",      "Hz / km/h", "Hz / m/s", "kWh/Imp", // 24 - 31
    "m³/Imp",    "mm/Imp",   "l/Imp",   "l/d",     "m/s",     "m³/min", "m³/h",   "m³/d",   // 32 - 39
    "mm/min",    "mm/h",     "mm/d",    "",        "",        "",       "°C",     "",       // 40 - 47
    "",          "",         "€",       "$",       "g/m³",    "",       "°",      "",       // 48 - 55
    "°",         "Sek",      "",        "%",       "Uhr",     "",       "",       "A",      // 56 - 63
    "",          "mbar",     "Pa",      "ppm",     "",        "W",      "t",      "kg",     // 64 - 71
    "g",         "cm",       "K",       "lx",      "Bq/m³",   "ct/kWh", "",       "ppb",    // 72 - 79
};

// Each row covers eight identifiers. Each entry is the number of decimal places, so the scale
// factor is 10 to that power.
const int unityPrecision[UNITY_TABLE_SIZE] = {
    0, 1, 0, 0, 0, 0, 1, 1, //  0 -  7
    1, 0, 2, 1, 0, 2, 1, 0, //  8 - 15
    0, 0, 2, 0, 0, 2, 0, 2, // 16 - 23
    2, 0, 1, 1, 0, 5, 5, 5, // 24 - 31
    5, 5, 5, 0, 0, 0, 0, 0, // 32 - 39
    1, 1, 1, 0, 0, 0, 1, 0, // 40 - 47
    0, 0, 2, 2, 1, 5, 1, 0, // 48 - 55
    6, 1, 1, 0, 0, 0, 0, 1, // 56 - 63
    0, 1, 0, 0, 0, 0, 2, 1, // 64 - 71
    1, 1, 0, 1, 0, 3, 0, 0, // 72 - 79
};

int getUnitPrecision(UnityIDs unit)
{
    // The bounds check keeps out-of-table identifiers from indexing past the array. Since the enum
    // is unsigned, no negative index can occur.
    return unit < UNITY_TABLE_SIZE ? unityPrecision[unit] : 0;
}

std::string getUnitSuffix(UnityIDs unit)
{
    // Returns a new string. The suffixes are UTF-8, so the size in bytes can exceed the number of
    // characters; "°C" is three bytes.
    return unit < UNITY_TABLE_SIZE ? std::string(unitySuffixes[unit]) : std::string();
}
