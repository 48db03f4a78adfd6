/*
 * Runs .dat file loads and saves that are requested over MQTT. A save builds the file text from
 * the service files behind the service link and writes it to the requested path. A load checks the
 * file and builds one record per service of the file's device and version. It then sends each
 * service its part on that service's validate topic, with a fresh reply topic, and arms a shared
 * timeout. Each answer or timeout settles one record, and once none is still waiting,
 * completionCheck either fails the load or applies it. m_operation holds the single operation in
 * flight, and finish ends it and tells its completion.
 */
#include "cfghubd/datfile_handler.h"

#include "cfghubd/dat_file.h"
#include "cfghubd/i_cfghubd.h"
#include "cfghubd/slot_files.h"
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/mqtt/service_config_topics.h"
#include "liboxio/runtime/log.h"

#include <atomic>
#include <malloc.h>

using oxio::Log;
using json = nlohmann::json;

namespace {

// Numbers the reply topics of validate requests across the whole process.
std::atomic<unsigned long> g_replyCounter{0};

} // namespace

// Only the pointer is kept, and every later call goes through it, so the daemon must outlive the
// handler.
DatfileHandler::DatfileHandler(ICfghubd* daemon) : m_daemon(daemon) {}

// The shared flag is owned only by the handler, so the weak handles taken from m_alive in load
// callbacks and in finish expire once the handler is gone.
DatfileHandler::~DatfileHandler()
{
    *m_alive = false;
}

bool DatfileHandler::writeFile(const std::string& path, const std::string& text)
{
    return DatFile::writeFile(path, text);
}

std::string DatfileHandler::readFile(const std::string& path)
{
    return DatFile::readFile(path);
}

int DatfileHandler::expectedDeviceCode()
{
    return m_daemon->getDeviceCode();
}

std::string DatfileHandler::inactiveSlot(ICfghubd& daemon)
{
    // Example: a link target ending in service_a gives the B path. Any target without service_a in
    // its last component, including an unreadable link that yields no name, gives the A path.
    std::string target = SlotFiles::lastComponent(SlotFiles::readLink(daemon.getServiceLinkPath()));
    return target.find("service_a") != std::string::npos ? daemon.getServiceBPath() : daemon.getServiceAPath();
}

bool DatfileHandler::setup()
{
    Mqtt* client = m_daemon->mqtt();
    if (client == nullptr) {
        return false;
    }
    // The callbacks capture this, and the subscription objects are kept in members for the
    // handler's lifetime.
    m_loadSub = client->subscribeCb<MqttSubRespCb>(MarshallerFunctiondata::TOPICSTR_FUNCTIONDATA_DAT_LOAD_FILE,
        [this](const char* topic, const char* payload, unsigned int length, const char* responseTopic) {
            subLoadDatFromFileCb(topic, payload, length, responseTopic);
        },
        0);
    m_saveSub = client->subscribeCb<MqttSubRespCb>(MarshallerFunctiondata::TOPICSTR_FUNCTIONDATA_DAT_SAVE_FILE,
        [this](const char* topic, const char* payload, unsigned int length, const char* responseTopic) {
            subSaveDatToFileCb(topic, payload, length, responseTopic);
        },
        0);
    // True only when both subscriptions were created. On a partial failure, the one that succeeded
    // stays stored.
    return m_loadSub && m_saveSub;
}

void DatfileHandler::answerLoad(const char* responseTopic, DatFileLoadStatus status)
{
    // No response topic means the requester wants no answer, so nothing is published.
    if (responseTopic == nullptr) {
        return;
    }
    std::string text;
    MarshallerFunctiondata::serializeDatLoadStatus(status, text);
    int rc = m_daemon->mqtt()->publish(nullptr, responseTopic, static_cast<int>(text.size()), text.data(), 0, false);
    if (rc != 0) {
        Log::printOxSystemLog(3, "mqtt, failed to send dat load callback status (%i)\n", rc);
    }
}

void DatfileHandler::subLoadDatFromFileCb(const char* topic, const char* payload, unsigned int length,
    const char* responseTopic)
{
    std::string path;
    if (!MarshallerFunctiondata::parseDatLoadFile(payload, length, path)) {
        Log::printOxSystemLog(3, "error failed to parse dat load from file request, from: %s\n", topic);
        answerLoad(responseTopic, DatFileLoadStatus::ERROR);
        return;
    }
    // Validation answers arrive after this callback has returned, so the completion may run later.
    // The reply topic is therefore copied into the closure rather than keeping the raw pointer.
    std::string reply = responseTopic != nullptr ? responseTopic : "";
    bool hasReply = responseTopic != nullptr;
    std::weak_ptr<bool> alive = m_alive;
    // The returned status is not needed here. Any failure, including an operation already in
    // progress, has already been passed to the completion, which answers it.
    load(path, [this, alive, reply, hasReply](DatFileLoadStatus status) {
        // The completion may outlive the handler. An expired handle means the handler is gone, and
        // nothing is sent.
        if (!alive.expired() && hasReply) {
            answerLoad(reply.c_str(), status);
        }
    });
}

void DatfileHandler::subSaveDatToFileCb(const char* topic, const char* payload, unsigned int length,
    const char* responseTopic)
{
    std::string path;
    MiscStatus status = MiscStatus::OK;
    if (!MarshallerFunctiondata::parseDatSaveFile(payload, length, path)) {
        Log::printOxSystemLog(3, "error failed to parse dat save to file request, from: %s\n", topic);
        status = MiscStatus::INVALID_DATA;
    } else {
        // The file is built from whatever slot the service link currently names, for this daemon's
        // device code.
        std::string text = DatFile::create(m_daemon->getServiceLinkPath(), expectedDeviceCode());
        // Parse failures answer INVALID_DATA, and write failures answer UNSPECIFIED_ERROR.
        status = writeFile(path, text) ? MiscStatus::OK : MiscStatus::UNSPECIFIED_ERROR;
    }
    if (responseTopic == nullptr) {
        return;
    }
    std::string answer;
    MarshallerMisc::serializeStatus(status, answer);
    int rc = m_daemon->mqtt()->publish(nullptr, responseTopic, static_cast<int>(answer.size()), answer.data(), 0,
        false);
    if (rc != 0) {
        Log::printOxSystemLog(3, "mqtt, failed to send dat save callback status (%i)\n", rc);
    }
}

bool DatfileHandler::buildServices(Operation& operation)
{
    const json& content = operation.document[MarshallerFunctiondata::DAT_FILE_CONTENT_KEY];
    // A missing or non-integer field counts as 0. Example: content {"device": 7, "version_major":
    // 1} asks serviceList(7, 1, 0).
    auto number = [&content](const char* key) {
        return content.contains(key) && content[key].is_number_integer() ? content[key].get<int>() : 0;
    };
    for (const std::string& name : DatFile::serviceList(number("device"), number("version_major"),
             number("version_minor"))) {
        // A service that the file lists nothing for gets an empty object as its part.
        json part = content["configuration"].value(name, json::object());
        operation.services.push_back(std::make_unique<ServiceConfigForDatfile>(name, std::move(part)));
    }
    // False when serviceList gives no names, for example for a device or version it does not know.
    return !operation.services.empty();
}

bool DatfileHandler::startOperation(Completion& completion, const std::string& path, bool validate)
{
    // A non-null m_operation means an operation is running, and finish is what clears it.
    if (m_operation) {
        Log::printOxSystemLog(3, "error dat-file: operation already in progress\n");
        if (completion) {
            completion(DatFileLoadStatus::ALREADY_IN_PROGRESS);
        }
        return false;
    }
    // completion is moved out of the caller's object only here, once the start succeeded. The
    // refusal path above still has it to call.
    m_operation = std::make_unique<Operation>(std::move(completion), path, validate, *m_daemon->eventLoop());
    return true;
}

DatFileLoadStatus DatfileHandler::load(const std::string& path, Completion completion)
{
    if (!startOperation(completion, path, true)) {
        return DatFileLoadStatus::ALREADY_IN_PROGRESS;
    }
    // Check failures go through finish so that the completion is told and m_operation is cleared
    // before returning.
    DatFileLoadStatus status = DatFile::check(m_operation->document, readFile(path), expectedDeviceCode());
    if (status != DatFileLoadStatus::OK) {
        finish(status);
        return status;
    }
    if (!buildServices(*m_operation)) {
        Log::printOxSystemLog(3, "error dat-file: no services to configure\n");
        finish(DatFileLoadStatus::INVALID_DATA);
        return DatFileLoadStatus::INVALID_DATA;
    }
    Mqtt* client = m_daemon->mqtt();
    Operation& operation = *m_operation;
    for (auto& record : operation.services) {
        ServiceConfigForDatfile* service = record.get();
        // The part is sent pretty-printed with four spaces, the same form that apply writes to
        // disk.
        std::string part = service->part.dump(4);
        std::string validateTopic = oxio::ServiceConfigTopics::validate(service->name);
        // The counter makes each reply topic unique, so an answer to an earlier load cannot be
        // taken for one of this load.
        std::string replyTopic = oxio::ServiceConfigTopics::validateReply(service->name, ++g_replyCounter);
        // Each record is heap-owned through its unique_ptr, so the raw pointer in the callbacks
        // stays valid while the Operation keeps the record. The subscription is made before the
        // request is published.
        service->subscription = client->subscribeCb(replyTopic,
            [this, service](const char*, const char* payload, unsigned int length) {
                onValidationAnswer(*service, payload, length);
            },
            1);
        client->publishWithRespTopic(validateTopic, replyTopic, static_cast<int>(part.size()), part.data(), 0, false);
        // Every service gets its own callback within the one timeout group. The group is started
        // once, after the loop, so all services share the same deadline.
        service->timeout = operation.timeoutGroup.createTimeoutCb([this, service]() { onValidationTimeout(*service); });
        service->state = ServiceConfigForDatfile::WAITING;
    }
    operation.timeoutGroup.start(m_validationTimeoutMs);
    // OK here only means the requests went out. The outcome reaches the completion later.
    return DatFileLoadStatus::OK;
}

DatFileLoadStatus DatfileHandler::loadFactorySettings(const std::string& path, Completion completion)
{
    Log::printOxSystemLog(5, "applying factory settings\n");
    // Factory settings skip validation: the file is applied at once, and the call is synchronous.
    if (!startOperation(completion, path, false)) {
        return DatFileLoadStatus::ALREADY_IN_PROGRESS;
    }
    DatFileLoadStatus checked = DatFile::check(m_operation->document, readFile(path), expectedDeviceCode());
    // If the check fails, no records are built. apply then writes no service file but still
    // switches the link and triggers reloads, and the status is whatever apply gives.
    if (checked == DatFileLoadStatus::OK) {
        buildServices(*m_operation);
        for (auto& service : m_operation->services) {
            service->state = ServiceConfigForDatfile::ACCEPTED;
        }
    }
    DatFileLoadStatus status = apply(*m_operation) ? DatFileLoadStatus::OK : DatFileLoadStatus::ERROR;
    finish(status);
    return status;
}

void DatfileHandler::onValidationAnswer(ServiceConfigForDatfile& service, const char* payload, unsigned int length)
{
    // Answers for a service that already timed out or was answered, and answers arriving after the
    // operation ended, are ignored.
    if (!m_operation || service.state != ServiceConfigForDatfile::WAITING) {
        return;
    }
    service.stopWaiting();
    json answer = json::parse(payload, payload + length, nullptr, false);
    // Only a JSON object whose "config-loadable" is the boolean true accepts. Example:
    // {"config-loadable": "true"} or a payload that is not JSON rejects.
    if (answer.is_object() && answer.contains("config-loadable") && answer["config-loadable"] == true) {
        service.state = ServiceConfigForDatfile::ACCEPTED;
    } else {
        Log::printOxSystemLog(3, "service config validation, bad config for %s\n", service.name.c_str());
        service.state = ServiceConfigForDatfile::REJECTED;
    }
    completionCheck();
}

void DatfileHandler::onValidationTimeout(ServiceConfigForDatfile& service)
{
    if (!m_operation || service.state != ServiceConfigForDatfile::WAITING) {
        return;
    }
    Log::printOxSystemLog(3, "service config validation, got timeout for %s\n", service.name.c_str());
    service.stopWaiting();
    service.state = ServiceConfigForDatfile::TIMED_OUT;
    completionCheck();
}

void DatfileHandler::completionCheck()
{
    Operation& operation = *m_operation;
    // While any record is still WAITING, the decision waits for the remaining answers or timeouts.
    if (operation.validation) {
        for (const auto& service : operation.services) {
            if (service->state == ServiceConfigForDatfile::WAITING) {
                return;
            }
        }
        Log::printOxSystemLog(7, "datfile, all services finished validating\n");
        // An empty record list counts as a failure. A single REJECTED or TIMED_OUT record fails
        // the whole load.
        bool allAccepted = !operation.services.empty();
        for (const auto& service : operation.services) {
            allAccepted = allAccepted && service->state == ServiceConfigForDatfile::ACCEPTED;
        }
        if (!allAccepted) {
            Log::printOxSystemLog(3, "datfile validation failed for %s\n", operation.path.c_str());
            finish(DatFileLoadStatus::INVALID_DATA);
            return;
        }
        Log::printOxSystemLog(7, "datfile %s is okay to apply\n", operation.path.c_str());
    }
    finish(apply(operation) ? DatFileLoadStatus::OK : DatFileLoadStatus::ERROR);
}

bool DatfileHandler::apply(Operation& operation)
{
    // Files go to the slot that is not in use, so the active configuration stays intact until the
    // link switch.
    std::string slot = inactiveSlot(*m_daemon);
    SlotFiles::recreateDirectory(slot);
    for (const auto& service : operation.services) {
        std::string file = slot + "/" + service->name + ".json";
        if (!writeFile(file, service->part.dump(4))) {
            Log::printOxSystemLog(3, "dat file, failed to write service config for write %s\n", file.c_str());
            // A failed write stops before the link switch, so the active slot is still the one in
            // use.
            return false;
        }
    }
    if (!m_daemon->setActiveServiceLink(slot)) {
        return false;
    }
    // The hook runs after the switch and before the reloads, so state derived from the old files
    // is dropped before the services read the new ones.
    if (m_appliedHook) {
        m_appliedHook();
    }
    std::string reload;
    MarshallerFunctiondata::serializeDaemonConfigReload(true, reload);
    Mqtt* client = m_daemon->mqtt();
    // Reloads go to every service that the daemon lists, not only those in the file. A failed
    // publish is logged, and apply still reports success.
    for (const std::string& name : m_daemon->getServices()) {
        std::string topic = oxio::ServiceConfigTopics::reload(name);
        int rc = client->publish(nullptr, topic.c_str(), static_cast<int>(reload.size()), reload.data(), 2, false);
        if (rc != 0) {
            Log::printOxSystemLog(3, "dat file, failed to trigger reload via mqtt for %s (%i)\n", name.c_str(), rc);
        }
    }
    Log::printOxUserLog(6, "datfile %s loaded successfully\n", operation.path.c_str());
    return true;
}

void DatfileHandler::finish(DatFileLoadStatus status)
{
    // The operation is taken out first, so m_operation is empty while the completion runs. A
    // completion that starts a new load is then not refused as already in progress.
    std::unique_ptr<Operation> operation = std::move(m_operation);
    std::weak_ptr<bool> alive = m_alive;
    if (operation && operation->completion) {
        Completion completion = operation->completion;
        completion(status);
    }
    // The documents are freed before malloc_trim runs, so that their memory can be handed back.
    operation.reset();
    // The documents of a load are the daemon's largest allocations: give them back.
    malloc_trim(0);
    if (!alive.expired()) {
        Log::printOxSystemLog(7, "datfile cleaned up\n");
    }
}
