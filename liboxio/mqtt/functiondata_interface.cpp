/*
 * Implements the service side of the configuration protocol on one MQTT client. The constructor
 * installs an "inactive" last will. setup() stores the two functions and subscribes the reload and
 * validate topics, whose callbacks run onReload and onValidate. A reload publishes "configuring",
 * calls the reload function, then publishes "running". A validate request runs the validate
 * function and answers on the request's response topic. m_alive lets both handlers notice that a
 * callback destroyed the object.
 */
#include "liboxio/mqtt/functiondata_interface.h"

#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/mqtt/config_paths.h"
#include "liboxio/mqtt/mqtt_last_will.h"
#include "liboxio/runtime/log.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace oxio {

namespace {

// Runs in the member-initializer list, so the null check happens before m_state is built from
// *m_client.
std::shared_ptr<Mqtt> requireClient(std::shared_ptr<Mqtt> client)
{
    if (!client) {
        throw std::runtime_error("functiondata if configuration: nullptr not allowed");
    }
    return client;
}

} // namespace

FunctiondataInterface::FunctiondataInterface(std::string name, std::shared_ptr<Mqtt> client)
    : m_client(requireClient(std::move(client))),
      m_name(std::move(name)),
      m_state(*m_client, m_name + " re-publishing running state\n")
{
    // The will is retained with QoS 0, so after an unexpected disconnection the broker leaves
    // "inactive" on the state topic.
    m_client->setMqttSettingsLastWill(MqttLastWill(topicstrDaemonState(),
        MarshallerFunctiondata::serializeDaemonState(DaemonStateEnum::INACTIVE), 0, true));
}

FunctiondataInterface::~FunctiondataInterface()
{
    // Leave the client (which may outlive us) without pointers into this object.
    m_validateSub.reset();
    m_reloadSub.reset();
}

bool FunctiondataInterface::setup(ReloadFunc reload, ValidateFunc validate)
{
    // Nothing is stored on rejection, so a failed setup leaves any earlier functions and
    // subscriptions in place.
    if (!reload || !validate) {
        return false;
    }
    // Held by shared_ptr so that a handler can keep its own copy alive while the stored one is
    // replaced.
    m_reload = std::make_shared<ReloadFunc>(std::move(reload));
    m_validate = std::make_shared<ValidateFunc>(std::move(validate));
    // Both lambdas capture this; the subscription objects are owned here and reset in the
    // destructor.
    m_reloadSub = m_client->subscribeCb(topicstrDaemonReload(),
        [this](const char*, const char* payload, unsigned int length) { onReload(payload, length); }, 0);
    m_validateSub = m_client->subscribeCb<MqttSubRespCb>(topicstrDaemonValidate(),
        [this](const char*, const char* payload, unsigned int length, const char* responseTopic) {
            onValidate(payload, length, responseTopic);
        },
        0);
    return true;
}

void FunctiondataInterface::publishDaemonState(DaemonState state)
{
    // Remembered even when serialization fails and nothing is published.
    m_lastPublished = state;
    const std::string payload = MarshallerFunctiondata::serializeDaemonState(state);
    if (payload.empty()) {
        // An empty retained payload would delete the state instead of setting it.
        Log::printOxSystemLog(3, "%s error publishing daemon config/state (%i)\n", m_name.c_str(), -1);
        return;
    }
    const std::string topic = topicstrDaemonState();
    int rc = 0;
    // Only "running" goes through m_state, so a reconnection repeats it. Any other state is first
    // forgotten there, so a reconnection cannot bring back a stale "running".
    if (state == DaemonStateEnum::RUNNING) {
        rc = m_state.publish(topic, payload);
    } else {
        m_state.forget(topic);
        rc = m_client->publish(nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, true);
    }
    if (rc != 0) {
        Log::printOxSystemLog(3, "%s error publishing daemon config/state (%i)\n", m_name.c_str(), rc);
    }
}

std::string FunctiondataInterface::configurationFilePath() const
{
    return config::DEFAULT_SERVICE_CONFIG_PATH + m_name + ".json";
}

std::string FunctiondataInterface::readConfigurationFromFile() const
{
    std::ifstream file(configurationFilePath(), std::ios::binary);
    if (!file) {
        return {};
    }
    std::ostringstream content;
    content << file.rdbuf();
    // A stream error during the read yields an empty string rather than partial content.
    return file.bad() ? std::string() : content.str();
}

void FunctiondataInterface::onReload(const char* payload, unsigned int length)
{
    bool reload = false;
    // A payload that fails to parse, or that asks for no reload, is ignored without any state
    // change.
    if (!MarshallerFunctiondata::parseDaemonConfigReload(payload, length, reload) || !reload) {
        return;
    }
    // Copies: the reload function may replace the callbacks or destroy this object.
    const std::shared_ptr<ReloadFunc> callback = m_reload;
    const std::weak_ptr<bool> alive = m_alive;
    // The order matters: "configuring" goes out before the reload function runs, and "running"
    // only after it has returned.
    publishDaemonState(DaemonStateEnum::CONFIGURING);
    (*callback)();
    // m_alive is released with the object, so an expired weak pointer means the reload function
    // destroyed this interface.
    if (alive.expired()) {
        return;
    }
    publishDaemonState(DaemonStateEnum::RUNNING);
}

void FunctiondataInterface::onValidate(const char* payload, unsigned int length, const char* responseTopic)
{
    // Without a response topic there is no one to answer, so the validate function is not even
    // called.
    if (responseTopic == nullptr) {
        return;
    }
    const std::string topic(responseTopic);
    const std::shared_ptr<ValidateFunc> callback = m_validate;
    const std::weak_ptr<bool> alive = m_alive;
    // A null payload is passed to the validate function as an empty candidate.
    const bool loadable = (*callback)(payload != nullptr ? std::string(payload, length) : std::string());
    if (alive.expired()) {
        return;
    }

    std::string answer;
    if (!MarshallerFunctiondata::serializeDaemonConfigValidateResp(loadable, answer)) {
        Log::printOxSystemLog(3, "%s error serializing config/validate response\n", m_name.c_str());
        return;
    }
    // The answer is neither retained nor sent above QoS 0, so it reaches only a requester
    // subscribed at that moment.
    const int rc = m_client->publish(nullptr, topic.c_str(), static_cast<int>(answer.size()), answer.data(), 0, false);
    if (rc != 0) {
        Log::printOxSystemLog(3, "%s error publishing config/validate response (%i)\n", m_name.c_str(), rc);
    }
}

} // namespace oxio
