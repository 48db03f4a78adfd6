#pragma once

#include "liboxio/marshal/daemon_state.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/mqtt/retained_documents.h"
#include "liboxio/mqtt/service_config_topics.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace oxio {

// The service side of the configuration protocol: publishes the service's state retained
// on "<name>/state" (with "inactive" as the client's last will), reloads the configuration
// when "<name>/config/reload" says so and answers "<name>/config/validate" requests on
// their response topic. Everything runs on the client's loop thread.
class FunctiondataInterface {
public:
    using ReloadFunc = std::function<void()>;
    using ValidateFunc = std::function<bool(const std::string& candidate)>;

    // Gives the client its last will, so it must be created before the client's setup()
    // and after any setMqttSettings() (which would replace the will). Throws
    // std::runtime_error for a null client.
    FunctiondataInterface(std::string name, std::shared_ptr<Mqtt> client);
    virtual ~FunctiondataInterface();
    FunctiondataInterface(const FunctiondataInterface&) = delete;
    FunctiondataInterface& operator=(const FunctiondataInterface&) = delete;

    // Subscribes the reload and validate topics and follows the connection. False (and
    // nothing subscribed) when either function is empty.
    virtual bool setup(ReloadFunc reload, ValidateFunc validate);

    // Publishes the state retained and remembers it as the last published one.
    virtual void publishDaemonState(DaemonState state);

    // The whole service configuration file; empty when it cannot be read.
    virtual std::string readConfigurationFromFile() const;

    std::string topicstrDaemonState() const { return ServiceConfigTopics::state(m_name); }
    std::string topicstrDaemonReload() const { return ServiceConfigTopics::reload(m_name); }
    std::string topicstrDaemonValidate() const { return ServiceConfigTopics::validate(m_name); }
    // DEFAULT_SERVICE_CONFIG_PATH + name + ".json"
    std::string configurationFilePath() const;

    const std::string& name() const { return m_name; }
    std::optional<DaemonState> lastPublishedState() const { return m_lastPublished; }

private:
    void onReload(const char* payload, unsigned int length);
    void onValidate(const char* payload, unsigned int length, const char* responseTopic);

    std::unique_ptr<MqttSubCb> m_reloadSub;
    std::unique_ptr<MqttSubRespCb> m_validateSub;
    std::shared_ptr<ReloadFunc> m_reload;
    std::shared_ptr<ValidateFunc> m_validate;
    std::shared_ptr<Mqtt> m_client;
    std::string m_name;
    // Holds the state while it is "running": a reconnection says it again, replacing the
    // "inactive" of the last will. A service that was still configuring says so itself
    // once its configuration is applied.
    RetainedDocuments m_state;
    std::optional<DaemonState> m_lastPublished;
    // Expires with the object: a reload function may destroy the interface it was called by.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace oxio
