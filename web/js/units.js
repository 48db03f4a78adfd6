"use strict";
// Units of the gateway's process values: the display suffix and the number of decimal
// places per unit identifier, in the order of the gateway's unit table
// (liboxio/values/unity_ids.cpp; a test compares the two). 18 is the OHM SIGN (U+2126), not
// the Greek capital omega. Identifiers beyond the table carry no suffix and no decimals.

const UNIT_SUFFIXES = [
    "", "°C", "W/m²", "l/h", "Sek", "Min", "l/Imp", "K", //  0 -  7
    "%", ":", "kW", "kWh", "MWh", "V", "mA", "Std", //  8 - 15
    "Tage", "Imp", "kΩ", "l", "km/h", "Hz", "l/min", "bar", // 16 - 23
    "", "km", "m", "mm", "m³", "Hz / km/h", "Hz / m/s", "kWh/Imp", // 24 - 31
    "m³/Imp", "mm/Imp", "l/Imp", "l/d", "m/s", "m³/min", "m³/h", "m³/d", // 32 - 39
    "mm/min", "mm/h", "mm/d", "", "", "", "°C", "", // 40 - 47
    "", "", "€", "$", "g/m³", "", "°", "", // 48 - 55
    "°", "Sek", "", "%", "Uhr", "", "", "A", // 56 - 63
    "", "mbar", "Pa", "ppm", "", "W", "t", "kg", // 64 - 71
    "g", "cm", "K", "lx", "Bq/m³", "ct/kWh", "", "ppb", // 72 - 79
];

const UNIT_PRECISION = [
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
];

// Units whose value is a boolean, an object of a room sensor, an object of a shading drive.
const BOOLEAN_UNITS = new Set([43, 44, 78]);
const ROOM_SENSOR_UNIT = 46;
const SHADING_UNIT = 55;

function unitSuffix(unit) {
    return UNIT_SUFFIXES[unit] ?? "";
}

function unitPrecision(unit) {
    return UNIT_PRECISION[unit] ?? 0;
}

function isBooleanUnit(unit) {
    return BOOLEAN_UNITS.has(unit);
}

function withSuffix(text, unit) {
    const suffix = unitSuffix(unit);
    return suffix === "" ? text : `${text} ${suffix}`;
}

// The text shown for an I/O value document ({"unit": u, "value": v, "timeout": t}).
function formatIoValue(doc) {
    const { unit, value } = doc;
    if (isBooleanUnit(unit)) {
        return value ? "on" : "off";
    }
    if (unit === ROOM_SENSOR_UNIT && value && typeof value === "object") {
        return `${Number(value.temperature).toFixed(unitPrecision(unit))} °C, mode ${value.operating_mode}`;
    }
    if (unit === SHADING_UNIT && value && typeof value === "object") {
        return `position ${value.jalousie_position}, slat ${value.slat_position}`;
    }
    if (typeof value !== "number") {
        return String(value);
    }
    return withSuffix(value.toFixed(unitPrecision(unit)), unit);
}

// The number a trend plots for an I/O value document, or null when it has none.
function plottedNumber(doc) {
    const { unit, value } = doc;
    if (typeof value === "boolean") {
        return value ? 1 : 0;
    }
    if (typeof value === "number") {
        return value;
    }
    if (value && typeof value === "object") {
        if (unit === ROOM_SENSOR_UNIT) {
            return Number(value.temperature);
        }
        if (unit === SHADING_UNIT) {
            return Number(value.jalousie_position);
        }
    }
    return null;
}

// Label of a unit in a choice list: "1 (°C)".
function unitLabel(unit) {
    const suffix = unitSuffix(unit);
    return suffix === "" ? String(unit) : `${unit} (${suffix})`;
}
