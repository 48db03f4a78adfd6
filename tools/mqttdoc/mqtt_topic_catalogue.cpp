/*
 * Builds the list of MQTT topics that the reference is rendered from, one entry per topic. Every
 * topic string and most schema paths come from the constants of the daemons' own headers, so a
 * renamed topic or schema reaches the reference without an edit here. The numbered helper gives
 * every numbered topic the single form "<n>", and the name constants fill the sending and
 * receiving sides. The result is a plain vector in the order written. It holds busgated's state
 * and configuration, its channel lists, names and values, and its nodes, time, logs and CoE. Then
 * come cfghubd's per-service protocol and fwswapd's update, restart and SD card topics.
 */
#include "tools/mqttdoc/mqtt_topic_catalogue.h"

#include "liboxcan/service/galvori_config.h"
#include "liboxcan/service/mqtt_cb.h"
#include "liboxio/marshal/marshaller_can.h"
#include "liboxio/marshal/marshaller_coe.h"
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/marshal/marshaller_io_value.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "liboxio/marshal/marshaller_peripheral.h"
#include "liboxio/marshal/marshaller_restart.h"
#include "liboxio/marshal/marshaller_system.h"
#include "liboxio/marshal/marshaller_time.h"
#include "liboxio/mqtt/service_config_topics.h"

#include <string_view>

namespace oxmqttdoc {
namespace {

// Names of the sides that send or receive a topic, written as they appear in the reference. Where
// several sides share one role, an entry joins two names with ", " into one string, as for the
// manual update request and the restart request.
constexpr const char* BUSGATED = "busgated";
constexpr const char* CFGHUBD = "cfghubd";
constexpr const char* FWSWAPD = "fwswapd";
constexpr const char* CLIENTS = "clients";
constexpr const char* SERVICES = "services";
// Stands for the name of a service of the device ("can", "time", "net", ...).
constexpr const char* SERVICE = "<service>";

// Numbered topics are written in the code either as a printf format ("%u") or as a prefix
// the number is appended to; both read "<n>" in the reference.
std::string numbered(std::string_view topic)
{
    // Only the first "%u" is replaced. A topic with neither a "%u" nor a trailing '/' comes back
    // unchanged. For example, "a/%u/b" becomes "a/<n>/b", and "a/b/" becomes "a/b/<n>".
    std::string text(topic);
    if (const auto pos = text.find("%u"); pos != std::string::npos) {
        text.replace(pos, 2, "<n>");
    } else if (!text.empty() && text.back() == '/') {
        text += "<n>";
    }
    return text;
}

} // namespace

// Each brace list below fills one entry in field order. The fields are the topic, the sending
// side, the receiving side, a flag, the schema path of the payload, the description and, on
// requests only, the schema path of the answer. The flag is set on entries such as the daemon's
// state, the settings in force, the lists, names and values, and it is clear on commands, requests
// and the network time.
std::vector<MqttTopicEntry> mqttTopicCatalogue()
{
    using Cfg = GalvoriConfig;
    using oxio::MarshallerCoe;

    // Schema paths and a description that many entries share, named once so that each entry refers
    // to the same text.
    const std::string ioValue = MarshallerIoValue::SCHEMAPATH_IO_VALUE;
    const std::string designation = MarshallerMisc::SCHEMAPATH_DESIGNATION;
    const std::string status = MarshallerMisc::SCHEMAPATH_STATUS;
    // Used as the description of every request that is answered on the caller's response topic.
    // Each entry that uses it also carries the answer's schema as its last field, mostly status.
    // The manual update request writes its own description instead, naming the two answers it can
    // get.
    const std::string viaResponse = "Request with a response topic; the answer goes there.";

    // An empty schema path, as on the delete requests, the node-name reload and the configuration
    // documents, names no payload schema for that topic. Topics that take more than one number or
    // a free part are spelled out by hand instead of going through numbered, as the CoE values
    // ("<node>/<kind>/<n>") and the configuration documents ("<topic>") are. The cfghubd topics
    // are built by handing the SERVICE placeholder to ServiceConfigTopics in place of a real
    // service name.
    std::vector<MqttTopicEntry> entries = {
        // busgated: state and configuration
        {MqttCb::TOPICSTR_CAN_STATE, BUSGATED, CFGHUBD, true, MarshallerFunctiondata::SCHEMAPATH_DAEMON_STATE,
            "State of the CAN daemon; \"inactive\" when it stops or loses the broker (last will)."},
        {MqttCb::TOPICSTR_CAN_CONFIG_RELOAD, CFGHUBD, BUSGATED, false,
            MarshallerFunctiondata::SCHEMAPATH_DAEMON_CONFIG_RELOAD, "Makes the daemon read its configuration again."},
        {MqttCb::TOPICSTR_CAN_CONFIG_VALIDATE, CFGHUBD, BUSGATED, false,
            MarshallerFunctiondata::SCHEMAPATH_DAEMON_CONFIG, viaResponse,
            MarshallerFunctiondata::SCHEMAPATH_DAEMON_CONFIG_VALIDATE_RESP},
        {MqttCb::TOPICSTR_CAN_INTERFACE_COFNIG_GET, BUSGATED, CFGHUBD, true, MarshallerCan::SCHEMAPATH_CAN_INTERFACE,
            "Settings of the CAN interface in force."},
        {MqttCb::TOPICSTR_CAN_INTERFACE_COFNIG_SET, CLIENTS, BUSGATED, false, MarshallerCan::SCHEMAPATH_CAN_INTERFACE,
            viaResponse, status},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_ANALOG_CONFIG_GET), BUSGATED, CFGHUBD, true,
            Cfg::SCHEMAPATH_CAN_INPUTS_ANALOG_FULL, "Settings of analog CAN input <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_ANALOG_CONFIG_SET), CLIENTS, BUSGATED, false,
            Cfg::SCHEMAPATH_CAN_INPUTS_ANALOG, viaResponse, status},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_ANALOG_CONFIG_DELETE), CLIENTS, BUSGATED, false, "", viaResponse, status},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_GET), BUSGATED, CFGHUBD, true,
            Cfg::SCHEMAPATH_CAN_INPUTS_DIGITAL_FULL, "Settings of digital CAN input <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_SET), CLIENTS, BUSGATED, false,
            Cfg::SCHEMAPATH_CAN_INPUTS_DIGITAL, viaResponse, status},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_DELETE), CLIENTS, BUSGATED, false, "", viaResponse, status},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_GET), BUSGATED, CFGHUBD, true,
            Cfg::SCHEMAPATH_CAN_OUTPUTS_ANALOG_FULL, "Settings of analog CAN output <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_SET), CLIENTS, BUSGATED, false,
            Cfg::SCHEMAPATH_CAN_OUTPUTS_ANALOG, viaResponse, status},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_DELETE), CLIENTS, BUSGATED, false, "", viaResponse, status},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_GET), BUSGATED, CFGHUBD, true,
            Cfg::SCHEMAPATH_CAN_OUTPUTS_DIGITAL_FULL, "Settings of digital CAN output <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_SET), CLIENTS, BUSGATED, false,
            Cfg::SCHEMAPATH_CAN_OUTPUTS_DIGITAL, viaResponse, status},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_DELETE), CLIENTS, BUSGATED, false, "", viaResponse, status},

        // busgated: channel lists, names and values
        {MqttCb::TOPICSTR_CAN_INPUT_ANALOG_LIST, BUSGATED, CLIENTS, true, MarshallerMisc::SCHEMAPATH_CONFIG_LIST, "Active analog CAN inputs."},
        {MqttCb::TOPICSTR_CAN_INPUT_DIGITAL_LIST, BUSGATED, CLIENTS, true, MarshallerMisc::SCHEMAPATH_CONFIG_LIST, "Active digital CAN inputs."},
        {MqttCb::TOPICSTR_CAN_OUTPUT_ANALOG_LIST, BUSGATED, CLIENTS, true, MarshallerMisc::SCHEMAPATH_CONFIG_LIST, "Active analog CAN outputs."},
        {MqttCb::TOPICSTR_CAN_OUTPUT_DIGITAL_LIST, BUSGATED, CLIENTS, true, MarshallerMisc::SCHEMAPATH_CONFIG_LIST, "Active digital CAN outputs."},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_ANALOG_DESIGNATION), BUSGATED, CLIENTS, true,
            designation, "Name of analog CAN input <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_DIGITAL_DESIGNATION), BUSGATED, CLIENTS, true,
            designation, "Name of digital CAN input <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_ANALOG_DESIGNATION), BUSGATED, CLIENTS, true,
            designation, "Name of analog CAN output <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_DIGITAL_DESIGNATION), BUSGATED, CLIENTS, true,
            designation, "Name of digital CAN output <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_ANALOG_VALUE), BUSGATED, CLIENTS, true, ioValue,
            "Value of analog CAN input <n>; empty when the channel goes away."},
        {numbered(MqttCb::TOPICSTR_CAN_INPUT_DIGITAL_VALUE), BUSGATED, CLIENTS, true, ioValue,
            "Value of digital CAN input <n>; empty when the channel goes away."},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_ANALOG_VALUE), BUSGATED, CLIENTS, true, ioValue,
            "Value sent on analog CAN output <n>."},
        {numbered(MqttCb::TOPICSTR_CAN_OUTPUT_DIGITAL_VALUE), BUSGATED, CLIENTS, true, ioValue,
            "Value sent on digital CAN output <n>."},

        // busgated: nodes, time, logs, CoE
        {MarshallerCan::TOPICSTR_TIME, BUSGATED, CLIENTS, false, MarshallerCan::SCHEMAPATH_CAN_TIME,
            "Network time received on the bus."},
        {MarshallerCan::TOPICSTR_NODE_ACTIVITY, BUSGATED, CLIENTS, true, MarshallerCan::SCHEMAPATH_CAN_NODE_ACTIVITY,
            "Nodes present on the bus."},
        {MarshallerCan::TOPICSTR_NODE_LOAD_DESIGNATION, CLIENTS, BUSGATED, false, "",
            "Makes the daemon read the node names again."},
        {MarshallerTime::TOPICSTR_TIME_SYSTIME_VALID, CLIENTS, BUSGATED, true, MarshallerTime::SCHEMAPATH_SYSTIME_VALID,
            "Whether the system time can be trusted; the bus time follows it."},
        {MarshallerCan::TOPICSTR_LOG_READ, CLIENTS, BUSGATED, false, MarshallerCan::SCHEMAPATH_CAN_LOG_READ,
            viaResponse, MarshallerCan::SCHEMAPATH_CAN_LOG_DATA},
        {numbered(MarshallerCan::TOPICSTR_LOG_HEADER), BUSGATED, CLIENTS, true,
            MarshallerCan::SCHEMAPATH_CAN_LOG_HEADER, "Log header of node <n>."},
        {MarshallerCoe::TOPICSTR_COE_INPUT_REV, CLIENTS, BUSGATED, false, MarshallerCoe::SCHEMAPATH_COE_INPUTS_RECV,
            "Values received over CAN over Ethernet."},
        {std::string(MarshallerCoe::TOPICSTR_COE_INPUT_BASE) + "<node>/<kind>/<n>", CLIENTS, BUSGATED, true,
            MarshallerCoe::SCHEMAPATH_COE_IO_VALUE,
            "One value received over CAN over Ethernet (<kind> is analog or digital); read once at start."},

        // cfghubd and every service whose configuration a .dat file carries (busgated is "can")
        {oxio::ServiceConfigTopics::state(SERVICE), SERVICES, CFGHUBD, true,
            MarshallerFunctiondata::SCHEMAPATH_DAEMON_STATE,
            "State of a service; the live configuration collects its documents while it is \"running\"."},
        {oxio::ServiceConfigTopics::configGet(SERVICE) + "<topic>", SERVICES, CFGHUBD, true, "",
            "A service's configuration documents, one per topic, in the service's own format; the live "
            "configuration writes them into its file."},
        {oxio::ServiceConfigTopics::reload(SERVICE), CFGHUBD, SERVICES, false,
            MarshallerFunctiondata::SCHEMAPATH_DAEMON_CONFIG_RELOAD,
            "Sent to every service after a .dat file was applied."},
        {oxio::ServiceConfigTopics::validate(SERVICE), CFGHUBD, SERVICES, false,
            MarshallerFunctiondata::SCHEMAPATH_DAEMON_CONFIG, viaResponse,
            MarshallerFunctiondata::SCHEMAPATH_DAEMON_CONFIG_VALIDATE_RESP},
        {MarshallerFunctiondata::TOPICSTR_FUNCTIONDATA_DAT_LOAD_FILE, CLIENTS, CFGHUBD, false,
            MarshallerFunctiondata::SCHEMAPATH_DAT_LOAD_FILE, viaResponse,
            MarshallerFunctiondata::SCHEMAPATH_DAT_LOAD_STATUS},
        {MarshallerFunctiondata::TOPICSTR_FUNCTIONDATA_DAT_SAVE_FILE, CLIENTS, CFGHUBD, false,
            MarshallerFunctiondata::SCHEMAPATH_DAT_SAVE_FILE, viaResponse, status},

        // fwswapd
        {MarshallerSystem::TOPICSTR_UPDATE_AUTO_REQ, CLIENTS, FWSWAPD, false, MarshallerSystem::SCHEMAPATH_UPDATE_AUTO_REQ,
            "Installs the bundle of the automatic-update address (update server)."},
        {MarshallerSystem::TOPICSTR_UPDATE_MANUAL_REQ, std::string(CLIENTS) + ", " + BUSGATED, FWSWAPD, false,
            MarshallerSystem::SCHEMAPATH_UPDATE_MANUAL_REQ,
            "Request with a response topic; the answer there is {\"status\":\"ok\"} or {\"status\":\"failed\"}."},
        {MarshallerSystem::TOPICSTR_UPDATE_STATUS, FWSWAPD, CLIENTS, true, MarshallerSystem::SCHEMAPATH_UPDATE_STATUS,
            "What the update daemon is doing and how the last installation ended."},
        {MarshallerSystem::TOPICSTR_UPDATE_AVAILABLE, FWSWAPD, CLIENTS, true,
            MarshallerSystem::SCHEMAPATH_UPDATE_AVAILABLE, "Whether the update server offers a newer bundle than the one running."},
        {MarshallerSystem::TOPICSTR_UPDATE_AVAILABLE_SCAN, CLIENTS, FWSWAPD, false,
            MarshallerSystem::SCHEMAPATH_UPDATE_AVAILABLE_SCAN, "Looks for update bundles again."},
        {MarshallerRestart::TOPICSTR_RESTART_REQUEST, std::string(FWSWAPD) + ", " + CLIENTS, FWSWAPD, false,
            MarshallerRestart::SCHEMAPATH_RESTART_REQUEST, "Reboots the device (sent after an installation)."},
        {MarshallerPeripheral::TOPICSTR_PERIPHERAL_SD_INFO, CLIENTS, std::string(CFGHUBD) + ", " + FWSWAPD, true,
            MarshallerPeripheral::SCHEMAPATH_SD_STATUS, "State of the SD card."},
    };
    // Returned by value in the order written. Reordering, adding or rewording an entry changes the
    // text that renderMqttApiReference makes from this list, and that text is meant to be compared
    // byte for byte with a checked-in copy.
    return entries;
}

} // namespace oxmqttdoc
