#pragma once

#include "liboxcan/service/galvori_config.h"
#include "liboxcan/stack/pdo_io.h"

#include <map>
#include <string>
#include <utility>

// What differs between the four kinds of CAN channel in the MQTT binding: the channel and
// setting types, how Pdo_IO hands out a channel, the topics and the texts of log lines.
// Channel is InputPdoIo<int>, InputPdoIo<bool>, OutputPdoIo<double> or OutputPdoIo<bool>.
template <class Channel>
struct CanChannelKind;

template <>
struct CanChannelKind<InputPdoIo<int>> {
    using Channel = InputPdoIo<int>;
    using Setting = InputPdoSetting<int>;
    static constexpr bool OUTPUT = false;
    static constexpr const char* WORD = "analog";
    static constexpr const char* CONFIG_GET = GalvoriConfig::CONF_ID_INPUT_ANALOG_SETTINGS;
    static constexpr const char* CONFIG_SET = "can/config/set/input/analog/";
    static constexpr const char* CONFIG_DELETE = "can/config/delete/input/analog/";
    static constexpr const char* LIST = "inputs/can/analog/list";
    static constexpr const char* DESIGNATION_PREFIX = "inputs/can/analog/";
    static Channel* channel(Pdo_IO& pdo, unsigned n) { return n <= 0xFF ? pdo.get_analogInput(n) : nullptr; }
};

template <>
struct CanChannelKind<InputPdoIo<bool>> {
    using Channel = InputPdoIo<bool>;
    using Setting = InputPdoSetting<bool>;
    static constexpr bool OUTPUT = false;
    static constexpr const char* WORD = "digital";
    static constexpr const char* CONFIG_GET = GalvoriConfig::CONF_ID_INPUT_DIGITAL_SETTINGS;
    static constexpr const char* CONFIG_SET = "can/config/set/input/digital/";
    static constexpr const char* CONFIG_DELETE = "can/config/delete/input/digital/";
    static constexpr const char* LIST = "inputs/can/digital/list";
    static constexpr const char* DESIGNATION_PREFIX = "inputs/can/digital/";
    static Channel* channel(Pdo_IO& pdo, unsigned n) { return n <= 0xFF ? pdo.get_digitalInput(n) : nullptr; }
};

template <>
struct CanChannelKind<OutputPdoIo<double>> {
    using Channel = OutputPdoIo<double>;
    using Setting = OutputPdoSetting<double>;
    static constexpr bool OUTPUT = true;
    static constexpr const char* WORD = "analog";
    static constexpr const char* CONFIG_GET = GalvoriConfig::CONF_ID_OUTPUT_ANALOG_SETTINGS;
    static constexpr const char* CONFIG_SET = "can/config/set/output/analog/";
    static constexpr const char* CONFIG_DELETE = "can/config/delete/output/analog/";
    static constexpr const char* LIST = "outputs/can/analog/list";
    static constexpr const char* DESIGNATION_PREFIX = "outputs/can/analog/";
    static Channel* channel(Pdo_IO& pdo, unsigned n) { return n <= 0xFF ? pdo.get_analogOutput(n) : nullptr; }
};

template <>
struct CanChannelKind<OutputPdoIo<bool>> {
    using Channel = OutputPdoIo<bool>;
    using Setting = OutputPdoSetting<bool>;
    static constexpr bool OUTPUT = true;
    static constexpr const char* WORD = "digital";
    static constexpr const char* CONFIG_GET = GalvoriConfig::CONF_ID_OUTPUT_DIGITAL_SETTINGS;
    static constexpr const char* CONFIG_SET = "can/config/set/output/digital/";
    static constexpr const char* CONFIG_DELETE = "can/config/delete/output/digital/";
    static constexpr const char* LIST = "outputs/can/digital/list";
    static constexpr const char* DESIGNATION_PREFIX = "outputs/can/digital/";
    static Channel* channel(Pdo_IO& pdo, unsigned n) { return n <= 0xFF ? pdo.get_digitalOutput(n) : nullptr; }
};
