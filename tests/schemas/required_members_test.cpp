// Every shipped schema refuses a document that lacks one of its required members.
//
// The first test finds every schema file and every "required" list in it (at the top and
// below "properties", "items" and "additionalProperties") and checks that the validator
// names each listed member as missing when it is left out, so new schema files are covered
// as they come. The second pins the members that must stay required whatever the files say:
// a member dropped from a "required" list is noticed there. The third does so for every
// shipped document from one table written from the documents' own descriptions, not from
// the files, and also pins the members that must stay optional.

#include "liboxio/runtime/json_schema.h"
#include "liboxio/runtime/json_schema_error_handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

const std::string SCHEMA_DIR = OX_TEST_SCHEMA_DIR;

class CollectingErrorHandler : public JsonSchemaErrorHandler {
public:
    void error(const json::json_pointer& where, const json&, const std::string& message) override
    {
        errors.emplace_back(where.to_string(), message);
    }

    bool reported(const std::string& where, const std::string& message) const
    {
        for (const auto& [w, m] : errors) {
            if (w == where && m == message) {
                return true;
            }
        }
        return false;
    }

    std::string all() const
    {
        std::string text;
        for (const auto& [w, m] : errors) {
            text += "  '" + w + "': " + m + "\n";
        }
        return text;
    }

    std::vector<std::pair<std::string, std::string>> errors;
};

// The schema files below SCHEMA_DIR, as names relative to it, in a stable order.
std::vector<std::string> schemaFiles()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SCHEMA_DIR)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            names.push_back(std::filesystem::relative(entry.path(), SCHEMA_DIR).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A "required" list of a schema and the place in a document where it applies.
struct RequiredList {
    json::json_pointer where;
    std::vector<std::string> members;
    const json* schema;
};

// Walks the keywords that lead from one document level to the next; conditional and
// alternative subschemas ("if", "oneOf", ...) and definitions are left out.
void collectRequired(const json& schema, const json::json_pointer& where, std::vector<RequiredList>& lists)
{
    if (!schema.is_object()) {
        return;
    }
    if (auto it = schema.find("required"); it != schema.end() && it->is_array() && !it->empty()) {
        lists.push_back({where, it->get<std::vector<std::string>>(), &schema});
    }
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
        for (const auto& [name, sub] : it->items()) {
            collectRequired(sub, where / name, lists);
        }
    }
    if (auto it = schema.find("items"); it != schema.end()) {
        collectRequired(*it, where / 0, lists);
    }
    if (auto it = schema.find("additionalProperties"); it != schema.end()) {
        collectRequired(*it, where / "any-member", lists);
    }
}

// A document that reaches `where` through objects and arrays and holds there an object
// with every member of `members` except `left`.
json documentWithout(const json::json_pointer& where, const std::vector<std::string>& members, const std::string& left)
{
    json level = json::object();
    for (const std::string& member : members) {
        if (member != left) {
            level[member] = nullptr;
        }
    }
    json document;
    document[where] = std::move(level);
    return document;
}

TEST(SchemaRequiredMembers, EveryListedMemberIsRequiredByTheValidator)
{
    const std::vector<std::string> files = schemaFiles();
    ASSERT_FALSE(files.empty());
    size_t checked = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::ifstream in(SCHEMA_DIR + file);
        const json schema = json::parse(in, nullptr, false);
        ASSERT_FALSE(schema.is_discarded());
        const auto validator = createJsonValidator(file, SCHEMA_DIR);
        ASSERT_NE(validator, nullptr);

        std::vector<RequiredList> lists;
        collectRequired(schema, json::json_pointer(), lists);
        for (const RequiredList& list : lists) {
            // A closed object must allow what it requires, or no document could pass.
            const json& schemaAt = *list.schema;
            const bool closed = schemaAt.value("additionalProperties", json(true)) == json(false);
            for (const std::string& member : list.members) {
                if (closed) {
                    EXPECT_TRUE(schemaAt.contains("properties") && schemaAt["properties"].contains(member))
                        << "'" << member << "' at '" << list.where.to_string() << "' is required but not allowed";
                }
                CollectingErrorHandler handler;
                EXPECT_FALSE(validator->validate(documentWithout(list.where, list.members, member), handler));
                EXPECT_TRUE(handler.reported(list.where.to_string(), "Missing required property '" + member + "'."))
                    << "'" << member << "' at '" << list.where.to_string() << "'; reported:\n" << handler.all();
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 100u);
}

// Valid documents of schemas that configuration validation and the service protocol rely
// on, with the members (JSON pointers) that must each be present.
TEST(SchemaRequiredMembers, InterfaceDocumentsLackingAMemberAreRefused)
{
    struct Case {
        const char* schema;
        std::string valid;
        std::vector<const char*> required;
    };
    const Case cases[] = {
        {"can/interface/config-set.json", R"({"can_title":"Gateway","can_node":55,"bus_rate":50})",
            {"/can_title", "/can_node", "/bus_rate"}},
        {"functiondata/daemon/daemon-config.json", R"({"version_major":1,"version_minor":0,"configuration":{}})",
            {"/version_major", "/version_minor", "/configuration"}},
        {"functiondata/dat/file.json",
            R"({"oxvalde_dat_file":{"configuration":{},"device":164},"hash":")" + std::string(64, 'a') + R"("})",
            {"/oxvalde_dat_file", "/hash", "/oxvalde_dat_file/configuration", "/oxvalde_dat_file/device"}},
        {"functiondata/daemon/state.json", R"({"state":"running"})", {"/state"}},
        {"functiondata/daemon/config/reload.json", R"({"reload":true})", {"/reload"}},
        {"functiondata/daemon/config/validate-resp.json", R"({"config-loadable":false})", {"/config-loadable"}},
        {"functiondata/daemon/config/set-resp.json", R"({"status":"ok"})", {"/status"}},
        {"functiondata/dat/load/load-resp.json", R"({"status":"ok"})", {"/status"}},
        {"misc/file_path.json", R"({"file_path":"/tmp/a.dat"})", {"/file_path"}},
        {"misc/status.json", R"({"status":"ok"})", {"/status"}},
        {"io/io-value.json", R"({"unit":1,"value":21.5})", {"/unit", "/value"}},
        {"can/time.json", R"({"timestamp":1700000000,"microseconds":0,"dst":false})",
            {"/timestamp", "/microseconds", "/dst"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schema);
        const auto validator = createJsonValidator(c.schema, SCHEMA_DIR);
        ASSERT_NE(validator, nullptr);
        const json valid = json::parse(c.valid);
        ASSERT_TRUE(validator->validate(valid));
        for (const char* member : c.required) {
            const json::json_pointer pointer(member);
            json lacking = valid;
            lacking[pointer.parent_pointer()].erase(pointer.back());
            EXPECT_FALSE(validator->validate(lacking)) << "without " << member;
        }
    }
}

// Every object member of `document`, as JSON pointers, depth first.
void collectMembers(const json& document, const json::json_pointer& where, std::vector<json::json_pointer>& members)
{
    if (document.is_object()) {
        for (const auto& [name, value] : document.items()) {
            members.push_back(where / name);
            collectMembers(value, where / name, members);
        }
    } else if (document.is_array()) {
        for (size_t i = 0; i < document.size(); ++i) {
            collectMembers(document[i], where / i, members);
        }
    }
}

// One valid document per row, holding every member its form knows (optional ones too),
// and the members that form says must be present. Every other member of the document must
// be optional: a document without it still validates. A schema with several forms (a value
// by its unit) has a row per form. The table names every schema file that is shipped.
struct DocumentRow {
    const char* schema;
    std::string valid;
    std::set<std::string> required;
};

const std::string HASH64(64, 'a');

const std::vector<DocumentRow>& documentTable()
{
    static const std::vector<DocumentRow> rows = {
        // Channel-number limits and shared definitions only; any document passes.
        {"can/def.json", R"({})", {}},
        // Channel settings: every member has a default, so a set request may name any subset;
        // the full entry adds the channel number.
        {"can/inputs/analog/config-set.json",
            R"({"numb":3,"designation":"Flow","node_nr":5,"nw_output":1,"timeout":5,"auto_unit":false,"unit":1,)"
            R"("send_value_at_timeout":true,"mode_at_timeout":1,"value_at_timeout":20.5})",
            {}},
        {"can/inputs/analog/config.json",
            R"({"numb":3,"designation":"Flow","node_nr":5,"nw_output":1,"timeout":5,"auto_unit":false,"unit":1,)"
            R"("send_value_at_timeout":true,"mode_at_timeout":1,"value_at_timeout":20.5})",
            {"/numb"}},
        {"can/inputs/digital/config-set.json",
            R"({"numb":3,"designation":"Pump","node_nr":5,"nw_output":1,"timeout":5,"auto_unit":false,"unit":43,)"
            R"("send_value_at_timeout":true,"mode_at_timeout":1,"value_at_timeout":true})",
            {}},
        {"can/inputs/digital/config.json",
            R"({"numb":3,"designation":"Pump","node_nr":5,"nw_output":1,"timeout":5,"auto_unit":false,"unit":43,)"
            R"("send_value_at_timeout":true,"mode_at_timeout":1,"value_at_timeout":true})",
            {"/numb"}},
        {"can/outputs/analog/config-set.json",
            R"({"numb":1,"designation":"Setpoint","blocking_time":10,"transmission_change_cond":3.0,"interval":5,)"
            R"("source":"demo/setpoint"})",
            {}},
        {"can/outputs/analog/config.json",
            R"({"numb":1,"designation":"Setpoint","blocking_time":10,"transmission_change_cond":3.0,"interval":5,)"
            R"("source":"demo/setpoint"})",
            {"/numb"}},
        {"can/outputs/digital/config-set.json",
            R"({"numb":1,"designation":"Release","blocking_time":10,"transmission_change_cond":"true","interval":5,)"
            R"("source":"demo/release"})",
            {}},
        {"can/outputs/digital/config.json",
            R"({"numb":1,"designation":"Release","blocking_time":10,"transmission_change_cond":"true","interval":5,)"
            R"("source":"demo/release"})",
            {"/numb"}},
        {"can/interface/config-set.json", R"({"can_title":"Gateway","can_node":55,"bus_rate":50})",
            {"/can_title", "/can_node", "/bus_rate"}},
        // The designation is written only when not empty.
        {"can/interface/nodes.json",
            R"({"nodes":[{"node_nr":5,"device_type":164,"device_name":"PYR","device_designation":"Boiler",)"
            R"("status":"active"}]})",
            {"/nodes", "/nodes/0/node_nr", "/nodes/0/device_type", "/nodes/0/device_name", "/nodes/0/status"}},
        // Value arrays are left out when empty; values in the log form (number, room sensor, shading).
        {"can/log/logdata.json",
            R"({"status":"ok","data":[{"node":5,"header-checksum":1234,)"
            R"("analog":[21.5,{"temp":21.0,"mode":1},{"slat_pos":3,"jalousie_pos":50}],"digital":[1],"status":"ok"}]})",
            {"/status", "/data", "/data/0/node", "/data/0/header-checksum", "/data/0/status", "/data/0/analog/1/temp",
                "/data/0/analog/1/mode", "/data/0/analog/2/slat_pos", "/data/0/analog/2/jalousie_pos"}},
        {"can/log/logheader.json",
            R"({"checksum":1,"deviceID":164,"analog":[{"designation":"T1","unit":1,"index":0}],)"
            R"("digital":[{"designation":"D1","unit":43,"index":0}]})",
            {"/checksum", "/deviceID", "/analog/0/designation", "/analog/0/unit", "/analog/0/index",
                "/digital/0/designation", "/digital/0/unit", "/digital/0/index"}},
        {"can/log/read.json", R"({"nodes":[5,7]})", {"/nodes"}},
        {"can/time.json", R"({"timestamp":1700000000,"microseconds":250,"dst":false})",
            {"/timestamp", "/microseconds", "/dst"}},
        // The time stamp is written only when asked for and read when present.
        {"coe/coe-io-value.json",
            R"({"can-node":5,"io-numb":1,"io-value":{"unit":1,"value":21.5},"timestamp":1700000000,"type":"analog"})",
            {"/can-node", "/io-numb", "/io-value", "/type", "/io-value/unit", "/io-value/value"}},
        {"coe/inputs/recv.json",
            R"([{"can-node":5,"io-numb":2,"io-value":{"unit":43,"value":true},"timestamp":1,"type":"digital"}])",
            {"/0/can-node", "/0/io-numb", "/0/io-value", "/0/type", "/0/io-value/unit", "/0/io-value/value"}},
        // Both arrays are present, possibly empty.
        {"coe/inputs/list.json", R"([{"node":5,"analog":[1,2],"digital":[]}])", {"/0/node", "/0/analog", "/0/digital"}},
        {"datalog/config/can-log.json", R"({"can_sources":[{"node":5,"index":1}]})",
            {"/can_sources", "/can_sources/0/node", "/can_sources/0/index"}},
        {"datalog/config/log-resp.json", R"({"success":true})", {"/success"}},
        {"datalog/config/log.json", R"({"interval":60})", {"/interval"}},
        {"datalog/config/user-designation.json", R"([{"device-index":1,"log-index":2,"designation":"Flow"}])",
            {"/0/device-index", "/0/log-index", "/0/designation"}},
        {"datalog/config/value-log.json",
            R"({"values":[{"index":1,"source":"inputs/can/analog/1/value","source-info":{"type":1,"numb":1}}]})",
            {"/values", "/values/0/index", "/values/0/source", "/values/0/source-info", "/values/0/source-info/type",
                "/values/0/source-info/numb"}},
        {"datalog/log/header-info.json",
            R"([{"device":{"index":1,"designation":"Boiler","node":5,"ox-dev-code":164},)"
            R"("header":{"id":1,"deviceIndex":1,"crc":2},)"
            R"("header-entries":[{"log-index":1,"pos-data-array":0,"designation":"T1","unit":1,"source":1,)"
            R"("source-index":1}]}])",
            {"/0/device", "/0/header", "/0/header-entries", "/0/device/index", "/0/device/designation", "/0/device/node",
                "/0/device/ox-dev-code", "/0/header/id", "/0/header/deviceIndex", "/0/header/crc",
                "/0/header-entries/0/log-index", "/0/header-entries/0/pos-data-array",
                "/0/header-entries/0/designation", "/0/header-entries/0/unit", "/0/header-entries/0/source",
                "/0/header-entries/0/source-index"}},
        {"functiondata/daemon/config/reload.json", R"({"reload":true})", {"/reload"}},
        {"functiondata/daemon/config/set-resp.json", R"({"status":"ok"})", {"/status"}},
        {"functiondata/daemon/config/validate-resp.json", R"({"config-loadable":false})", {"/config-loadable"}},
        {"functiondata/daemon/daemon-config.json", R"({"version_major":1,"version_minor":0,"configuration":{}})",
            {"/version_major", "/version_minor", "/configuration"}},
        {"functiondata/daemon/state.json", R"({"state":"running"})", {"/state"}},
        // A file without "version_major" is refused as a version error, after the schema
        // check, and "can_node" is read when present: both stay optional here.
        {"functiondata/dat/file.json",
            R"({"oxvalde_dat_file":{"can_node":55,"configuration":{},"device":164,"version_major":1,)"
            R"("version_minor":0},"hash":")" + HASH64 + R"("})",
            {"/oxvalde_dat_file", "/hash", "/oxvalde_dat_file/configuration", "/oxvalde_dat_file/device"}},
        {"functiondata/dat/load/load-resp.json", R"({"status":"already_in_progress"})", {"/status"}},
        // The time-out flag is written only when set; the value's form follows the unit.
        {"io/io-value.json", R"({"unit":1,"value":21.5,"timeout":true})", {"/unit", "/value"}},
        {"io/io-value.json", R"({"unit":43,"value":true})", {"/unit", "/value"}},
        {"io/io-value.json", R"({"unit":46,"value":{"temperature":21.5,"operating_mode":2}})",
            {"/unit", "/value", "/value/temperature", "/value/operating_mode"}},
        {"io/io-value.json", R"({"unit":55,"value":{"slat_position":3,"jalousie_position":50}})",
            {"/unit", "/value", "/value/slat_position", "/value/jalousie_position"}},
        {"misc/boolean.json", R"({"boolean":true})", {"/boolean"}},
        {"misc/conf_list.json", R"([{"numb":1,"designation":"Flow"}])", {"/0/numb", "/0/designation"}},
        {"misc/designation.json", R"({"designation":"Flow"})", {"/designation"}},
        // Only the file type is always present.
        {"misc/file_info.json",
            R"({"file-type":3,"device-name":"PYR","can-device-code":164,"vanto-device-code":7,"node":5,"version":"1.2"})",
            {"/file-type"}},
        {"misc/file_path.json", R"({"file_path":"/tmp/a.dat"})", {"/file_path"}},
        {"misc/language.json", R"({"language":"en"})", {"/language"}},
        {"misc/log_level.json", R"({"log-level":7})", {"/log-level"}},
        {"misc/numb.json", R"({"numb":5})", {"/numb"}},
        {"misc/status.json", R"({"status":"exists"})", {"/status"}},
        {"misc/uri.json", R"({"uri":"https://example.com/update.raucb"})", {"/uri"}},
        {"misc/webportal/state.json", R"({"state":"connected"})", {"/state"}},
        {"modbus/client/device/state-connection.json", R"({"state":3})", {"/state"}},
        {"modbus/client/state-request.json", R"({"state":13})", {"/state"}},
        {"net/config/hostname.json", R"({"hostname":"gateway"})", {"/hostname"}},
        {"net/config/wlan-resp.json", R"({"success":false,"status-reason":"timeout"})", {"/success", "/status-reason"}},
        {"net/eth/status.json", R"({"carrier":true,"speed":100,"mtu":1500,"mac-address":"00:11:22:33:44:55"})",
            {"/carrier", "/speed", "/mtu", "/mac-address"}},
        {"net/ip4/status.json",
            R"({"ip_address":"192.0.2.10","subnetmask":"255.255.255.0","gateway":"192.0.2.1",)"
            R"("dns_primary":"192.0.2.1","dns_secondary":"192.0.2.2"})",
            {"/ip_address", "/subnetmask", "/gateway", "/dns_primary", "/dns_secondary"}},
        // "supported" is written only when set.
        {"net/wlan/ap/list.json",
            R"([{"ssid":"home","strength":70,"freq":2412,"security":"wpa2-psk","supported":true}])",
            {"/0/ssid", "/0/strength", "/0/freq", "/0/security"}},
        // The access point is written only when one is in use.
        {"net/wlan/status.json",
            R"({"mode":"client","status":"active","status-reason":"none","mac-address":"00:11:22:33:44:66",)"
            R"("ap":{"ssid":"home","strength":70,"freq":2412,"security":"wpa2-psk","supported":false}})",
            {"/mode", "/status", "/status-reason", "/mac-address", "/ap/ssid", "/ap/strength", "/ap/freq",
                "/ap/security"}},
        {"peripheral/led/status.json", R"({"power":"green","sd-card":"off","can":"green-blinking","lan":"red"})",
            {"/power", "/sd-card", "/can", "/lan"}},
        {"peripheral/sd/format-resp.json", R"({"status":"error"})", {"/status"}},
        {"peripheral/sd/format.json", R"({"format":true})", {"/format"}},
        {"peripheral/sd/status.json",
            R"({"mounted":true,"mountpoint":"/media/sd0","available_storage":1000,"used_storage":10,"error":false})",
            {"/mounted", "/mountpoint", "/available_storage", "/used_storage", "/error"}},
        {"restart.json", R"({"source":"system update service"})", {"/source"}},
        {"system/update/manual.json", R"({"url":"file:///tmp/can_firmware.bin"})", {"/url"}},
        {"system/update/remote-firmware-file.json",
            R"({"oxvalde_remote_firmware":{"remote_firmware_url":"https://example.com/u.raucb","device":164}})",
            {"/oxvalde_remote_firmware", "/oxvalde_remote_firmware/remote_firmware_url",
                "/oxvalde_remote_firmware/device"}},
        // The outcome of the last installation is written only once there was one.
        {"system/update/status.json",
            R"({"operation":"idle","last-install-successful":false,"last-install-time":1700000000})", {"/operation"}},
        // The two version texts are optional when read.
        {"system/update/update-available.json",
            R"({"new_firmware_available":true,"current_firmware_version":"1.0.0","new_firmware_version":"1.1.0"})",
            {"/new_firmware_available"}},
        {"time/config/source.json", R"({"source":"ntp"})", {"/source"}},
        {"time/systime.json", R"({"time_valid":true})", {"/time_valid"}},
    };
    return rows;
}

TEST(SchemaRequiredMembers, TableOfEveryDocumentPinsRequiredAndOptionalMembers)
{
    std::set<std::string> inTable;
    for (const DocumentRow& row : documentTable()) {
        inTable.insert(row.schema);
    }
    const std::vector<std::string> files = schemaFiles();
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), inTable)
        << "every shipped schema has a row, and every row a schema";

    for (const DocumentRow& row : documentTable()) {
        SCOPED_TRACE(std::string(row.schema) + " " + row.valid);
        const auto validator = createJsonValidator(row.schema, SCHEMA_DIR);
        ASSERT_NE(validator, nullptr);
        const json valid = json::parse(row.valid);
        CollectingErrorHandler accepted;
        ASSERT_TRUE(validator->validate(valid, accepted)) << accepted.all();

        std::vector<json::json_pointer> members;
        collectMembers(valid, json::json_pointer(), members);
        std::set<std::string> seen;
        for (const json::json_pointer& member : members) {
            const std::string name = member.to_string();
            seen.insert(name);
            json lacking = valid;
            lacking[member.parent_pointer()].erase(member.back());
            CollectingErrorHandler handler;
            const bool passes = validator->validate(lacking, handler);
            if (row.required.count(name) != 0) {
                EXPECT_FALSE(passes) << "accepted without the required " << name;
            } else {
                EXPECT_TRUE(passes) << "refused without the optional " << name << ":\n" << handler.all();
            }
        }
        for (const std::string& name : row.required) {
            EXPECT_TRUE(seen.count(name) != 0) << "the table's document lacks its own required " << name;
        }
    }
}

} // namespace
