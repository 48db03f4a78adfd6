/*
 * Bridges the CAN core and MQTT. setup creates the client, the function-data interface and the
 * retained document set, applies the configuration file to the PDO channels, starts the features
 * and node info, and subscribes to channel, interface and time topics. Set and delete requests
 * change channel settings through setInputSettings and setOutputSettings, which republish the
 * channel's retained config and designation, and the channel list when activity or designation
 * changes. Each configured output channel is fed from its own source subscription, held in
 * analogOutputSources or digitalOutputSources, while values reported by the core are published
 * retained per channel. The destructor releases subscriptions while still connected and closes the
 * client last.
 */
#include "liboxcan/service/mqtt_cb.h"

#include "liboxcan/service/galvori_config.h"
#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/pdo_io.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_can.h"
#include "liboxio/marshal/marshaller_io_value.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "liboxio/marshal/marshaller_time.h"
#include "liboxio/mqtt/config_paths.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/timer_fd.h"

#include <cstdio>
#include <fstream>
#include <sstream>

using oxio::Log;

namespace {

using OnClose = oxio::RetainedDocuments::OnClose;

// Outcomes passed to answer; any value other than STATUS_OK is reported as invalid data.
constexpr int STATUS_OK = 0;
constexpr int STATUS_INVALID = 1;

// Formats one unsigned into a printf-style topic pattern in a 64-byte stack buffer; snprintf
// truncates longer results rather than writing past the buffer.
std::string numbered(const char* format, unsigned n)
{
    char topic[64];
    std::snprintf(topic, sizeof(topic), format, n);
    return topic;
}

template <class Channel>
std::string designationTopic(unsigned n)
{
    return numbered(CanChannelKind<Channel>::DESIGNATION, n);
}

// Returns the channel viewed as its Setting type through an implicit conversion, so the channel is
// compared and read only through its settings.
template <class Channel>
const typename CanChannelKind<Channel>::Setting& settingOf(const Channel& channel)
{
    return channel;
}

template <class Channel>
bool channelActive(const Channel& channel)
{
    return channel.isActive();
}

// A length equal to MAX_PAYLOAD is still accepted; only larger payloads are logged and rejected.
bool payloadTooLarge(const char* topic, unsigned len)
{
    if (len <= MqttCb::MAX_PAYLOAD) {
        return false;
    }
    Log::printOxSystemLog(3, "error payload too large from: %s (%u bytes)\n", topic, len);
    return true;
}

} // namespace

MqttCb::MqttCb() = default;

// Teardown runs only when setup has set the core and the client holds a socket; the retained set
// is closed first and the client last, after every owner that publishes through it is gone.
MqttCb::~MqttCb()
{
    // Without a connection (the broker was never reached) there is nothing to clear.
    if (canInterface != nullptr && mqttClient && retainedDocs && mqttClient->socket() >= 0) {
        retainedDocs->close();
        // A clean disconnection does not fire the last will, so the state is said here.
        if (configInterface) {
            configInterface->publishDaemonState(DaemonStateEnum::INACTIVE);
        }
        // The subscriptions end while the client is still connected, so their unsubscribe
        // requests go out with the rest.
        connectionCb.reset();
        features.clear();
        nodeInfo.stop();
        configInterface.reset();
        analogOutputSources.clear();
        digitalOutputSources.clear();
        subInterfaceConfigSet.reset();
        subChannelConfig.clear();
        subSystemTimeValid.reset();
        // The loop has ended: the client's close writes out what it holds.
        mqttClient->close();
    }
}

// A passed client is adopted and replaces any earlier one; otherwise one default client is created
// on the first call, and later calls with nullptr return that same instance.
Mqtt* MqttCb::mqtt(Mqtt* client)
{
    if (client != nullptr) {
        mqttClient.reset(client);
    }
    if (!mqttClient) {
        mqttClient = std::make_shared<Mqtt>(CLIENT_ID, false);
    }
    return mqttClient.get();
}

// Looks the PDO I/O service up in the core and downcasts it; the result is nullptr before setup
// sets the core, or when the service is not a Pdo_IO.
Pdo_IO* MqttCb::pdo() const
{
    if (canInterface == nullptr) {
        return nullptr;
    }
    return dynamic_cast<Pdo_IO*>(canInterface->service(CanInterface::Service::PdoIo).get());
}

// Publishes retained straight through the client, bypassing retainedDocs, so the set does not
// track this topic.
int MqttCb::publishRetained(const std::string& topic, const std::string& payload)
{
    return mqttClient->publish(nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, true);
}

// A zero-length retained publish, which an MQTT broker treats as removing the retained message.
int MqttCb::publishEmptyRetained(const std::string& topic)
{
    return mqttClient->publish(nullptr, topic.c_str(), 0, nullptr, 0, true);
}

// --- start ---

bool MqttCb::setup(CanInterface& core)
{
    // The client is created before the function-data interface and the retained set, because both
    // are built on it.
    canInterface = &core;
    mqtt();
    configInterface = std::make_unique<oxio::FunctiondataInterface>(SERVICE_NAME, mqttClient);
    retainedDocs = std::make_unique<oxio::RetainedDocuments>(*mqttClient, "can re-publishing retained topics\n");
    // Registers the client with the default epoll handle and the low-precision timer; a failure
    // here ends setup before anything is published.
    if (!mqttClient->setup(Epoll::getDefaultHandle(), TimerFd::getDefLowPrecTimer())) {
        return false;
    }
    if (!configInterface->setup([this] { configurationReload(); },
            [this](const std::string& text) { return configurationValidate(text); })) {
        Log::printOxSystemLog(3, "error failed to setup functiondata interface\n");
        return false;
    }
    // CONFIGURING is announced before any channel is configured; RUNNING follows only once every
    // subscription exists.
    configInterface->publishDaemonState(DaemonStateEnum::CONFIGURING);
    // Clears the retained per-channel configs but keeps the lists, since applyConfigurationFile
    // republishes all four lists right after.
    clearRetained(false);
    applyConfigurationFile();
    // The feature list is chosen by the core's device code; a failure here or in node info setup
    // aborts before any subscription is made.
    if (!Feature::setupDefaultFeatureList(*this, features, core.getCanSettings().deviceCode) ||
        !nodeInfo.setup(*this)) {
        Log::printOxSystemLog(3, "error setting up mqtt handlers\n");
        return false;
    }

    subSystemTimeValid = mqttClient->subscribeCb(MarshallerTime::TOPICSTR_TIME_SYSTIME_VALID,
        [this](const char* topic, const char* payload, unsigned len) { subCbSystemTimeValid(topic, payload, len); },
        0);
    subInterfaceConfigSet = mqttClient->subscribeCb<MqttSubRespCb>(TOPICSTR_CAN_INTERFACE_COFNIG_SET,
        [this](const char* topic, const char* payload, unsigned len, const char* responseTopic) {
            subCbInterfaceConfigSet(topic, payload, len, responseTopic);
        },
        0);
    // Each of the four channel kinds subscribes to its own set and delete topics.
    subscribeChannelConfig<InputPdoIo<int>>();
    subscribeChannelConfig<InputPdoIo<bool>>();
    subscribeChannelConfig<OutputPdoIo<double>>();
    subscribeChannelConfig<OutputPdoIo<bool>>();
    // The connection callback is added last, once every channel is configured, so it can republish
    // channel values.
    connectionCb = mqttClient->addMqttConnectionCb([this](bool connected) { onConnection(connected); });

    configInterface->publishDaemonState(DaemonStateEnum::RUNNING);
    return true;
}

// Values are republished only on a change from disconnected to connected; the first report just
// records the state, because lastConnected starts empty. E.g. reports true, false, true republish
// once, on the third report.
void MqttCb::onConnection(bool connected)
{
    // The documents are the set's to send again; the values are the channels' own.
    const bool reconnected = connected && lastConnected.has_value() && !*lastConnected;
    lastConnected = connected;
    if (reconnected) {
        republishValues<InputPdoIo<int>>();
        republishValues<InputPdoIo<bool>>();
        republishValues<OutputPdoIo<double>>();
        republishValues<OutputPdoIo<bool>>();
    }
}

// Walks channels 1 to CHANNEL_COUNT, skipping missing ones. An output publishes its last sent
// value only if that value is valid and was sent; an input publishes only if it is marked
// published; otherwise null clears the retained topic.
template <class Channel>
void MqttCb::republishValues()
{
    Pdo_IO* pdoIo = pdo();
    if (pdoIo == nullptr) {
        return;
    }
    for (unsigned n = 1; n <= CHANNEL_COUNT; ++n) {
        const Channel* channel = CanChannelKind<Channel>::channel(*pdoIo, n);
        if (channel == nullptr) {
            continue;
        }
        if constexpr (CanChannelKind<Channel>::OUTPUT) {
            const bool hasValue = channel->hasValidValue() && channel->sent;
            publishOutputValue(channel->getOutputId(), hasValue ? &channel->lastSent : nullptr);
        } else {
            publishInputValue(channel->getCanIoId(), channel->isPublished() ? &channel->value : nullptr);
        }
    }
}

// --- reports of the core ---

void MqttCb::publishInputValue(const CanInputId& id, const IoValue* value)
{
    // The topic text is built in a stack buffer of TOPIC_SIZE, and id.numb selects the channel's
    // topic.
    std::array<char, CanValueTopics<CHANNEL_COUNT>::TOPIC_SIZE> scratch;
    const auto& topics = id.digital ? inputDigitalTopics : inputAnalogTopics;
    publishIoValue(topics.topic(id.numb, scratch), value);
}

void MqttCb::publishOutputValue(const CanOutputId& id, const IoValue* value)
{
    std::array<char, CanValueTopics<CHANNEL_COUNT>::TOPIC_SIZE> scratch;
    const auto& topics = id.digital ? outputDigitalTopics : outputAnalogTopics;
    publishIoValue(topics.topic(id.numb, scratch), value);
}

void MqttCb::publishIoValue(const char* topic, const IoValue* value)
{
    if (!mqttClient) {
        return;
    }
    // Every received change comes this way: the payload is written on the stack, and a
    // value without a JSON form clears the topic, as withdrawing it does.
    char payload[MarshallerIoValue::COMPACT_SIZE];
    size_t length = 0;
    // A null value and a failed serialization both end in a zero-length retained publish.
    if (value == nullptr || !MarshallerIoValue::serailize(*value, payload, sizeof(payload), length)) {
        length = 0;
    }
    mqttClient->publish(nullptr, topic, static_cast<int>(length), length > 0 ? payload : nullptr, 0, true);
}

void MqttCb::publishCanNodeInfoChange(const CanNodeInfoEvent* events, unsigned int count)
{
    nodeInfo.handleCanNodeEvent(events, count);
}

// Publishes the time non-retained and only after setup has set the core; a serialization failure
// is dropped without a log.
void MqttCb::publishCanTime(const CanTimestamp& time)
{
    if (canInterface == nullptr || !mqttClient) {
        return;
    }
    std::string document;
    if (!MarshallerCan::serializeTime(time, document)) {
        return;
    }
    const int rc = mqttClient->publish(nullptr, MarshallerCan::TOPICSTR_TIME, static_cast<int>(document.size()),
        document.data(), 0, false);
    if (rc != 0) {
        Log::printOxSystemLog(3, "error publishing can time (%i)\n", rc);
    }
}

// --- configuration file ---

std::string MqttCb::pathConfigurationFile()
{
    // The default service config directory, then SERVICE_NAME, then ".json".
    return oxio::config::DEFAULT_SERVICE_CONFIG_PATH + SERVICE_NAME + ".json";
}

// An unopenable file yields an empty string, and the parse in applyConfigurationFile then decides
// whether defaults apply.
std::string MqttCb::readConfigurationFile()
{
    std::ifstream file(pathConfigurationFile(), std::ios::binary);
    if (!file) {
        return {};
    }
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// On a parse failure the partly filled config is replaced by a fresh default one for the same
// device code, so no half-parsed values reach the channels. Interface settings are always
// republished here, and all four lists are published at the end, because the per-channel applies
// pass publishList false.
void MqttCb::applyConfigurationFile()
{
    const oxio::DeviceCode code = canInterface->getCanSettings().deviceCode;
    GalvoriConfig config(code);
    if (!config.parse(readConfigurationFile())) {
        config = GalvoriConfig(code);
        Log::printOxSystemLog(3, "failed to valid configuration file, using default settings\n");
    }
    applyInputs<InputPdoIo<int>>(config.inputsAnalog);
    applyInputs<InputPdoIo<bool>>(config.inputsDigital);
    applyOutputs<OutputPdoIo<double>>(config.outputsAnalog);
    applyOutputs<OutputPdoIo<bool>>(config.outputsDigital);
    setInterfaceSettings(config.interfaceSettings, true);
    publishCanInputList<InputPdoIo<int>>();
    publishCanInputList<InputPdoIo<bool>>();
    publishCanOutputList<OutputPdoIo<double>>();
    publishCanOutputList<OutputPdoIo<bool>>();
}

template <class Channel>
void MqttCb::applyInputs(const std::map<unsigned, Settings_t<Channel>>& configured)
{
    Pdo_IO* pdoIo = pdo();
    if (pdoIo == nullptr) {
        return;
    }
    // Counts from 1 until channel() returns null, so the channel count comes from the PDO service,
    // not CHANNEL_COUNT. Configured channels get their settings, active unconfigured ones are
    // reset, and inactive unconfigured ones are left alone.
    for (unsigned n = 1; const Channel* channel = CanChannelKind<Channel>::channel(*pdoIo, n); ++n) {
        if (auto it = configured.find(n); it != configured.end()) {
            setInputSettings<Channel>(n, &it->second, false);
        } else if (channelActive(*channel)) {
            setInputSettings<Channel>(n, nullptr, false);
        }
    }
}

template <class Channel>
void MqttCb::applyOutputs(const std::map<unsigned, std::pair<Settings_t<Channel>, std::string>>& configured)
{
    Pdo_IO* pdoIo = pdo();
    if (pdoIo == nullptr) {
        return;
    }
    // Same walk as for inputs, but each configured output also receives the source topic stored
    // beside its settings.
    for (unsigned n = 1; const Channel* channel = CanChannelKind<Channel>::channel(*pdoIo, n); ++n) {
        if (auto it = configured.find(n); it != configured.end()) {
            setOutputSettings<Channel>(n, &it->second.first, &it->second.second, false);
        } else if (channelActive(*channel)) {
            setOutputSettings<Channel>(n, nullptr, nullptr, false);
        }
    }
}

void MqttCb::configurationReload()
{
    Log::printOxSystemLog(5, "reloading configuration\n");
    applyConfigurationFile();
}

bool MqttCb::configurationValidate(const std::string& text)
{
    return GalvoriConfig::validate(text);
}

// --- interface settings ---

bool MqttCb::publishCanInterfaceConfig()
{
    std::string document;
    // rc stays -1 when serialization fails, so both failures share the same log line and return
    // false.
    int rc = -1;
    if (GalvoriConfig::serializeInterfaceSettings(canInterface->getCanSettings(), document)) {
        rc = retainedDocs->publish(TOPICSTR_CAN_INTERFACE_COFNIG_GET, document);
    }
    if (rc != 0) {
        Log::printOxSystemLog(3, "error publishing can interface config (%i)\n", rc);
        return false;
    }
    return true;
}

// Only bus rate, node number and designation count as a change; any other field never triggers
// setCanSettings by itself.
void MqttCb::setInterfaceSettings(CanSettings& settings, bool forcePublish)
{
    const CanSettings current = canInterface->getCanSettings();
    const bool changed = settings.busRate != current.busRate || settings.nodeNumber != current.nodeNumber ||
        settings.designation != current.designation;
    if (changed) {
        canInterface->setCanSettings(settings);
    }
    if (changed || forcePublish) {
        publishCanInterfaceConfig();
    }
}

// --- channel settings ---

template <class Channel>
bool MqttCb::setInputSettings(unsigned n, const Settings_t<Channel>* settings, bool publishList)
{
    // Fails only when the channel number does not exist; every other path returns true.
    Pdo_IO* pdoIo = pdo();
    Channel* channel = pdoIo != nullptr ? CanChannelKind<Channel>::channel(*pdoIo, n) : nullptr;
    if (channel == nullptr) {
        Log::printOxSystemLog(3, "invalid %s input numb: %u\n", CanChannelKind<Channel>::WORD, n);
        return false;
    }
    // A delete resets the channel and empties its retained config and designation; the list is
    // republished only if the channel was active, since inactive channels are not listed.
    if (settings == nullptr) {
        const bool wasActive = channelActive(*channel);
        channel->reset();
        publishCanInputConfig<Channel>(n, true);
        if (publishList && wasActive) {
            publishCanInputList<Channel>();
        }
        return true;
    }
    const bool wasActive = channelActive(*channel);
    const std::string oldDesignation = settingOf(*channel).designation;
    // Settings equal to the current ones publish nothing, so repeating an identical request stays
    // quiet.
    if (!(settingOf(*channel) == *settings)) {
        channel->setSettings(*settings);
        publishCanInputConfig<Channel>(n, false);
    }
    // The list holds active channels and their designations, so it is republished only when one of
    // those two changed.
    if (publishList &&
        (wasActive != channelActive(*channel) || oldDesignation != settingOf(*channel).designation)) {
        publishCanInputList<Channel>();
    }
    return true;
}

template <class Channel>
bool MqttCb::setOutputSettings(unsigned n, const Settings_t<Channel>* settings, const std::string* source,
    bool publishList)
{
    Pdo_IO* pdoIo = pdo();
    Channel* channel = pdoIo != nullptr ? CanChannelKind<Channel>::channel(*pdoIo, n) : nullptr;
    if (channel == nullptr) {
        Log::printOxSystemLog(3, "invalid output numb %u\n", n);
        return false;
    }
    auto& subscriptions = sources<Channel>();
    if (settings == nullptr) {
        const bool wasActive = channelActive(*channel);
        // The source subscription is erased before the reset, so no more source data arrives for
        // this output.
        subscriptions.erase(n);
        channel->reset();
        publishCanOutputConfig<Channel>(n, true);
        if (publishList && wasActive) {
            publishCanOutputList<Channel>();
        }
        return true;
    }
    // A null source counts as an empty topic.
    const std::string topic = source != nullptr ? *source : std::string();
    auto existing = subscriptions.find(n);
    // A missing subscription counts as changed, so the first configure always subscribes even when
    // the settings already match.
    const bool sourceChanged = existing == subscriptions.end() || existing->second->topic() != topic;
    const bool settingsChanged = !(settingOf(*channel) == *settings) || sourceChanged;
    // True when the channel is inactive now or its designation differs from the requested one,
    // e.g. activating channel 3 under an unchanged name still republishes the list.
    const bool listChanged = !(channelActive(*channel) && settingOf(*channel).designation == settings->designation);
    if (sourceChanged) {
        // Runtime info is reset first, then assigning into the map destroys the previous
        // subscription and replaces it with the new one.
        channel->resetRuntimeInfo();
        subscriptions[n] = mqttClient->subscribeCb(
            topic,
            [this, n](const char* t, const char* payload, unsigned len) {
                subCbOutputData<Channel>(t, payload, len, n);
            },
            0);
    }
    // A source change alone also republishes the config, because the output config document
    // includes the source topic.
    if (settingsChanged) {
        channel->setSettings(*settings);
        publishCanOutputConfig<Channel>(n, false);
    }
    if (publishList && listChanged) {
        publishCanOutputList<Channel>();
    }
    return true;
}

// Only OutputPdoIo<double> maps to the analog set; every other type maps to the digital one.
template <class Channel>
std::map<unsigned, std::unique_ptr<MqttSubCb>>& MqttCb::sources()
{
    if constexpr (std::is_same_v<Channel, OutputPdoIo<double>>) {
        return analogOutputSources;
    } else {
        return digitalOutputSources;
    }
}

template <class Channel>
void MqttCb::subCbOutputData(const char* topic, const char* payload, unsigned len, unsigned n)
{
    Pdo_IO* pdoIo = pdo();
    // Channel numbers above 255 are ignored because the PDO setters take an unsigned char;
    // oversized payloads are logged and dropped.
    if (pdoIo == nullptr || n > 0xFF || payloadTooLarge(topic, len)) {
        return;
    }
    const auto channelNumber = static_cast<unsigned char>(n);
    auto forward = [pdoIo, channelNumber](const IoValue* value) {
        if constexpr (std::is_same_v<Channel, OutputPdoIo<double>>) {
            pdoIo->setAnalogOutputData(channelNumber, value);
        } else {
            pdoIo->setDigitalOutputData(channelNumber, value);
        }
    };
    // An empty payload, as when the source's retained message is removed, forwards null instead of
    // being parsed.
    if (len == 0) {
        forward(nullptr);
        return;
    }
    IoValue value;
    // A payload that does not parse is dropped and leaves the output untouched.
    if (MarshallerIoValue::parse(payload, len, value)) {
        forward(&value);
    }
}

template <class Channel>
bool MqttCb::publishCanInputConfig(unsigned n, bool clear)
{
    return publishChannelConfig<Channel>(n, clear);
}

template <class Channel>
bool MqttCb::publishCanOutputConfig(unsigned n, bool clear)
{
    return publishChannelConfig<Channel>(n, clear);
}

template <class Channel>
bool MqttCb::publishChannelConfig(unsigned n, bool clear)
{
    using Kind = CanChannelKind<Channel>;
    // Settings are serialized (for outputs, together with the current source topic), and so is the
    // designation; if either fails nothing is published. With clear, empty documents go to both
    // topics instead. The config is registered with OnClose::Clear, while the designation uses the
    // set's default.
    Pdo_IO* pdoIo = pdo();
    const Channel* channel = pdoIo != nullptr ? Kind::channel(*pdoIo, n) : nullptr;
    if (channel == nullptr) {
        return false;
    }
    std::string config;
    bool serialized = false;
    if constexpr (Kind::OUTPUT) {
        auto& subscriptions = sources<Channel>();
        auto subscription = subscriptions.find(n);
        const std::string source =
            subscription != subscriptions.end() ? subscription->second->topic() : std::string();
        serialized = GalvoriConfig::serializeCanOutputSettings(settingOf(*channel), source, config);
    } else {
        serialized = GalvoriConfig::serializeCanInputSettings(settingOf(*channel), config);
    }
    std::string designation;
    if (!serialized || !MarshallerMisc::serializeDesignation(settingOf(*channel).designation, designation)) {
        return false;
    }
    const char* direction = Kind::OUTPUT ? "output" : "input";
    int rc = retainedDocs->publish(Kind::CONFIG_GET + std::to_string(n), clear ? std::string() : config,
        OnClose::Clear);
    if (rc != 0) {
        Log::printOxSystemLog(3, "error publishing can %s %s config (%i)\n", direction, Kind::WORD, rc);
        return false;
    }
    rc = retainedDocs->publish(designationTopic<Channel>(n), clear ? std::string() : designation);
    if (rc != 0) {
        Log::printOxSystemLog(3, "error publishing can %s %s designation (%i)\n", direction, Kind::WORD, rc);
        return false;
    }
    return true;
}

namespace {

// Builds a JSON array of numb and designation pairs for the active channels 1 to CHANNEL_COUNT,
// indented by 4. E.g. only channel 2 active gives one element with numb 2. An empty array is still
// published.
template <class Channel>
bool publishList(Pdo_IO* pdoIo, oxio::RetainedDocuments& documents)
{
    if (pdoIo == nullptr) {
        return false;
    }
    nlohmann::json list = nlohmann::json::array();
    for (unsigned n = 1; n <= MqttCb::CHANNEL_COUNT; ++n) {
        const Channel* channel = CanChannelKind<Channel>::channel(*pdoIo, n);
        if (channel != nullptr && channelActive(*channel)) {
            list.push_back({{"numb", n}, {"designation", settingOf(*channel).designation}});
        }
    }
    std::string document;
    int rc = -1;
    if (oxio::internal::dumpIndented(list, 4, document)) {
        rc = documents.publish(CanChannelKind<Channel>::LIST, document, oxio::RetainedDocuments::OnClose::Clear);
    }
    if (rc != 0) {
        Log::printOxSystemLog(3, "error publishing %s (%i)\n", CanChannelKind<Channel>::LIST, rc);
        return false;
    }
    return true;
}

} // namespace

template <class Channel>
bool MqttCb::publishCanInputList()
{
    return publishList<Channel>(pdo(), *retainedDocs);
}

template <class Channel>
bool MqttCb::publishCanOutputList()
{
    return publishList<Channel>(pdo(), *retainedDocs);
}

// Clears the retained config of every number from 1 to CHANNEL_COUNT for all four kinds, whether
// or not they were configured; with lists the four list topics go too. Each failure is logged and
// the loop goes on.
void MqttCb::clearRetained(bool lists)
{
    struct Kind {
        const char* prefix;
        const char* entryError;
        const char* list;
        const char* listError;
    };
    static constexpr Kind kinds[] = {
        {TOPICSTR_CAN_INPUT_ANALOG_CONFIG_GET, "error pub clear retained input analog %u (%i)\n",
            TOPICSTR_CAN_INPUT_ANALOG_LIST, "error pub clear retained input analog list (%i)\n"},
        {TOPICSTR_CAN_INPUT_DIGITAL_CONFIG_GET, "error pub clear retained input digital %u (%i)\n",
            TOPICSTR_CAN_INPUT_DIGITAL_LIST, "error pub clear retained input digital list (%i)\n"},
        {TOPICSTR_CAN_OUTPUT_ANALOG_CONFIG_GET, "error pub clear retained output analog %u (%i)\n",
            TOPICSTR_CAN_OUTPUT_ANALOG_LIST, "error pub clear retained output analog list (%i)\n"},
        {TOPICSTR_CAN_OUTPUT_DIGITAL_CONFIG_GET, "error pub clear retained output digital %u (%i)\n",
            TOPICSTR_CAN_OUTPUT_DIGITAL_LIST, "error pub clear retained output digital list (%i)\n"},
    };
    for (const Kind& kind : kinds) {
        for (unsigned n = 1; n <= CHANNEL_COUNT; ++n) {
            const int rc = retainedDocs->clear(kind.prefix + std::to_string(n), OnClose::Clear);
            if (rc != 0) {
                Log::printOxSystemLog(3, kind.entryError, n, rc);
            }
        }
    }
    if (!lists) {
        return;
    }
    for (const Kind& kind : kinds) {
        const int rc = retainedDocs->clear(kind.list, OnClose::Clear);
        if (rc != 0) {
            Log::printOxSystemLog(3, kind.listError, rc);
        }
    }
}

// --- requests ---

void MqttCb::answer(const char* responseTopic, int status)
{
    // No reply without a non-empty response topic; the status becomes OK or INVALID_DATA and is
    // sent non-retained.
    if (responseTopic == nullptr || *responseTopic == '\0') {
        return;
    }
    std::string document;
    if (MarshallerMisc::serializeStatus(status == STATUS_OK ? MiscStatus::OK : MiscStatus::INVALID_DATA, document)) {
        mqttClient->publish(nullptr, responseTopic, static_cast<int>(document.size()), document.data(), 0, false);
    }
}

template <class Channel>
void MqttCb::subscribeChannelConfig()
{
    using Kind = CanChannelKind<Channel>;
    // Subscribes to the prefix plus the single-level "+" wildcard, so one subscription covers
    // every channel number; subChannelConfig keeps each one alive.
    auto subscribe = [this](const char* prefix, MqttSubRespCb::CbFunc_t callback) {
        subChannelConfig.push_back(
            mqttClient->subscribeCb<MqttSubRespCb>(std::string(prefix) + "+", std::move(callback), 0));
    };
    subscribe(Kind::CONFIG_SET, [this](const char* topic, const char* payload, unsigned len, const char* responseTopic) {
        handleSet<Channel>(topic, payload, len, responseTopic);
    });
    subscribe(Kind::CONFIG_DELETE, [this](const char* topic, const char*, unsigned, const char* responseTopic) {
        handleDelete<Channel>(topic, responseTopic);
    });
}

template <class Channel>
void MqttCb::handleSet(const char* topic, const char* payload, unsigned len, const char* responseTopic)
{
    // status starts as invalid, so a bad topic number, an oversized payload or a failed parse all
    // answer invalid; only a parsed document that applies answers OK.
    int status = STATUS_INVALID;
    const auto number = oxio::mqttExtractNumbFromTopic(topic, CanChannelKind<Channel>::CONFIG_SET);
    Settings_t<Channel> setting(0);
    bool parsed = false;
    if (number && len <= MAX_PAYLOAD) {
        const nlohmann::json document = oxio::internal::parseText(payload, len);
        if constexpr (CanChannelKind<Channel>::OUTPUT) {
            std::string source;
            parsed = GalvoriConfig::parseCanOutputSettings(document, setting, source, *number);
            if (parsed) {
                status = setOutputSettings<Channel>(*number, &setting, &source, true) ? STATUS_OK : STATUS_INVALID;
            }
        } else {
            parsed = GalvoriConfig::parseCanInputSettings(document, setting, *number);
            if (parsed) {
                status = setInputSettings<Channel>(*number, &setting, true) ? STATUS_OK : STATUS_INVALID;
            }
        }
    }
    // Also logged when the number or the payload size was rejected, since parsed stays false then.
    if (!parsed) {
        Log::printOxSystemLog(3, "error parsing json data from: %s\n", topic);
    }
    answer(responseTopic, status);
}

template <class Channel>
void MqttCb::handleDelete(const char* topic, const char* responseTopic)
{
    // The payload is ignored; the number in the topic alone selects the channel to reset.
    const auto number = oxio::mqttExtractNumbFromTopic(topic, CanChannelKind<Channel>::CONFIG_DELETE);
    bool ok = false;
    if constexpr (CanChannelKind<Channel>::OUTPUT) {
        ok = number && setOutputSettings<Channel>(*number, nullptr, nullptr, true);
    } else {
        ok = number && setInputSettings<Channel>(*number, nullptr, true);
    }
    if (!ok) {
        Log::printOxSystemLog(3, "error parsing json data from: %s\n", topic);
    }
    answer(responseTopic, ok ? STATUS_OK : STATUS_INVALID);
}

void MqttCb::subCbInterfaceConfigSet(const char* topic, const char* payload, unsigned len,
    const char* responseTopic)
{
    // The device code is the running service's own; a request carries none.
    CanSettings settings;
    settings.deviceCode = canInterface->getCanSettings().deviceCode;
    // Changed settings go to the core and are republished; identical ones still answer OK but
    // publish nothing.
    int status = STATUS_INVALID;
    if (len <= MAX_PAYLOAD &&
        GalvoriConfig::parseInterfaceSettings(oxio::internal::parseText(payload, len), settings)) {
        setInterfaceSettings(settings, false);
        status = STATUS_OK;
    } else {
        Log::printOxSystemLog(3, "error parsing json data from: %s\n", topic);
    }
    answer(responseTopic, status);
}

void MqttCb::subCbSystemTimeValid(const char* topic, const char* payload, unsigned len)
{
    bool valid = false;
    // Oversized or unparsable payloads leave the core's time-valid state unchanged.
    if (len > MAX_PAYLOAD || !MarshallerTime::parseSystimeValid(payload, len, valid)) {
        Log::printOxSystemLog(3, "error parsing json data from %s\n", topic);
        return;
    }
    canInterface->systemTimeValidEvent(valid);
}

// Explicit instantiations for the four channel types, so other translation units can call these
// templates without seeing their definitions.
template bool MqttCb::setInputSettings<InputPdoIo<int>>(unsigned, const Settings_t<InputPdoIo<int>>*, bool);
template bool MqttCb::setInputSettings<InputPdoIo<bool>>(unsigned, const Settings_t<InputPdoIo<bool>>*, bool);
template bool MqttCb::setOutputSettings<OutputPdoIo<double>>(unsigned, const Settings_t<OutputPdoIo<double>>*,
    const std::string*, bool);
template bool MqttCb::setOutputSettings<OutputPdoIo<bool>>(unsigned, const Settings_t<OutputPdoIo<bool>>*,
    const std::string*, bool);
template bool MqttCb::publishCanInputConfig<InputPdoIo<int>>(unsigned, bool);
template bool MqttCb::publishCanInputConfig<InputPdoIo<bool>>(unsigned, bool);
template bool MqttCb::publishCanOutputConfig<OutputPdoIo<double>>(unsigned, bool);
template bool MqttCb::publishCanOutputConfig<OutputPdoIo<bool>>(unsigned, bool);
template bool MqttCb::publishCanInputList<InputPdoIo<int>>();
template bool MqttCb::publishCanInputList<InputPdoIo<bool>>();
template bool MqttCb::publishCanOutputList<OutputPdoIo<double>>();
template bool MqttCb::publishCanOutputList<OutputPdoIo<bool>>();
template void MqttCb::subCbOutputData<OutputPdoIo<double>>(const char*, const char*, unsigned, unsigned);
template void MqttCb::subCbOutputData<OutputPdoIo<bool>>(const char*, const char*, unsigned, unsigned);
