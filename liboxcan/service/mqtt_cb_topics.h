#pragma once

#include "liboxcan/service/galvori_config.h"

// The topics of the CAN service's MQTT binding, written once: the binding (MqttCb derives
// from this) subscribes and publishes with them, CanChannelKind hands them out by kind of
// channel, and the API reference is made from them. A trailing "/" is a prefix the channel
// number follows; "%u" stands for the channel number. The configuration documents' topics
// are the keys of the configuration file too, hence GalvoriConfig's.
struct MqttCbTopics {
    static constexpr const char* TOPICSTR_CAN_STATE = "can/state";
    static constexpr const char* TOPICSTR_CAN_CONFIG_RELOAD = "can/config/reload";
    static constexpr const char* TOPICSTR_CAN_CONFIG_VALIDATE = "can/config/validate";
    static constexpr const char* TOPICSTR_CAN_INTERFACE_COFNIG_GET = "can/config/get/interface";
    static constexpr const char* TOPICSTR_CAN_INTERFACE_COFNIG_SET = "can/config/set/interface";
    static constexpr const char* TOPICSTR_CAN_INPUT_ANALOG_CONFIG_GET = GalvoriConfig::CONF_ID_INPUT_ANALOG_SETTINGS;
    static constexpr const char* TOPICSTR_CAN_INPUT_ANALOG_CONFIG_SET = "can/config/set/input/analog/";
    static constexpr const char* TOPICSTR_CAN_INPUT_ANALOG_CONFIG_DELETE = "can/config/delete/input/analog/";
    static constexpr const char* TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_GET = GalvoriConfig::CONF_ID_INPUT_DIGITAL_SETTINGS;
    static constexpr const char* TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_SET = "can/config/set/input/digital/";
    static constexpr const char* TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_DELETE = "can/config/delete/input/digital/";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_GET = GalvoriConfig::CONF_ID_OUTPUT_ANALOG_SETTINGS;
    static constexpr const char* TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_SET = "can/config/set/output/analog/";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_DELETE = "can/config/delete/output/analog/";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_GET = GalvoriConfig::CONF_ID_OUTPUT_DIGITAL_SETTINGS;
    static constexpr const char* TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_SET = "can/config/set/output/digital/";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_DELETE = "can/config/delete/output/digital/";
    static constexpr const char* TOPICSTR_CAN_INPUT_ANALOG_LIST = "inputs/can/analog/list";
    static constexpr const char* TOPICSTR_CAN_INPUT_DIGITAL_LIST = "inputs/can/digital/list";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_ANALOG_LIST = "outputs/can/analog/list";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_DIGITAL_LIST = "outputs/can/digital/list";
    static constexpr const char* TOPICSTR_CAN_INPUT_ANALOG_VALUE = "inputs/can/analog/%u/value";
    static constexpr const char* TOPICSTR_CAN_INPUT_DIGITAL_VALUE = "inputs/can/digital/%u/value";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_ANALOG_VALUE = "outputs/can/analog/%u/value";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_DIGITAL_VALUE = "outputs/can/digital/%u/value";

    static constexpr const char* TOPICSTR_CAN_INPUT_ANALOG_DESIGNATION = "inputs/can/analog/%u/designation";
    static constexpr const char* TOPICSTR_CAN_INPUT_DIGITAL_DESIGNATION = "inputs/can/digital/%u/designation";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_ANALOG_DESIGNATION = "outputs/can/analog/%u/designation";
    static constexpr const char* TOPICSTR_CAN_OUTPUT_DIGITAL_DESIGNATION = "outputs/can/digital/%u/designation";
};
