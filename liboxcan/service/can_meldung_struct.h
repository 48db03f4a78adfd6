#pragma once

#include <cstdint>
#include <ctime>

// Bits of a message's status byte; an action request carries exactly one of them.
enum MeldungActionStatus : uint8_t {
    MELDUNG_ACTION_1 = 1,
    MELDUNG_ACTION_2 = 2,
    MELDUNG_ACTION_4 = 4,
};

// One controller message (alarm or notice) as the controller writes it: 88 bytes,
// little-endian, the gateway's own byte order on every target.
struct CanMeldungStruct {
    // Bits 24-31 the sending node, bits 0-23 the message's object address on that node.
    uint32_t key = 0;
    // MeldungActionStatus bits; 0 means the message is gone.
    uint8_t status = 0;
    uint8_t type = 0;
    uint8_t reserved6[2] = {};
    uint8_t led = 0;
    uint8_t reserved9 = 0;
    uint16_t minutes = 0; // time of day
    uint32_t date = 0;    // bits 16-31 year, 8-15 month (1-12), 0-7 day
    uint8_t reserved16[72] = {};

    uint8_t getLed() const { return led; }
    uint8_t getType() const { return type; }
    uint8_t node() const { return static_cast<uint8_t>(key >> 24); }
    bool isStatusSet(MeldungActionStatus flag) const { return (status & flag) != 0; }
    // Local time of the date and minutes (seconds 0, no daylight saving).
    time_t getTime() const
    {
        std::tm tm{};
        tm.tm_year = static_cast<int>(date >> 16) - 1900;
        tm.tm_mon = static_cast<int>((date >> 8) & 0xFF) - 1;
        tm.tm_mday = static_cast<int>(date & 0xFF);
        tm.tm_hour = minutes / 60;
        tm.tm_min = minutes % 60;
        tm.tm_sec = 0;
        tm.tm_isdst = 0;
        return std::mktime(&tm);
    }
};

static_assert(sizeof(CanMeldungStruct) == 88, "the record travels as it is laid out");
