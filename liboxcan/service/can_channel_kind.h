/*
 * Gives the MQTT binding one traits type per CAN channel type, so shared template code picks the
 * setting type, direction, topics, log word and channel accessor from the channel it handles. Only
 * the four specializations below exist; the primary template is declared but never defined, so any
 * other channel type fails to compile. Analog and digital kinds of one direction differ in WORD,
 * while an input and an output kind with the same WORD differ in OUTPUT.
 */
#pragma once

#include "liboxcan/service/galvori_config.h"
#include "liboxcan/service/mqtt_cb_topics.h"
#include "liboxcan/stack/pdo_io.h"

#include <map>
#include <string>
#include <utility>

// What differs between the four kinds of CAN channel in the MQTT binding: the channel and
// setting types, how Pdo_IO hands out a channel, the topics and the texts of log lines.
// Channel is InputPdoIo<int>, InputPdoIo<bool>, OutputPdoIo<double> or OutputPdoIo<bool>.
template <class Channel>
struct CanChannelKind;

// Analog inputs carry int values, while analog outputs below carry double.
template <>
struct CanChannelKind<InputPdoIo<int>> {
    using Channel = InputPdoIo<int>;
    using Setting = InputPdoSetting<int>;
    static constexpr bool OUTPUT = false;
    static constexpr const char* WORD = "analog";
    static constexpr const char* CONFIG_GET = MqttCbTopics::TOPICSTR_CAN_INPUT_ANALOG_CONFIG_GET;
    static constexpr const char* CONFIG_SET = MqttCbTopics::TOPICSTR_CAN_INPUT_ANALOG_CONFIG_SET;
    static constexpr const char* CONFIG_DELETE = MqttCbTopics::TOPICSTR_CAN_INPUT_ANALOG_CONFIG_DELETE;
    static constexpr const char* LIST = MqttCbTopics::TOPICSTR_CAN_INPUT_ANALOG_LIST;
    static constexpr const char* DESIGNATION = MqttCbTopics::TOPICSTR_CAN_INPUT_ANALOG_DESIGNATION;
    // Numbers above 0xFF give nullptr without asking Pdo_IO, so the accessor is only called with a
    // value that fits one byte.
    static Channel* channel(Pdo_IO& pdo, unsigned n) { return n <= 0xFF ? pdo.get_analogInput(n) : nullptr; }
};

template <>
struct CanChannelKind<InputPdoIo<bool>> {
    using Channel = InputPdoIo<bool>;
    using Setting = InputPdoSetting<bool>;
    static constexpr bool OUTPUT = false;
    static constexpr const char* WORD = "digital";
    static constexpr const char* CONFIG_GET = MqttCbTopics::TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_GET;
    static constexpr const char* CONFIG_SET = MqttCbTopics::TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_SET;
    static constexpr const char* CONFIG_DELETE = MqttCbTopics::TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_DELETE;
    static constexpr const char* LIST = MqttCbTopics::TOPICSTR_CAN_INPUT_DIGITAL_LIST;
    static constexpr const char* DESIGNATION = MqttCbTopics::TOPICSTR_CAN_INPUT_DIGITAL_DESIGNATION;
    static Channel* channel(Pdo_IO& pdo, unsigned n) { return n <= 0xFF ? pdo.get_digitalInput(n) : nullptr; }
};

template <>
struct CanChannelKind<OutputPdoIo<double>> {
    using Channel = OutputPdoIo<double>;
    using Setting = OutputPdoSetting<double>;
    static constexpr bool OUTPUT = true;
    static constexpr const char* WORD = "analog";
    static constexpr const char* CONFIG_GET = MqttCbTopics::TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_GET;
    static constexpr const char* CONFIG_SET = MqttCbTopics::TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_SET;
    static constexpr const char* CONFIG_DELETE = MqttCbTopics::TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_DELETE;
    static constexpr const char* LIST = MqttCbTopics::TOPICSTR_CAN_OUTPUT_ANALOG_LIST;
    static constexpr const char* DESIGNATION = MqttCbTopics::TOPICSTR_CAN_OUTPUT_ANALOG_DESIGNATION;
    static Channel* channel(Pdo_IO& pdo, unsigned n) { return n <= 0xFF ? pdo.get_analogOutput(n) : nullptr; }
};

template <>
struct CanChannelKind<OutputPdoIo<bool>> {
    using Channel = OutputPdoIo<bool>;
    using Setting = OutputPdoSetting<bool>;
    static constexpr bool OUTPUT = true;
    static constexpr const char* WORD = "digital";
    static constexpr const char* CONFIG_GET = MqttCbTopics::TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_GET;
    static constexpr const char* CONFIG_SET = MqttCbTopics::TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_SET;
    static constexpr const char* CONFIG_DELETE = MqttCbTopics::TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_DELETE;
    static constexpr const char* LIST = MqttCbTopics::TOPICSTR_CAN_OUTPUT_DIGITAL_LIST;
    static constexpr const char* DESIGNATION = MqttCbTopics::TOPICSTR_CAN_OUTPUT_DIGITAL_DESIGNATION;
    // The same one-byte bound as the other kinds.
    static Channel* channel(Pdo_IO& pdo, unsigned n) { return n <= 0xFF ? pdo.get_digitalOutput(n) : nullptr; }
};
