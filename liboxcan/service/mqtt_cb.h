#pragma once

#include "liboxcan/service/can_channel_kind.h"
#include "liboxcan/service/can_value_topics.h"
#include "liboxcan/service/feature.h"
#include "liboxcan/service/mqtt_cb_topics.h"
#include "liboxcan/service/node_info_handler.h"
#include "liboxcan/stack/can_interface_callback.h"
#include "liboxcan/stack/can_settings.h"
#include "liboxio/mqtt/functiondata_interface.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/mqtt/retained_documents.h"

#include <list>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

class CanInterface;
class Pdo_IO;

// The MQTT binding of the CAN service: the callback object of the facade. Publishes input
// and output values, the network time and the channel and interface configuration (retained),
// owns the channel configuration (file at start and on reload, set and delete requests) and
// forwards the values of each output's source topic to the bus. Runs entirely on the CAN
// thread, so it takes no locks and calls the core directly.
class MqttCb : public ICanInterfaceCallback, public MqttCbTopics {
public:
    static constexpr const char* CLIENT_ID = "busgated";
    static constexpr const char* SERVICE_NAME = "can";

    // Channels per kind.
    static constexpr unsigned int CHANNEL_COUNT = 64;
    // Larger payloads on the request and source topics are refused unread: no valid
    // document comes near it, and parsing megabytes on the CAN thread would stall the bus.
    static constexpr unsigned int MAX_PAYLOAD = 16384;

    template <class Channel>
    using Settings_t = typename CanChannelKind<Channel>::Setting;

    MqttCb();
    ~MqttCb() override;
    MqttCb(const MqttCb&) = delete;
    MqttCb& operator=(const MqttCb&) = delete;

    // The client; a non-null argument replaces it (taking ownership). Created on first use
    // with the client id "busgated" and a session that outlives the connection.
    Mqtt* mqtt(Mqtt* client = nullptr);
    std::shared_ptr<Mqtt> mqttShared() { return mqttClient; }
    CanInterface* canIf() const { return canInterface; }
    oxio::FunctiondataInterface* functiondataInterface() const { return configInterface.get(); }
    // The service's retained documents (settings, names, lists, node list, log headers; the
    // values are the channels' own): re-sent on reconnection. Exists from setup() on.
    oxio::RetainedDocuments* retained() const { return retainedDocs.get(); }
    NodeInfoHandler& nodeInfoHandler() { return nodeInfo; }
    const std::list<std::unique_ptr<Feature>>& featureList() const { return features; }

    bool setup(CanInterface& core) override;
    void publishInputValue(const CanInputId& id, const IoValue* value) override;
    void publishOutputValue(const CanOutputId& id, const IoValue* value) override;
    void publishCanNodeInfoChange(const CanNodeInfoEvent* events, unsigned int count) override;
    void publishCanTime(const CanTimestamp& time) override;
    virtual std::string readConfigurationFile();
    virtual std::string pathConfigurationFile();

    void publishIoValue(const char* topic, const IoValue* value);
    bool publishCanInterfaceConfig();
    void setInterfaceSettings(CanSettings& settings, bool forcePublish);

    // Channel is InputPdoIo<int>, InputPdoIo<bool> (inputs) or OutputPdoIo<double>,
    // OutputPdoIo<bool> (outputs). A null setting deletes the channel's configuration.
    template <class Channel>
    bool setInputSettings(unsigned n, const Settings_t<Channel>* settings, bool publishList);
    template <class Channel>
    bool setOutputSettings(unsigned n, const Settings_t<Channel>* settings, const std::string* source,
        bool publishList);
    template <class Channel>
    bool publishCanInputConfig(unsigned n, bool clear);
    template <class Channel>
    bool publishCanOutputConfig(unsigned n, bool clear);
    template <class Channel>
    bool publishCanInputList();
    template <class Channel>
    bool publishCanOutputList();
    template <class Channel>
    void subCbOutputData(const char* topic, const char* payload, unsigned len, unsigned n);

    void clearRetained(bool lists);
    void applyConfigurationFile();
    void configurationReload();
    bool configurationValidate(const std::string& text);

    void subCbSystemTimeValid(const char* topic, const char* payload, unsigned len);
    void subCbInterfaceConfigSet(const char* topic, const char* payload, unsigned len, const char* responseTopic);

private:
    // Subscribes the set and delete requests of one kind of channel.
    template <class Channel>
    void subscribeChannelConfig();
    template <class Channel>
    void handleSet(const char* topic, const char* payload, unsigned len, const char* responseTopic);
    template <class Channel>
    void handleDelete(const char* topic, const char* responseTopic);
    template <class Channel>
    std::map<unsigned, std::unique_ptr<MqttSubCb>>& sources();
    template <class Channel>
    void applyInputs(const std::map<unsigned, Settings_t<Channel>>& configured);
    template <class Channel>
    void applyOutputs(const std::map<unsigned, std::pair<Settings_t<Channel>, std::string>>& configured);

    void answer(const char* responseTopic, int status);
    void onConnection(bool connected);
    template <class Channel>
    void republishValues();
    // The channel's settings document and designation (empty ones with `clear`).
    template <class Channel>
    bool publishChannelConfig(unsigned n, bool clear);
    Pdo_IO* pdo() const;
    int publishRetained(const std::string& topic, const std::string& payload);
    int publishEmptyRetained(const std::string& topic);

    std::unique_ptr<MqttSubCb> subSystemTimeValid;
    std::unique_ptr<MqttSubRespCb> subInterfaceConfigSet;
    std::vector<std::unique_ptr<MqttSubRespCb>> subChannelConfig;
    std::map<unsigned, std::unique_ptr<MqttSubCb>> analogOutputSources;
    std::map<unsigned, std::unique_ptr<MqttSubCb>> digitalOutputSources;
    CanInterface* canInterface = nullptr;
    std::shared_ptr<Mqtt> mqttClient;
    std::unique_ptr<oxio::FunctiondataInterface> configInterface;
    std::unique_ptr<oxio::RetainedDocuments> retainedDocs;
    std::shared_ptr<Mqtt::ConnectionCb> connectionCb;
    // The connection state last reported; a true after a false is a reconnection.
    std::optional<bool> lastConnected;
    std::list<std::unique_ptr<Feature>> features;
    NodeInfoHandler nodeInfo;
    // The value topics of the four kinds of channel.
    CanValueTopics<CHANNEL_COUNT> inputAnalogTopics{TOPICSTR_CAN_INPUT_ANALOG_VALUE};
    CanValueTopics<CHANNEL_COUNT> inputDigitalTopics{TOPICSTR_CAN_INPUT_DIGITAL_VALUE};
    CanValueTopics<CHANNEL_COUNT> outputAnalogTopics{TOPICSTR_CAN_OUTPUT_ANALOG_VALUE};
    CanValueTopics<CHANNEL_COUNT> outputDigitalTopics{TOPICSTR_CAN_OUTPUT_DIGITAL_VALUE};
};
