#pragma once

#include "cfghubd/service_config_for_datfile.h"
#include "liboxio/marshal/functiondata_types.h"
#include "liboxio/mqtt/mqtt_subscription.h"
#include "liboxio/runtime/timeout.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class ICfghubd;

// Loads and saves .dat files on request over MQTT, and applies them: every service is
// asked to validate its part, then all parts are written into the inactive slot, the
// service link is switched to it and the services are told to reload. One load at a time.
class DatfileHandler {
public:
    using Completion = std::function<void(DatFileLoadStatus)>;

    static constexpr unsigned int VALIDATION_TIMEOUT_MS = 5000;

    explicit DatfileHandler(ICfghubd* daemon);
    virtual ~DatfileHandler();
    DatfileHandler(const DatfileHandler&) = delete;
    DatfileHandler& operator=(const DatfileHandler&) = delete;

    // Seams of the file system and the device.
    virtual bool writeFile(const std::string& path, const std::string& text);
    virtual std::string readFile(const std::string& path);
    virtual int expectedDeviceCode();

    // Subscribes the load and save request topics.
    bool setup();

    void subLoadDatFromFileCb(const char* topic, const char* payload, unsigned int length, const char* responseTopic);
    void subSaveDatToFileCb(const char* topic, const char* payload, unsigned int length, const char* responseTopic);

    // The status of the start: OK when the services were asked and `completion` will be
    // told the outcome; any other status has been told already.
    DatFileLoadStatus load(const std::string& path, Completion completion);
    DatFileLoadStatus loadFactorySettings(const std::string& path, Completion completion);

    // Told after an apply switched the link, before the services are told to reload: what
    // anyone kept of the configuration before it no longer describes the files.
    void setAppliedHook(std::function<void()> hook) { m_appliedHook = std::move(hook); }

    // How long the services have to answer a validate request (5 s unless changed).
    void setValidationTimeoutMs(unsigned int ms) { m_validationTimeoutMs = ms; }

    bool loadInProgress() const { return static_cast<bool>(m_operation); }

    // The slot that is not active: B when the link names slot A, otherwise A.
    static std::string inactiveSlot(ICfghubd& daemon);

private:
    struct Operation {
        Operation(Completion done, std::string datPath, bool validate, Epoll& loop)
            : completion(std::move(done)), timeoutGroup(loop), path(std::move(datPath)), validation(validate)
        {
        }
        Completion completion;
        Timeout timeoutGroup;
        std::string path;
        std::vector<std::unique_ptr<ServiceConfigForDatfile>> services;
        nlohmann::json document;
        bool validation;
    };

    // Starts the one operation there may be; while another runs, logs it, tells `completion`
    // and gives false.
    bool startOperation(Completion& completion, const std::string& path, bool validate);
    // Records for the services of the file's device and version; false when none.
    bool buildServices(Operation& operation);
    void onValidationAnswer(ServiceConfigForDatfile& service, const char* payload, unsigned int length);
    void onValidationTimeout(ServiceConfigForDatfile& service);
    void completionCheck();
    bool apply(Operation& operation);
    void finish(DatFileLoadStatus status);
    void answerLoad(const char* responseTopic, DatFileLoadStatus status);

    ICfghubd* m_daemon;
    std::unique_ptr<Operation> m_operation;
    std::unique_ptr<MqttSubRespCb> m_loadSub;
    std::unique_ptr<MqttSubRespCb> m_saveSub;
    std::function<void()> m_appliedHook;
    unsigned int m_validationTimeoutMs = VALIDATION_TIMEOUT_MS;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
