/*
 * Exercises the network marshaller: JSON documents for the hostname, IPv4 and Ethernet status,
 * WLAN status, access point lists and WLAN configuration responses, plus the text tables for the
 * WLAN enumerations. Serialized text is compact with keys in alphabetical order, except access
 * point lists, which are indented by four spaces and keep the vector's order. Every parser must
 * fail on malformed or mistyped input and leave its output unchanged, which the tests check by
 * pre-filling outputs with sentinel values. Unknown enumeration texts inside a document do not
 * fail the parse; they map to a fallback value.
 */
#include "liboxio/marshal/marshaller_net.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Serialises `value`, compares the text, parses it back into a differently filled object.
template <typename T>
void expectRoundTrip(const T& value, const std::string& text, bool (*serialize)(const T&, std::string&),
    bool (*parse)(const std::string&, T&), const T& otherValue)
{
    std::string out;
    ASSERT_TRUE(serialize(value, out)) << text;
    EXPECT_EQ(out, text);
    // Starting from otherValue means a parser that skipped a member would leave it different from
    // value and fail the final comparison.
    T parsed = otherValue;
    ASSERT_TRUE(parse(out, parsed)) << text;
    EXPECT_EQ(parsed, value) << text;
}

TEST(MarshallerNet, DocumentsRoundTrip)
{
    expectRoundTrip<std::string>("gateway-7", R"({"hostname":"gateway-7"})", &MarshallerNet::serializeConfigHostname,
        &MarshallerNet::parseConfigHostname, "other");

    // Aggregate order is address, mask, gateway, primary and secondary DNS; an empty secondary DNS
    // is still written as an empty string member, not left out.
    const Ip4Status ip{"192.168.1.20", "255.255.255.0", "192.168.1.1", "192.168.1.1", ""};
    expectRoundTrip(ip,
        R"({"dns_primary":"192.168.1.1","dns_secondary":"","gateway":"192.168.1.1","ip_address":"192.168.1.20","subnetmask":"255.255.255.0"})",
        &MarshallerNet::serializeIp4Status, &MarshallerNet::parseIp4Status, Ip4Status{"x", "x", "x", "x", "x"});

    // The constructor takes the MTU before the speed.
    const EthernetStatus eth(true, 1500, 100, "00:11:22:33:44:55");
    // The final comparison uses EthernetStatus equality, which ignores mtu, so only the text
    // comparison and the explicit checks below cover the MTU.
    expectRoundTrip(eth, R"({"carrier":true,"mac-address":"00:11:22:33:44:55","mtu":1500,"speed":100})",
        &MarshallerNet::serializeEthernetStatus, &MarshallerNet::parseEthernetStatus, EthernetStatus());
    // 4294967295 is the largest 32-bit unsigned value and still parses; one more is refused in the
    // invalid-document test.
    EthernetStatus ethParsed;
    ASSERT_TRUE(MarshallerNet::parseEthernetStatus(
        std::string(R"({"carrier":false,"mac-address":"m","mtu":4294967295,"speed":10})"), ethParsed));
    EXPECT_EQ(ethParsed.mtu, 4294967295u);
    EXPECT_EQ(ethParsed.speed, 10u);

    struct StatusCase {
        WlanStatus status;
        std::string text;
    };
    // The first status carries an access point built with supported true, so "supported" is
    // written; the other two have no access point and the "ap" member is left out entirely.
    const StatusCase statuses[] = {
        {WlanStatus("aa:bb", WLAN_MODE_CLIENT, DEVICE_STATUS_ACTIVE, DEVICE_STATUS_REASON_NONE,
             WlanAccessPoint("home", 70, 2412, WLAN_SECURITY_WPA2_PSK, true)),
            R"({"ap":{"freq":2412,"security":"wpa2-psk","ssid":"home","strength":70,"supported":true},)"
            R"("mac-address":"aa:bb","mode":"client","status":"active","status-reason":"none"})"},
        {WlanStatus("aa:bb", WLAN_MODE_HOTSPOT, DEVICE_STATUS_FAILED, DEVICE_STATUS_REASON_IP_DUPLICATE),
            R"({"mac-address":"aa:bb","mode":"hotspot","status":"failed","status-reason":"ip-duplicate"})"},
        {WlanStatus(), R"({"mac-address":"","mode":"off","status":"idle","status-reason":"none"})"},
    };
    for (const StatusCase& c : statuses) {
        // The starting value carries an access point, so the two texts without "ap" also prove the
        // parser clears it instead of keeping the old one.
        expectRoundTrip(c.status, c.text, &MarshallerNet::serializeWlanStatus, &MarshallerNet::parseWlanStatus,
            WlanStatus("x", WLAN_MODE_CLIENT, DEVICE_STATUS_FAILED, DEVICE_STATUS_REASON_TIMEOUT,
                WlanAccessPoint("y", 1, 1, WLAN_SECURITY_OWE)));
    }

    struct RespCase {
        WlanConfigResp resp;
        std::string text;
    };
    const RespCase responses[] = {
        {WlanConfigResp(), R"({"status-reason":"none","success":true})"},
        {WlanConfigResp{false, DEVICE_STATUS_REASON_SECRET_ERROR}, R"({"status-reason":"secret-error","success":false})"},
    };
    for (const RespCase& c : responses) {
        std::string out;
        ASSERT_TRUE(MarshallerNet::serializeWlanConfigResp(c.resp, out));
        EXPECT_EQ(out, c.text);
        // Both members start opposite to the expected ones, so each must be written by the parse.
        WlanConfigResp parsed{!c.resp.success, DEVICE_STATUS_REASON_TIMEOUT};
        // This parser takes an already parsed json document, not text.
        ASSERT_TRUE(MarshallerNet::parseWlanConfigResp(json::parse(out), parsed));
        EXPECT_EQ(parsed.success, c.resp.success);
        EXPECT_EQ(parsed.statusReason, c.resp.statusReason);
    }
}

TEST(MarshallerNet, AccessPointListIsIndentedAndKeepsOrder)
{
    // Listed out of alphabetical order to show the serializer keeps vector order; only the second
    // entry sets supported, so only it gets that member.
    const std::vector<WlanAccessPoint> aps = {
        WlanAccessPoint("zeta", 30, 5180, WLAN_SECURITY_WPA3_SAE),
        WlanAccessPoint("alpha", 80, 2412, WLAN_SECURITY_INSECURE, false),
    };
    std::string out;
    ASSERT_TRUE(MarshallerNet::serializeWlanAccessPoints(aps, out));
    EXPECT_EQ(out,
        "[\n"
        "    {\n"
        "        \"freq\": 5180,\n"
        "        \"security\": \"wpa3-sae\",\n"
        "        \"ssid\": \"zeta\",\n"
        "        \"strength\": 30\n"
        "    },\n"
        "    {\n"
        "        \"freq\": 2412,\n"
        "        \"security\": \"insecure\",\n"
        "        \"ssid\": \"alpha\",\n"
        "        \"strength\": 80,\n"
        "        \"supported\": false\n"
        "    }\n"
        "]");

    // Starts with a stale entry to show parsing replaces the vector's contents rather than
    // appending to them.
    std::vector<WlanAccessPoint> parsed = {WlanAccessPoint("stale", 1, 1, WLAN_SECURITY_OWE)};
    ASSERT_TRUE(MarshallerNet::parseWlanAccessPoints(out, parsed));
    EXPECT_EQ(parsed, aps);
    // An absent "supported" member parses to an empty optional, not to true or false.
    EXPECT_FALSE(parsed[0].supported.has_value());

    // An empty vector writes "[]" with no newlines, and parsing it empties the output.
    ASSERT_TRUE(MarshallerNet::serializeWlanAccessPoints({}, out));
    EXPECT_EQ(out, "[]");
    ASSERT_TRUE(MarshallerNet::parseWlanAccessPoints(out, parsed));
    EXPECT_TRUE(parsed.empty());
}

TEST(MarshallerNet, InvalidDocumentsAreRejectedWithOutputUntouched)
{
    struct Case {
        const char* name;
        std::string text;
        std::function<bool(const std::string&)> parsesAndChanges;
    };
    // Each parser gets a sentinel output; a case passes when the parser fails and the
    // sentinel is left as it was.
    auto hostname = [](const std::string& text) {
        std::string out = "keep";
        return MarshallerNet::parseConfigHostname(text, out) || out != "keep";
    };
    auto eth = [](const std::string& text) {
        // Equality of EthernetStatus ignores the MTU, so mtu is compared on its own to catch a
        // parser that wrote only that member.
        const EthernetStatus sentinel(true, 9, 9, "keep");
        EthernetStatus out = sentinel;
        return MarshallerNet::parseEthernetStatus(text, out) || out != sentinel || out.mtu != 9;
    };
    auto ip = [](const std::string& text) {
        const Ip4Status sentinel{"k", "k", "k", "k", "k"};
        Ip4Status out = sentinel;
        return MarshallerNet::parseIp4Status(text, out) || out != sentinel;
    };
    auto aps = [](const std::string& text) {
        const std::vector<WlanAccessPoint> sentinel = {WlanAccessPoint("keep", 1, 2, WLAN_SECURITY_WEP)};
        std::vector<WlanAccessPoint> out = sentinel;
        return MarshallerNet::parseWlanAccessPoints(text, out) || out != sentinel;
    };
    auto status = [](const std::string& text) {
        const WlanStatus sentinel("keep", WLAN_MODE_HOTSPOT, DEVICE_STATUS_ACTIVE, DEVICE_STATUS_REASON_TIMEOUT,
            WlanAccessPoint("keep", 1, 2, WLAN_SECURITY_WEP));
        WlanStatus out = sentinel;
        return MarshallerNet::parseWlanStatus(text, out) || out != sentinel;
    };
    auto resp = [](const std::string& text) {
        WlanConfigResp out{false, DEVICE_STATUS_REASON_TIMEOUT};
        // With exceptions turned off, nlohmann::json::parse returns a discarded value for invalid
        // text, so the "not JSON" case reaches the parser instead of throwing.
        const json document = json::parse(text, nullptr, false);
        return MarshallerNet::parseWlanConfigResp(document, out) || out.success ||
               out.statusReason != DEVICE_STATUS_REASON_TIMEOUT;
    };

    // Each case names the single way its text departs from a document the matching parser accepts;
    // "eth mtu too large" uses 4294967296, one past the 32-bit unsigned range, and "second ap
    // broken" shows that a fault in any list entry fails the whole list without keeping the
    // earlier entry.
    const Case cases[] = {
        {"empty text", "", hostname},
        {"not JSON", "{\"hostname\":", hostname},
        {"host name not a string", R"({"hostname":5})", hostname},
        {"host name missing", R"({})", hostname},
        {"host name extra member", R"({"hostname":"a","x":1})", hostname},
        {"host name array", R"(["a"])", hostname},
        {"eth speed negative", R"({"carrier":true,"mac-address":"m","mtu":1,"speed":-1})", eth},
        {"eth mtu too large", R"({"carrier":true,"mac-address":"m","mtu":4294967296,"speed":1})", eth},
        {"eth carrier as number", R"({"carrier":1,"mac-address":"m","mtu":1,"speed":1})", eth},
        {"eth mac missing", R"({"carrier":true,"mtu":1,"speed":1})", eth},
        {"eth speed fractional", R"({"carrier":true,"mac-address":"m","mtu":1,"speed":1.5})", eth},
        {"ip member missing",
            R"({"ip_address":"a","subnetmask":"b","gateway":"c","dns_primary":"d"})", ip},
        {"ip member null",
            R"({"ip_address":null,"subnetmask":"b","gateway":"c","dns_primary":"d","dns_secondary":"e"})", ip},
        {"ap list not an array", R"({"ssid":"a","strength":1,"freq":1,"security":"owe"})", aps},
        {"ap without ssid", R"([{"strength":1,"freq":1,"security":"owe"}])", aps},
        {"ap supported as text", R"([{"ssid":"a","strength":1,"freq":1,"security":"owe","supported":"yes"}])", aps},
        {"second ap broken",
            R"([{"ssid":"a","strength":1,"freq":1,"security":"owe"},{"ssid":"b","strength":-1,"freq":1,"security":"owe"}])",
            aps},
        {"status mode missing", R"({"status":"idle","status-reason":"none","mac-address":""})", status},
        {"status ap broken",
            R"({"mode":"off","status":"idle","status-reason":"none","mac-address":"","ap":{"ssid":"a"}})", status},
        {"status reason number", R"({"mode":"off","status":"idle","status-reason":0,"mac-address":""})", status},
        {"response success missing", R"({"status-reason":"none"})", resp},
        {"response not JSON", "nope", resp},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.parsesAndChanges(c.text)) << c.name;
    }
}

TEST(MarshallerNet, EnumerationTextsBothWays)
{
    struct SecurityCase {
        uint32_t value;
        const char* text;
    };
    // Security values are single bits from 1 to 1024, and the table maps only these exact
    // lower-case texts.
    const SecurityCase security[] = {
        {1, "insecure"}, {2, "wep"}, {4, "wep-dynamic"}, {8, "leap"}, {16, "wpa-psk"}, {32, "wpa-eap"},
        {64, "wpa2-psk"}, {128, "wpa2-eap"}, {256, "wpa3-sae"}, {512, "wpa3-eap-b192"}, {1024, "owe"},
    };
    for (const SecurityCase& c : security) {
        EXPECT_EQ(MarshallerNet::wlanSecurityToString(static_cast<WlanSecurity>(c.value)), c.text);
        EXPECT_EQ(MarshallerNet::wlanSecurityFromString(c.text), c.value) << c.text;
    }
    // 0, a combination of two bits such as 3, a bit above 1024 and all bits set have no text and
    // become "unknown".
    for (uint32_t value : {0u, 3u, 2048u, 0xFFFFFFFFu}) {
        EXPECT_EQ(MarshallerNet::wlanSecurityToString(static_cast<WlanSecurity>(value)), "unknown") << value;
    }
    // Unmatched texts, including "unknown" itself and a different letter case, map to 0, so
    // "unknown" reads back as 0 and not as its source value.
    for (const char* text : {"unknown", "WPA2-PSK", "", "wpa2"}) {
        EXPECT_EQ(MarshallerNet::wlanSecurityFromString(text), 0u) << text;
    }

    struct Case {
        uint32_t value;
        const char* text;
    };
    const Case modes[] = {{1, "off"}, {2, "client"}, {3, "hotspot"}};
    for (const Case& c : modes) {
        EXPECT_EQ(MarshallerNet::wlanModeToString(static_cast<WlanMode>(c.value)), c.text);
        EXPECT_EQ(MarshallerNet::wlanModeFromString(c.text), c.value);
    }
    // For mode and state the fallback word is "unkown", and reading any unmatched text, that word
    // included, gives 0.
    EXPECT_EQ(MarshallerNet::wlanModeToString(static_cast<WlanMode>(0)), "unkown");
    EXPECT_EQ(MarshallerNet::wlanModeToString(static_cast<WlanMode>(4)), "unkown");
    EXPECT_EQ(MarshallerNet::wlanModeFromString("Client"), 0u);
    EXPECT_EQ(MarshallerNet::wlanModeFromString("unkown"), 0u);

    const Case states[] = {{1, "idle"}, {2, "in-progress"}, {3, "active"}, {4, "failed"}};
    for (const Case& c : states) {
        EXPECT_EQ(MarshallerNet::wlanStateToString(static_cast<DeviceStatus>(c.value)), c.text);
        EXPECT_EQ(MarshallerNet::wlanStateFromString(c.text), c.value);
    }
    EXPECT_EQ(MarshallerNet::wlanStateToString(static_cast<DeviceStatus>(0)), "unkown");
    EXPECT_EQ(MarshallerNet::wlanStateToString(static_cast<DeviceStatus>(5)), "unkown");
    EXPECT_EQ(MarshallerNet::wlanStateFromString("Active"), 0u);

    const Case reasons[] = {{0, "none"}, {2, "config-error"}, {3, "secret-error"}, {4, "timeout"}, {5, "dhcp-failed"},
        {6, "ssid-not-found"}, {7, "ip-duplicate"}};
    for (const Case& c : reasons) {
        EXPECT_EQ(MarshallerNet::wlanStateReasonToString(static_cast<DeviceStatusReason>(c.value)), c.text);
        EXPECT_EQ(MarshallerNet::wlanStateReasonFromString(c.text), c.value);
    }
    EXPECT_EQ(MarshallerNet::wlanStateReasonToString(static_cast<DeviceStatusReason>(1)), "unkown");
    EXPECT_EQ(MarshallerNet::wlanStateReasonToString(static_cast<DeviceStatusReason>(8)), "unkown");
    // Reason texts that match no entry map to 1, the one value in 0 to 7 without its own text; so
    // 1 writes "unkown" and that text reads back as 1.
    for (const char* text : {"unkown", "unknown", "None", ""}) {
        EXPECT_EQ(MarshallerNet::wlanStateReasonFromString(text), 1u) << text;
    }

    // Unknown texts inside documents do not fail the parse.
    WlanStatus status;
    // Every enumeration text here is unmatched: mode, status and security fall back to 0 and the
    // reason to 1, and the parse still succeeds.
    ASSERT_TRUE(MarshallerNet::parseWlanStatus(
        std::string(R"({"mode":"CLIENT","status":"gone","status-reason":"other","mac-address":"m",)"
                    R"("ap":{"ssid":"s","strength":1,"freq":2,"security":"wpa9"}})"),
        status));
    EXPECT_EQ(status.mode, 0u);
    EXPECT_EQ(status.status, 0u);
    EXPECT_EQ(status.statusReason, 1u);
    ASSERT_TRUE(status.ap.has_value());
    EXPECT_EQ(status.ap->security, 0u);
    std::string out;
    // Serializing the fallback values shows security writes "unknown" while the other three write
    // "unkown"; the access point has no supported flag, so that member is omitted.
    ASSERT_TRUE(MarshallerNet::serializeWlanStatus(status, out));
    EXPECT_EQ(out, R"({"ap":{"freq":2,"security":"unknown","ssid":"s","strength":1},"mac-address":"m",)"
                   R"("mode":"unkown","status":"unkown","status-reason":"unkown"})");
}

TEST(MarshallerNet, RecordsAndLogLine)
{
    // Equality of Ethernet states leaves the MTU out.
    EXPECT_EQ(EthernetStatus(true, 1500, 100, "m"), EthernetStatus(true, 9000, 100, "m"));
    EXPECT_NE(EthernetStatus(true, 1500, 100, "m"), EthernetStatus(true, 1500, 1000, "m"));
    EXPECT_NE(EthernetStatus(true, 1500, 100, "m"), EthernetStatus(false, 1500, 100, "m"));

    // An access point with supported unset is not equal to one with supported false; the optional
    // itself is compared, not a default value.
    EXPECT_NE(WlanAccessPoint("a", 1, 1, WLAN_SECURITY_OWE), WlanAccessPoint("a", 1, 1, WLAN_SECURITY_OWE, false));

    const WlanApConnect connect;
    EXPECT_EQ(connect.ssid, "");
    EXPECT_EQ(connect.security, 0u);

    // The log line holds only mode, state, reason and the access point's SSID; without an access
    // point it ends in "ap: " with nothing after.
    EXPECT_EQ(MarshallerNet::wlanStatusToString(WlanStatus("m", WLAN_MODE_CLIENT, DEVICE_STATUS_ACTIVE,
                  DEVICE_STATUS_REASON_NONE, WlanAccessPoint("home", 1, 1, WLAN_SECURITY_WPA2_PSK))),
        "mode:client state:active state-reason:none ap: home");
    EXPECT_EQ(MarshallerNet::wlanStatusToString(WlanStatus()), "mode:off state:idle state-reason:none ap: ");
}

TEST(MarshallerNet, TextThatIsNotUtf8FailsToSerialize)
{
    // A hostname the serializer cannot encode as UTF-8 makes it return false and leaves the output
    // string unchanged.
    std::string out = "keep";
    EXPECT_FALSE(MarshallerNet::serializeConfigHostname(std::string("bad\xff"), out));
    EXPECT_EQ(out, "keep");
}

} // namespace
