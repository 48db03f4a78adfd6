#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Security method of a WLAN access point; one bit per method.
enum WlanSecurity : uint32_t {
    WLAN_SECURITY_UNKNOWN = 0,
    WLAN_SECURITY_INSECURE = 1,
    WLAN_SECURITY_WEP = 2,
    WLAN_SECURITY_WEP_DYNAMIC = 4,
    WLAN_SECURITY_LEAP = 8,
    WLAN_SECURITY_WPA_PSK = 16,
    WLAN_SECURITY_WPA_EAP = 32,
    WLAN_SECURITY_WPA2_PSK = 64,
    WLAN_SECURITY_WPA2_EAP = 128,
    WLAN_SECURITY_WPA3_SAE = 256,
    WLAN_SECURITY_WPA3_EAP_B192 = 512,
    WLAN_SECURITY_OWE = 1024,
};

enum WlanMode : uint32_t {
    WLAN_MODE_UNKNOWN = 0,
    WLAN_MODE_OFF = 1,
    WLAN_MODE_CLIENT = 2,
    WLAN_MODE_HOTSPOT = 3,
};

// Connection state of the WLAN device.
enum DeviceStatus : uint32_t {
    DEVICE_STATUS_UNKNOWN = 0,
    DEVICE_STATUS_IDLE = 1,
    DEVICE_STATUS_IN_PROGRESS = 2,
    DEVICE_STATUS_ACTIVE = 3,
    DEVICE_STATUS_FAILED = 4,
};

// Why the WLAN device is in its state. 1 stands for every reason without a text of its own.
enum DeviceStatusReason : uint32_t {
    DEVICE_STATUS_REASON_NONE = 0,
    DEVICE_STATUS_REASON_UNKNOWN = 1,
    DEVICE_STATUS_REASON_CONFIG_ERROR = 2,
    DEVICE_STATUS_REASON_SECRET_ERROR = 3,
    DEVICE_STATUS_REASON_TIMEOUT = 4,
    DEVICE_STATUS_REASON_DHCP_FAILED = 5,
    DEVICE_STATUS_REASON_SSID_NOT_FOUND = 6,
    DEVICE_STATUS_REASON_IP_DUPLICATE = 7,
};

struct Ip4Status {
    std::string ipAddress;
    std::string subnetmask;
    std::string gateway;
    std::string dnsPrimary;
    std::string dnsSecondary;

    bool operator==(const Ip4Status& other) const = default;
};

struct EthernetStatus {
    bool carrier = false;
    uint32_t speed = 0;
    uint32_t mtu = 0;
    std::string macAddress;

    EthernetStatus() = default;
    EthernetStatus(bool carrier, uint32_t mtu, uint32_t speed, std::string macAddress);

    // The MTU is a setting rather than a state, so it does not take part.
    bool operator==(const EthernetStatus& other) const;
    bool operator!=(const EthernetStatus& other) const { return !(*this == other); }
};

struct WlanAccessPoint {
    std::string ssid;
    uint32_t strength = 0;
    uint32_t freq = 0;
    WlanSecurity security = WLAN_SECURITY_UNKNOWN;
    std::optional<bool> supported;

    WlanAccessPoint() = default;
    WlanAccessPoint(std::string ssid, uint32_t strength, uint32_t freq, WlanSecurity security);
    WlanAccessPoint(std::string ssid, uint32_t strength, uint32_t freq, WlanSecurity security, bool supported);

    bool operator==(const WlanAccessPoint& other) const = default;
};

// Connect request for an access point; it has no JSON form of its own.
struct WlanApConnect {
    std::string ssid;
    WlanSecurity security = WLAN_SECURITY_UNKNOWN;
    std::string password;

    WlanApConnect() = default;
    WlanApConnect(std::string ssid, WlanSecurity security, std::string password);
};

struct WlanStatus {
    std::string macAddress;
    WlanMode mode = WLAN_MODE_OFF;
    DeviceStatus status = DEVICE_STATUS_IDLE;
    DeviceStatusReason statusReason = DEVICE_STATUS_REASON_NONE;
    std::optional<WlanAccessPoint> ap;

    WlanStatus() = default;
    WlanStatus(std::string macAddress, WlanMode mode, DeviceStatus status, DeviceStatusReason statusReason);
    WlanStatus(std::string macAddress, WlanMode mode, DeviceStatus status, DeviceStatusReason statusReason,
        WlanAccessPoint ap);

    bool operator==(const WlanStatus& other) const = default;
};

struct WlanConfigResp {
    bool success = true;
    DeviceStatusReason statusReason = DEVICE_STATUS_REASON_NONE;
};

// Topics and JSON documents of the device's network state and settings.
class MarshallerNet {
public:
    using json = nlohmann::json;

    static constexpr const char* TOPICSTR_NET_CONFIG_HOSTNAME_GET = "net/config/get/hostname";
    static constexpr const char* TOPICSTR_NET_CONFIG_HOSTNAME_SET = "net/config/set/hostname";
    static constexpr const char* TOPICSTR_NET_CONFIG_ETH_IPV4_GET = "net/config/get/eth/ipv4";
    static constexpr const char* TOPICSTR_NET_CONFIG_ETH_IPV4_SET = "net/config/set/eth/ipv4";
    static constexpr const char* TOPICSTR_NET_CONFIG_WLAN_GET = "net/config/get/wlan";
    static constexpr const char* TOPICSTR_NET_CONFIG_WLAN_SET = "net/config/set/wlan";
    static constexpr const char* TOPICSTR_NET_ETH_IP4_STATUS = "net/eth/ip4/status";
    static constexpr const char* TOPICSTR_NET_WLAN_AP_LIST = "net/wlan/ap/list";
    static constexpr const char* TOPICSTR_NET_WLAN_AP_SCAN = "net/wlan/ap/scan";
    static constexpr const char* TOPICSTR_NET_WLAN_IP4_STATUS = "net/wlan/ip4/status";
    static constexpr const char* TOPICSTR_NET_WLAN_HOTSPOT_ON_OFF = "net/wlan/hotspot/activate";

    static constexpr const char* SCHEMAPATH_NET_CONFIG_HOSTNAME = "net/config/hostname.json";
    static constexpr const char* SCHEMAPATH_NET_ETH_STATUS = "net/eth/status.json";
    static constexpr const char* SCHEMAPATH_NET_IP4_STATUS = "net/ip4/status.json";
    static constexpr const char* SCHEMAPATH_NET_WLAN_AP_LIST = "net/wlan/ap/list.json";
    static constexpr const char* SCHEMAPATH_NET_WLAN_STATUS = "net/wlan/status.json";
    static constexpr const char* SCHEMAPATH_NET_CONFIG_WLAN_RESP = "net/config/wlan-resp.json";

    MarshallerNet() = delete;

    // Parsers validate first and leave the output untouched when the document is invalid.

    static bool serializeConfigHostname(const std::string& hostname, std::string& out);
    static bool parseConfigHostname(const std::string& text, std::string& hostname);
    static bool parseConfigHostname(const json& document, std::string& hostname);
    static bool validateConfigHostanme(const json& document);

    static bool serializeEthernetStatus(const EthernetStatus& status, std::string& out);
    static bool parseEthernetStatus(const std::string& text, EthernetStatus& status);
    static bool parseEthernetStatus(const json& document, EthernetStatus& status);
    static bool validateStatusEthernet(const json& document);

    static bool serializeIp4Status(const Ip4Status& status, std::string& out);
    static bool parseIp4Status(const std::string& text, Ip4Status& status);
    static bool parseIp4Status(const json& document, Ip4Status& status);
    static bool validateStatusIp4(const json& document);

    static bool serializeWlanAccessPoint(const WlanAccessPoint& ap, json& out);
    // Written with 4 blanks of indentation per level.
    static bool serializeWlanAccessPoints(const std::vector<WlanAccessPoint>& aps, std::string& out);
    // Reads one access point object; no schema check of its own.
    static bool parseWlanAccessPoint(const json& document, WlanAccessPoint& ap);
    // On a valid list the vector is cleared and refilled in order; an element that fails
    // ends the parse with false and the elements before it stay.
    static bool parseWlanAccessPoints(const std::string& text, std::vector<WlanAccessPoint>& aps);
    static bool parseWlanAccessPoints(const json& document, std::vector<WlanAccessPoint>& aps);
    static bool validateWlanAccessPoints(const json& document);

    static bool serializeWlanStatus(const WlanStatus& status, std::string& out);
    static bool parseWlanStatus(const std::string& text, WlanStatus& status);
    static bool parseWlanStatus(const json& document, WlanStatus& status);
    static bool validateWlanStatus(const json& document);

    static bool serializeWlanConfigResp(const WlanConfigResp& resp, std::string& out);
    static bool parseWlanConfigResp(const json& document, WlanConfigResp& resp);
    static bool validateWlanConfigResp(const json& document);

    // Text forms. Values without a text are written "unknown" (security) or "unkown" (the
    // others; peers compare against that spelling). Unknown texts read as 0, reasons as 1.
    static std::string wlanSecurityToString(WlanSecurity security);
    static WlanSecurity wlanSecurityFromString(const std::string& text);
    static std::string wlanModeToString(WlanMode mode);
    static WlanMode wlanModeFromString(const std::string& text);
    static std::string wlanStateToString(DeviceStatus status);
    static DeviceStatus wlanStateFromString(const std::string& text);
    static std::string wlanStateReasonToString(DeviceStatusReason reason);
    static DeviceStatusReason wlanStateReasonFromString(const std::string& text);

    // One line for the log: "mode:client state:active state-reason:none ap: <ssid>".
    static std::string wlanStatusToString(const WlanStatus& status);
};
