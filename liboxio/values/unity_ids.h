#pragma once

#include <cstdint>
#include <string>

// Unit of a process value. The identifier indexes the suffix and precision tables below;
// identifiers of UNITY_TABLE_SIZE and above are legal and mean "no suffix, no decimals".
enum UnityIDs : uint32_t {
    UNIT_NONE = 0,
    UNIT_CELSIUS = 1,
    UNIT_W_PER_M2 = 2,
    UNIT_L_PER_H = 3,
    UNIT_SECONDS = 4,
    UNIT_MINUTES = 5,
    UNIT_L_PER_PULSE = 6,
    UNIT_KELVIN = 7,
    UNIT_PERCENT = 8,
    UNIT_TIME_OF_DAY = 9,
    UNIT_KW = 10,
    UNIT_KWH = 11,
    UNIT_MWH = 12,
    UNIT_VOLT = 13,
    UNIT_MILLIAMPERE = 14,
    UNIT_HOURS = 15,
    UNIT_DAYS = 16,
    UNIT_PULSES = 17,
    UNIT_KILOOHM = 18,
    UNIT_LITRE = 19,
    UNIT_KM_PER_H = 20,
    UNIT_HERTZ = 21,
    UNIT_L_PER_MIN = 22,
    UNIT_BAR = 23,
    UNIT_PLAIN_2 = 24,
    UNIT_KM = 25,
    UNIT_METRE = 26,
    UNIT_MM = 27,
    UNIT_M3 = 28,
    UNIT_HZ_PER_KM_PER_H = 29,
    UNIT_HZ_PER_M_PER_S = 30,
    UNIT_KWH_PER_PULSE = 31,
    UNIT_M3_PER_PULSE = 32,
    UNIT_MM_PER_PULSE = 33,
    UNIT_L_PER_PULSE_FINE = 34,
    UNIT_L_PER_DAY = 35,
    UNIT_M_PER_S = 36,
    UNIT_M3_PER_MIN = 37,
    UNIT_M3_PER_H = 38,
    UNIT_M3_PER_DAY = 39,
    UNIT_MM_PER_MIN = 40,
    UNIT_MM_PER_H = 41,
    UNIT_MM_PER_DAY = 42,
    UNIT_DIGITAL_43 = 43,
    UNIT_DIGITAL_44 = 44,
    UNIT_PLAIN_45 = 45,
    UNIT_ROOM_SENSOR = 46,
    UNIT_PLAIN_47 = 47,
    UNIT_PLAIN_48 = 48,
    UNIT_PLAIN_49 = 49,
    UNIT_EURO = 50,
    UNIT_DOLLAR = 51,
    UNIT_G_PER_M3 = 52,
    UNIT_PLAIN_5 = 53,
    UNIT_DEGREE = 54,
    UNIT_JALOUSIE = 55,
    UNIT_DEGREE_FINE = 56,
    UNIT_SECONDS_FINE = 57,
    UNIT_PLAIN_1 = 58,
    UNIT_PERCENT_WHOLE = 59,
    UNIT_CLOCK = 60,
    UNIT_PLAIN_61 = 61,
    UNIT_PLAIN_62 = 62,
    UNIT_AMPERE = 63,
    UNIT_PLAIN_64 = 64,
    UNIT_MBAR = 65,
    UNIT_PASCAL = 66,
    UNIT_PPM = 67,
    UNIT_PLAIN_68 = 68,
    UNIT_WATT = 69,
    UNIT_TONNE = 70,
    UNIT_KG = 71,
    UNIT_GRAM = 72,
    UNIT_CM = 73,
    UNIT_KELVIN_WHOLE = 74,
    UNIT_LUX = 75,
    UNIT_BQ_PER_M3 = 76,
    UNIT_CT_PER_KWH = 77,
    UNIT_DIGITAL_78 = 78,
    UNIT_PPB = 79,
};

constexpr unsigned int UNITY_TABLE_SIZE = 80;

// Display suffix (UTF-8) and number of decimal places per unit identifier. Plain arrays so
// they are constant-initialised and usable from other translation units' static initialisers.
extern const char* const unitySuffixes[UNITY_TABLE_SIZE];
extern const int unityPrecision[UNITY_TABLE_SIZE];

// Table precision, 0 for identifiers beyond the table.
int getUnitPrecision(UnityIDs unit);
// Table suffix, empty for identifiers beyond the table.
std::string getUnitSuffix(UnityIDs unit);
