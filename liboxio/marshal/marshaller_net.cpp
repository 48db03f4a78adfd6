/*
 * Converts the device's network records to and from JSON and maps the WLAN enumerations to their
 * text forms. The records are the host name, Ethernet and IPv4 status, WLAN access points, WLAN
 * status and WLAN configuration responses. Each whole-document parser validates against a schema
 * first and reads every member into a local record. It assigns the output only when all reads
 * succeed; the access point list, which is cleared first, is the one exception. One pair of
 * helpers writes and reads a single access point, and both the list and the WLAN status use it.
 * Unknown enumeration texts map to an unknown or zero value rather than failing the parse.
 */
#include "liboxio/marshal/marshaller_net.h"

#include "liboxio/marshal/enum_text.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/runtime/json_schema.h"

#include <array>
#include <utility>

using json = nlohmann::json;

namespace {

// Pairs a security value with its wire text. SECURITY_TEXTS is searched linearly in both
// directions, so each value and each text should appear once; otherwise the first matching entry
// wins.
struct SecurityText {
    WlanSecurity value;
    const char* text;
};

constexpr SecurityText SECURITY_TEXTS[] = {
    {WLAN_SECURITY_INSECURE, "insecure"},
    {WLAN_SECURITY_WEP, "wep"},
    {WLAN_SECURITY_WEP_DYNAMIC, "wep-dynamic"},
    {WLAN_SECURITY_LEAP, "leap"},
    {WLAN_SECURITY_WPA_PSK, "wpa-psk"},
    {WLAN_SECURITY_WPA_EAP, "wpa-eap"},
    {WLAN_SECURITY_WPA2_PSK, "wpa2-psk"},
    {WLAN_SECURITY_WPA2_EAP, "wpa2-eap"},
    {WLAN_SECURITY_WPA3_SAE, "wpa3-sae"},
    {WLAN_SECURITY_WPA3_EAP_B192, "wpa3-eap-b192"},
    {WLAN_SECURITY_OWE, "owe"},
};

// Peers expect this spelling for values without a text of their own.
constexpr const char* TEXT_UNKOWN = "unkown";

// Index 0 holds the text of value 1. oneBasedText and oneBasedValue shift by one, so value 0 has
// no text of its own.
constexpr std::array<const char*, 3> MODE_TEXTS = {"off", "client", "hotspot"}; // 1 to 3
constexpr std::array<const char*, 4> STATE_TEXTS = {"idle", "in-progress", "active", "failed"}; // 1 to 4

// Pairs a status reason with its wire text; REASON_TEXTS is searched linearly like SECURITY_TEXTS,
// and the first match wins.
struct ReasonText {
    DeviceStatusReason value;
    const char* text;
};

constexpr ReasonText REASON_TEXTS[] = {
    {DEVICE_STATUS_REASON_NONE, "none"},
    {DEVICE_STATUS_REASON_CONFIG_ERROR, "config-error"},
    {DEVICE_STATUS_REASON_SECRET_ERROR, "secret-error"},
    {DEVICE_STATUS_REASON_TIMEOUT, "timeout"},
    {DEVICE_STATUS_REASON_DHCP_FAILED, "dhcp-failed"},
    {DEVICE_STATUS_REASON_SSID_NOT_FOUND, "ssid-not-found"},
    {DEVICE_STATUS_REASON_IP_DUPLICATE, "ip-duplicate"},
};

// Text of a 1-based enumeration, or "unkown".
template <std::size_t N>
std::string oneBasedText(const std::array<const char*, N>& texts, uint32_t value)
{
    // Zero is checked before subtracting, because 0 - 1 would wrap to the largest uint32_t. Mode
    // 2, for example, looks up index 1, which is "client".
    const char* text = value >= 1 ? oxio::internal::enumToText(texts, value - 1) : nullptr;
    // A value without a text, such as 0, is written as "unkown".
    return text != nullptr ? text : TEXT_UNKOWN;
}

// The 1-based value of `text`; 0 for any other text.
template <std::size_t N>
uint32_t oneBasedValue(const std::array<const char*, N>& texts, const std::string& text)
{
    uint32_t index = 0;
    // "hotspot" is found at index 2 and returns 3. A text not in the table returns 0, which the
    // FromString callers cast to their enum.
    return oxio::internal::textToEnum(texts, text, index) ? index + 1 : 0;
}

constexpr const char* KEY_HOSTNAME = "hostname";
constexpr const char* KEY_IP_ADDRESS = "ip_address";
constexpr const char* KEY_SUBNETMASK = "subnetmask";
constexpr const char* KEY_GATEWAY = "gateway";
constexpr const char* KEY_DNS_PRIMARY = "dns_primary";
constexpr const char* KEY_DNS_SECONDARY = "dns_secondary";
constexpr const char* KEY_CARRIER = "carrier";
constexpr const char* KEY_SPEED = "speed";
constexpr const char* KEY_MTU = "mtu";
constexpr const char* KEY_MAC_ADDRESS = "mac-address";
constexpr const char* KEY_SSID = "ssid";
constexpr const char* KEY_STRENGTH = "strength";
constexpr const char* KEY_FREQ = "freq";
constexpr const char* KEY_SECURITY = "security";
constexpr const char* KEY_SUPPORTED = "supported";
constexpr const char* KEY_MODE = "mode";
constexpr const char* KEY_STATUS = "status";
constexpr const char* KEY_STATUS_REASON = "status-reason";
constexpr const char* KEY_AP = "ap";
constexpr const char* KEY_SUCCESS = "success";

// Only the access point list is written indented, with this indent; every other document here is
// compact.
constexpr int INDENT_AP_LIST = 4;

} // namespace

using oxio::internal::dumpCompact;
using oxio::internal::parseText;
using oxio::internal::readBool;
using oxio::internal::readString;
using oxio::internal::readUnsigned;

// Takes mtu before speed, while the initialiser list follows the member order; callers must pass
// the arguments in this parameter order.
EthernetStatus::EthernetStatus(bool carrier, uint32_t mtu, uint32_t speed, std::string macAddress)
    : carrier(carrier)
    , speed(speed)
    , mtu(mtu)
    , macAddress(std::move(macAddress))
{
}

bool EthernetStatus::operator==(const EthernetStatus& other) const
{
    return carrier == other.carrier && speed == other.speed && macAddress == other.macAddress;
}

// The four-argument form leaves supported unset, so serializeWlanAccessPoint writes no "supported"
// member.
WlanAccessPoint::WlanAccessPoint(std::string ssid, uint32_t strength, uint32_t freq, WlanSecurity security)
    : ssid(std::move(ssid))
    , strength(strength)
    , freq(freq)
    , security(security)
{
}

WlanAccessPoint::WlanAccessPoint(
    std::string ssid, uint32_t strength, uint32_t freq, WlanSecurity security, bool supported)
    : ssid(std::move(ssid))
    , strength(strength)
    , freq(freq)
    , security(security)
    , supported(supported)
{
}

WlanApConnect::WlanApConnect(std::string ssid, WlanSecurity security, std::string password)
    : ssid(std::move(ssid))
    , security(security)
    , password(std::move(password))
{
}

// Without an access point argument, ap stays empty and serializeWlanStatus writes no "ap" member.
WlanStatus::WlanStatus(std::string macAddress, WlanMode mode, DeviceStatus status, DeviceStatusReason statusReason)
    : macAddress(std::move(macAddress))
    , mode(mode)
    , status(status)
    , statusReason(statusReason)
{
}

WlanStatus::WlanStatus(std::string macAddress, WlanMode mode, DeviceStatus status, DeviceStatusReason statusReason,
    WlanAccessPoint ap)
    : macAddress(std::move(macAddress))
    , mode(mode)
    , status(status)
    , statusReason(statusReason)
    , ap(std::move(ap))
{
}

// --- host name ---

bool MarshallerNet::serializeConfigHostname(const std::string& hostname, std::string& out)
{
    return dumpCompact(json{{KEY_HOSTNAME, hostname}}, out);
}

bool MarshallerNet::parseConfigHostname(const std::string& text, std::string& hostname)
{
    // The text overload only parses the text and hands it to the json overload, so both go through
    // the same validation.
    return parseConfigHostname(parseText(text), hostname);
}

bool MarshallerNet::parseConfigHostname(const json& document, std::string& hostname)
{
    // The name is read into a local, so hostname keeps its value when validation or the read
    // fails.
    std::string name;
    if (!validateConfigHostanme(document) || !readString(document, KEY_HOSTNAME, name)) {
        return false;
    }
    hostname = std::move(name);
    return true;
}

bool MarshallerNet::validateConfigHostanme(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_NET_CONFIG_HOSTNAME, document);
}

// --- Ethernet status ---

bool MarshallerNet::serializeEthernetStatus(const EthernetStatus& status, std::string& out)
{
    // Values are written as they stand, with no range check on speed or mtu.
    json document = {
        {KEY_CARRIER, status.carrier},
        {KEY_SPEED, status.speed},
        {KEY_MTU, status.mtu},
        {KEY_MAC_ADDRESS, status.macAddress},
    };
    return dumpCompact(document, out);
}

bool MarshallerNet::parseEthernetStatus(const std::string& text, EthernetStatus& status)
{
    return parseEthernetStatus(parseText(text), status);
}

bool MarshallerNet::parseEthernetStatus(const json& document, EthernetStatus& status)
{
    // All four members must read with their types; any failing read returns false and leaves
    // status unchanged.
    EthernetStatus parsed;
    if (!validateStatusEthernet(document) || !readBool(document, KEY_CARRIER, parsed.carrier) ||
        !readUnsigned(document, KEY_SPEED, parsed.speed) || !readUnsigned(document, KEY_MTU, parsed.mtu) ||
        !readString(document, KEY_MAC_ADDRESS, parsed.macAddress)) {
        return false;
    }
    status = std::move(parsed);
    return true;
}

bool MarshallerNet::validateStatusEthernet(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_NET_ETH_STATUS, document);
}

// --- IPv4 status ---

bool MarshallerNet::serializeIp4Status(const Ip4Status& status, std::string& out)
{
    // Addresses are written as the strings given, with no format check here.
    json document = {
        {KEY_IP_ADDRESS, status.ipAddress},
        {KEY_SUBNETMASK, status.subnetmask},
        {KEY_GATEWAY, status.gateway},
        {KEY_DNS_PRIMARY, status.dnsPrimary},
        {KEY_DNS_SECONDARY, status.dnsSecondary},
    };
    return dumpCompact(document, out);
}

bool MarshallerNet::parseIp4Status(const std::string& text, Ip4Status& status)
{
    return parseIp4Status(parseText(text), status);
}

bool MarshallerNet::parseIp4Status(const json& document, Ip4Status& status)
{
    // All five addresses must read as strings before status is replaced.
    Ip4Status parsed;
    if (!validateStatusIp4(document) || !readString(document, KEY_IP_ADDRESS, parsed.ipAddress) ||
        !readString(document, KEY_SUBNETMASK, parsed.subnetmask) ||
        !readString(document, KEY_GATEWAY, parsed.gateway) ||
        !readString(document, KEY_DNS_PRIMARY, parsed.dnsPrimary) ||
        !readString(document, KEY_DNS_SECONDARY, parsed.dnsSecondary)) {
        return false;
    }
    status = std::move(parsed);
    return true;
}

bool MarshallerNet::validateStatusIp4(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_NET_IP4_STATUS, document);
}

// --- access points ---

bool MarshallerNet::serializeWlanAccessPoint(const WlanAccessPoint& ap, json& out)
{
    // Security is written as text through wlanSecurityToString, and "supported" only when the
    // record has a value for it.
    json document = {
        {KEY_SSID, ap.ssid},
        {KEY_STRENGTH, ap.strength},
        {KEY_FREQ, ap.freq},
        {KEY_SECURITY, wlanSecurityToString(ap.security)},
    };
    if (ap.supported) {
        document[KEY_SUPPORTED] = *ap.supported;
    }
    out = std::move(document);
    return true;
}

// An empty vector writes an empty array. A failing element returns false before out is written.
bool MarshallerNet::serializeWlanAccessPoints(const std::vector<WlanAccessPoint>& aps, std::string& out)
{
    json document = json::array();
    for (const WlanAccessPoint& ap : aps) {
        json element;
        if (!serializeWlanAccessPoint(ap, element)) {
            return false;
        }
        document.push_back(std::move(element));
    }
    return oxio::internal::dumpIndented(document, INDENT_AP_LIST, out);
}

bool MarshallerNet::parseWlanAccessPoint(const json& document, WlanAccessPoint& ap)
{
    WlanAccessPoint parsed;
    std::string security;
    // This helper has no schema of its own. It is called for each element of a validated list or
    // for the "ap" member of a validated status, so is_object guards the member reads against a
    // non-object element.
    if (!document.is_object() || !readString(document, KEY_SSID, parsed.ssid) ||
        !readUnsigned(document, KEY_STRENGTH, parsed.strength) || !readUnsigned(document, KEY_FREQ, parsed.freq) ||
        !readString(document, KEY_SECURITY, security)) {
        return false;
    }
    // An unmatched security text becomes WLAN_SECURITY_UNKNOWN instead of failing the parse.
    parsed.security = wlanSecurityFromString(security);
    // "supported" is optional: when absent, parsed keeps its default; when present but not a
    // boolean, the parse fails.
    if (document.contains(KEY_SUPPORTED)) {
        bool supported = false;
        if (!readBool(document, KEY_SUPPORTED, supported)) {
            return false;
        }
        parsed.supported = supported;
    }
    ap = std::move(parsed);
    return true;
}

bool MarshallerNet::parseWlanAccessPoints(const std::string& text, std::vector<WlanAccessPoint>& aps)
{
    return parseWlanAccessPoints(parseText(text), aps);
}

bool MarshallerNet::parseWlanAccessPoints(const json& document, std::vector<WlanAccessPoint>& aps)
{
    // is_array is checked on top of the schema, because the loop below walks the document as a
    // list of elements.
    if (!validateWlanAccessPoints(document) || !document.is_array()) {
        return false;
    }
    // The vector is cleared before the elements are read. A failing element therefore returns
    // false with aps holding only the elements before it.
    aps.clear();
    for (const json& element : document) {
        WlanAccessPoint ap;
        if (!parseWlanAccessPoint(element, ap)) {
            return false;
        }
        aps.push_back(std::move(ap));
    }
    return true;
}

bool MarshallerNet::validateWlanAccessPoints(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_NET_WLAN_AP_LIST, document);
}

// --- WLAN status ---

bool MarshallerNet::serializeWlanStatus(const WlanStatus& status, std::string& out)
{
    // The enumerations are written as text; a mode, status or reason without a table entry is
    // written as "unkown".
    json document = {
        {KEY_MODE, wlanModeToString(status.mode)},
        {KEY_STATUS, wlanStateToString(status.status)},
        {KEY_STATUS_REASON, wlanStateReasonToString(status.statusReason)},
        {KEY_MAC_ADDRESS, status.macAddress},
    };
    if (status.ap) {
        json ap;
        if (!serializeWlanAccessPoint(*status.ap, ap)) {
            return false;
        }
        document[KEY_AP] = std::move(ap);
    }
    return dumpCompact(document, out);
}

bool MarshallerNet::parseWlanStatus(const std::string& text, WlanStatus& status)
{
    return parseWlanStatus(parseText(text), status);
}

bool MarshallerNet::parseWlanStatus(const json& document, WlanStatus& status)
{
    if (!validateWlanStatus(document)) {
        return false;
    }
    WlanStatus parsed;
    std::string mode;
    std::string state;
    std::string reason;
    if (!readString(document, KEY_MODE, mode) || !readString(document, KEY_STATUS, state) ||
        !readString(document, KEY_STATUS_REASON, reason) || !readString(document, KEY_MAC_ADDRESS, parsed.macAddress)) {
        return false;
    }
    // Unknown texts do not fail the parse: mode and status become 0, and the reason becomes
    // DEVICE_STATUS_REASON_UNKNOWN.
    parsed.mode = wlanModeFromString(mode);
    parsed.status = wlanStateFromString(state);
    parsed.statusReason = wlanStateReasonFromString(reason);
    if (document.contains(KEY_AP)) {
        // The optional is engaged before being parsed into. A failing "ap" returns false, and
        // status keeps its previous value because only the local record holds the partial data.
        parsed.ap.emplace();
        if (!parseWlanAccessPoint(document[KEY_AP], *parsed.ap)) {
            return false;
        }
    }
    status = std::move(parsed);
    return true;
}

bool MarshallerNet::validateWlanStatus(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_NET_WLAN_STATUS, document);
}

// --- WLAN configuration response ---

bool MarshallerNet::serializeWlanConfigResp(const WlanConfigResp& resp, std::string& out)
{
    // Success is written as a boolean and the reason as its text from REASON_TEXTS.
    json document = {
        {KEY_SUCCESS, resp.success},
        {KEY_STATUS_REASON, wlanStateReasonToString(resp.statusReason)},
    };
    return dumpCompact(document, out);
}

// This record has only a json overload; callers must parse text themselves.
bool MarshallerNet::parseWlanConfigResp(const json& document, WlanConfigResp& resp)
{
    WlanConfigResp parsed;
    std::string reason;
    if (!validateWlanConfigResp(document) || !readBool(document, KEY_SUCCESS, parsed.success) ||
        !readString(document, KEY_STATUS_REASON, reason)) {
        return false;
    }
    parsed.statusReason = wlanStateReasonFromString(reason);
    resp = parsed;
    return true;
}

bool MarshallerNet::validateWlanConfigResp(const json& document)
{
    return validateJsonWithSchema(SCHEMAPATH_NET_CONFIG_WLAN_RESP, document);
}

// --- text forms ---

std::string MarshallerNet::wlanSecurityToString(WlanSecurity security)
{
    // Each lookup is a linear search over SECURITY_TEXTS.
    for (const SecurityText& entry : SECURITY_TEXTS) {
        if (entry.value == security) {
            return entry.text;
        }
    }
    // Values outside SECURITY_TEXTS are written as "unknown". wlanSecurityFromString maps that
    // text, like any other unmatched text, to WLAN_SECURITY_UNKNOWN.
    return "unknown";
}

WlanSecurity MarshallerNet::wlanSecurityFromString(const std::string& text)
{
    for (const SecurityText& entry : SECURITY_TEXTS) {
        if (text == entry.text) {
            return entry.value;
        }
    }
    return WLAN_SECURITY_UNKNOWN;
}

std::string MarshallerNet::wlanModeToString(WlanMode mode)
{
    return oneBasedText(MODE_TEXTS, mode);
}

WlanMode MarshallerNet::wlanModeFromString(const std::string& text)
{
    return static_cast<WlanMode>(oneBasedValue(MODE_TEXTS, text));
}

std::string MarshallerNet::wlanStateToString(DeviceStatus status)
{
    return oneBasedText(STATE_TEXTS, status);
}

DeviceStatus MarshallerNet::wlanStateFromString(const std::string& text)
{
    return static_cast<DeviceStatus>(oneBasedValue(STATE_TEXTS, text));
}

std::string MarshallerNet::wlanStateReasonToString(DeviceStatusReason reason)
{
    for (const ReasonText& entry : REASON_TEXTS) {
        if (entry.value == reason) {
            return entry.text;
        }
    }
    return TEXT_UNKOWN;
}

DeviceStatusReason MarshallerNet::wlanStateReasonFromString(const std::string& text)
{
    for (const ReasonText& entry : REASON_TEXTS) {
        if (text == entry.text) {
            return entry.value;
        }
    }
    // Unmatched texts map to DEVICE_STATUS_REASON_UNKNOWN, including the "unkown" written for
    // reasons outside the table.
    return DEVICE_STATUS_REASON_UNKNOWN;
}

std::string MarshallerNet::wlanStatusToString(const WlanStatus& status)
{
    // Builds a one-line readable summary, not JSON. Mode 2, status 3, reason none and an access
    // point with SSID "lab" give "mode:client state:active state-reason:none ap: lab".
    std::string text = "mode:" + wlanModeToString(status.mode) + " state:" + wlanStateToString(status.status) +
                       " state-reason:" + wlanStateReasonToString(status.statusReason) + " ap: ";
    // Without an access point, the text ends in "ap: ".
    if (status.ap) {
        text += status.ap->ssid;
    }
    return text;
}
