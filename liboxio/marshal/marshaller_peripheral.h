#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// State of the SD card as its publisher sees it.
struct SdCardStatusInfo {
    bool mounted = false;
    std::string mountpoint;
    uint64_t availableStorage = 0; // bytes
    uint64_t usedStorage = 0;      // bytes
    bool error = false;

    SdCardStatusInfo() = default;
    SdCardStatusInfo(bool isMounted, std::string mountPoint, uint64_t available, uint64_t used, bool hasError)
        : mounted(isMounted), mountpoint(std::move(mountPoint)), availableStorage(available), usedStorage(used),
          error(hasError)
    {
    }

    bool operator==(const SdCardStatusInfo& other) const = default;
};

enum class StatusLedsColour : uint32_t {
    OFF = 0,
    GREEN = 1,
    GREEN_BLINKING = 2,
    ORANGE = 3,
    ORANGE_BLINKING = 4,
    RED = 5,
    RED_BLINKING = 6,
};

struct StatusLeds {
    StatusLedsColour power = StatusLedsColour::OFF;
    StatusLedsColour sdCard = StatusLedsColour::OFF;
    StatusLedsColour can = StatusLedsColour::OFF;
    StatusLedsColour lan = StatusLedsColour::OFF;

    StatusLeds() = default;
    StatusLeds(StatusLedsColour powerLed, StatusLedsColour sdCardLed, StatusLedsColour canLed, StatusLedsColour lanLed)
        : power(powerLed), sdCard(sdCardLed), can(canLed), lan(lanLed)
    {
    }

    bool operator==(const StatusLeds& other) const = default;
};

enum class SdFormatResp : uint32_t {
    OK = 0,
    ERROR = 1,
};

// Documents of the peripheral topics: SD card state and formatting, status LEDs. Serialisers
// write compact JSON with the keys in ascending order; parsers check the document against
// its schema first and leave the output untouched when it does not validate or carries a
// value they cannot take.
class MarshallerPeripheral {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_PERIPHERAL_SD_INFO = "peripheral/sd/info";
    static constexpr const char* TOPICSTR_PERIPHERAL_LED_STATUS = "peripheral/led/status";
    static constexpr const char* TOPICSTR_PERIPHERAL_SD_FORMAT = "peripheral/sd/format";

    static constexpr const char* SCHEMAPATH_SD_STATUS = "peripheral/sd/status.json";
    static constexpr const char* SCHEMAPATH_LED_STATUS = "peripheral/led/status.json";
    static constexpr const char* SCHEMAPATH_SD_FORMAT = "peripheral/sd/format.json";
    static constexpr const char* SCHEMAPATH_SD_FORMAT_RESP = "peripheral/sd/format-resp.json";

    MarshallerPeripheral() = delete;

    // {"available_storage":n,"error":b,"mounted":b,"mountpoint":"...","used_storage":n}
    static bool serializeSdStatus(const SdCardStatusInfo& info, std::string& out);
    static bool parseSdStatus(const char* data, unsigned int length, SdCardStatusInfo& info);
    static bool parseSdStatus(const json& document, SdCardStatusInfo& info);
    static bool validateSdStatus(const json& document);

    // {"can":c,"lan":c,"power":c,"sd-card":c}; a colour outside the table is written as "off".
    static bool serializeLedStatus(const StatusLeds& leds, std::string& out);
    static bool parseLedStatus(const char* data, unsigned int length, StatusLeds& leds);
    static bool parseLedStatus(const json& document, StatusLeds& leds);
    static bool validateLedStatus(const json& document);

    // {"format":b}
    static bool serializeSdFormat(bool format, std::string& out);
    static bool parseSdFormat(const char* data, unsigned int length, bool& format);
    static bool parseSdFormat(const json& document, bool& format);
    static bool validateSdFormat(const json& document);

    // {"status":"ok"|"error"}; serialising fails for any other value.
    static bool serializeSdFormatResp(SdFormatResp status, std::string& out);
    static bool parseSdFormatResp(const char* data, unsigned int length, SdFormatResp& status);
    static bool parseSdFormatResp(const json& document, SdFormatResp& status);
    static bool validateSdFormatResp(const json& document);

    static const char* colourText(StatusLedsColour colour);
};
