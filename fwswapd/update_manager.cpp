/*
 * Drives firmware updates from MQTT requests, the SD card and a daily timer, hands bundles to the
 * installer over D-Bus, and publishes the status and availability documents through the retained
 * documents. setup() must run after mqtt() and dbus() have supplied clients: it subscribes the
 * request handlers, publishes a status, connects D-Bus, checks once for an update and arms the
 * daily check. Every install path ends in installUpdate(), whose atomic flag lets only one
 * installation start at a time. The installer's completion comes back through
 * onInstallCompleted(), which moves the rest onto the loop; on success VALIDATED_IMAGE is set to
 * "false" and a reboot is asked for. Work queued on the loop holds a weak reference to m_alive, so
 * it does nothing once the manager is destroyed.
 */
#include "fwswapd/update_manager.h"

#include "fwswapd/boot_env.h"
#include "fwswapd/dbus_interface.h"
#include "fwswapd/restart.h"
#include "fwswapd/sem_version.h"
#include "liboxio/device/device_code.h"
#include "liboxio/marshal/json_access.h"
#include "liboxio/marshal/marshaller_misc.h"
#include "liboxio/marshal/marshaller_peripheral.h"
#include "liboxio/marshal/marshaller_restart.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/mqtt/retained_documents.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/timeout.h"
#include "liboxio/runtime/timer_fd.h"

#include <nlohmann/json.hpp>
#include <sdbus-c++/Error.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using oxio::Log;

namespace {

constexpr const char* HTTPS_PREFIX = "https://";
constexpr const char* FILE_PREFIX = "file://";

bool startsWith(const std::string& text, const char* prefix)
{
    // rfind starting at position 0 can only match there, so this is a prefix test that never scans
    // the rest of the text; an empty prefix matches every text.
    return text.rfind(prefix, 0) == 0;
}

// A remote firmware description is a few hundred bytes; anything beyond this is no such
// description and is not read further.
constexpr size_t MAX_DESCRIPTION_SIZE = 1024 * 1024;

// Reads a regular file without blocking the loop: devices, pipes and files that never end
// (some of /proc) are refused or cut off. A cut-off file then fails to parse.
bool readSmallFile(const std::string& path, std::string& content)
{
    // O_NONBLOCK keeps the open itself from hanging on a FIFO with no writer, so the type check
    // below gets the chance to refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat fileStatus {};
    if (::fstat(fd, &fileStatus) != 0 || !S_ISREG(fileStatus.st_mode)) {
        ::close(fd);
        return false;
    }
    char buffer[4096];
    // The limit is checked before each read, so content can end up one buffer past it: at most 1
    // MiB plus 4096 bytes.
    while (content.size() <= MAX_DESCRIPTION_SIZE) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // A read interrupted by a signal is retried; end of file or any other error ends the loop
        // with what was read so far.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string describe(const std::exception& error)
{
    // D-Bus errors keep their name next to the message, e.g.
    // "org.freedesktop.DBus.Error.Disconnected no installer client" for the one installUpdate()
    // throws.
    if (const auto* dbusError = dynamic_cast<const sdbus::Error*>(&error)) {
        return dbusError->getName() + " " + dbusError->getMessage();
    }
    return error.what();
}

} // namespace

UpdateManager::UpdateManager(Epoll* loop, TimerFd* timer, UpdateManagerSettings settings)
    : m_loop(loop != nullptr ? loop : Epoll::getDefaultHandle()),
      m_timer(timer),
      m_settings(std::move(settings))
{
    // Only an empty setting is filled, so a file given by the caller wins; an unset or empty
    // environment variable falls back to DEFAULT_BUTTON_UPDATE_FILE.
    if (m_settings.buttonUpdateFile.empty()) {
        const char* fromEnvironment = std::getenv(UpdateManagerSettings::BUTTON_UPDATE_FILE_ENV);
        m_settings.buttonUpdateFile = fromEnvironment != nullptr && *fromEnvironment != '\0'
            ? fromEnvironment
            : UpdateManagerSettings::DEFAULT_BUTTON_UPDATE_FILE;
    }
}

UpdateManager::~UpdateManager()
{
    // m_alive goes first: work already queued on the loop holds only a weak_ptr to it and returns
    // without touching the manager once it is gone. The other resets fix the teardown order, the
    // retained documents and timers before the subscriptions.
    m_alive.reset();
    m_retained.reset();
    m_dailyCheck.reset();
    m_buttonWait.reset();
    m_sdCardSub.reset();
    m_restartSub.reset();
    m_autoSub.reset();
    m_manualSub.reset();
    m_scanSub.reset();
}

Mqtt* UpdateManager::mqtt(Mqtt* replacement)
{
    // A new client rebuilds the retained documents, which are bound to one client; passing the
    // current client again keeps them. m_retained exists whenever m_mqtt is set, which
    // publishRetained() relies on.
    if (replacement != nullptr && replacement != m_mqtt) {
        m_mqtt = replacement;
        m_retained = std::make_unique<oxio::RetainedDocuments>(*m_mqtt, "fwswapd re-publishing update status\n");
    }
    return m_mqtt;
}

DBusInterface* UpdateManager::dbus(DBusInterface* replacement)
{
    if (replacement != nullptr) {
        m_dbus = replacement;
    }
    return m_dbus;
}

IBootEnv& UpdateManager::bootEnv(IBootEnv* replacement)
{
    if (replacement != nullptr) {
        m_bootEnv = replacement;
    }
    // With no boot environment given, a U-Boot environment is created once and owned here; a later
    // replacement takes over the pointer while the owned one lives on until destruction.
    if (m_bootEnv == nullptr) {
        m_ownBootEnv = std::make_unique<UBootEnv>();
        m_bootEnv = m_ownBootEnv.get();
    }
    return *m_bootEnv;
}

int UpdateManager::getDeviceId()
{
    return static_cast<int>(oxio::deviceCodeObtainCurrentSystemId());
}

int64_t UpdateManager::now() const
{
    // An injected clock, when set, replaces the system clock's seconds since the epoch.
    if (m_clock) {
        return m_clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool UpdateManager::setup(IRestart* restart, std::string autoUpdateUrl)
{
    // All three are required. The D-Bus client is checked only after the subscriptions and the
    // first status, so a failed connect returns false with the MQTT side already running.
    if (restart == nullptr || m_mqtt == nullptr || m_loop == nullptr) {
        return false;
    }
    m_restart = restart;
    if (m_timer == nullptr) {
        // Without a tick source the default low-precision timer is used, the same one the MQTT
        // client is set up with below.
        m_timer = TimerFd::getDefLowPrecTimer();
    }
    if (!m_mqtt->setup(m_loop, m_timer)) {
        return false;
    }

    m_restartSub = m_mqtt->subscribeCb(MarshallerRestart::TOPICSTR_RESTART_REQUEST,
        [this](const char*, const char* payload, unsigned int length) { onRestartRequest(payload, length); }, 0);
    m_autoSub = m_mqtt->subscribeCb(MarshallerSystem::TOPICSTR_UPDATE_AUTO_REQ,
        [this](const char*, const char* payload, unsigned int length) { onAutoUpdateRequest(payload, length); }, 0);
    m_manualSub = m_mqtt->subscribeCb<MqttSubRespCb>(MarshallerSystem::TOPICSTR_UPDATE_MANUAL_REQ,
        [this](const char*, const char* payload, unsigned int length, const char* responseTopic) {
            onManualUpdateRequest(payload, length, responseTopic);
        },
        0);
    m_scanSub = m_mqtt->subscribeCb(MarshallerSystem::TOPICSTR_UPDATE_AVAILABLE_SCAN,
        [this](const char*, const char* payload, unsigned int length) { onScanRequest(payload, length); }, 0);

    // A default-built status goes out before D-Bus is connected, replacing on the broker any
    // status retained from an earlier run.
    publishStatus(SystemUpdateStatus{});

    if (m_dbus == nullptr || !m_dbus->connect(this)) {
        return false;
    }

    // The address is stored before the first check because checkUpdateAvailable() inspects
    // m_autoUpdateUrl.
    m_autoUpdateUrl = std::move(autoUpdateUrl);
    std::string newVersion;
    checkUpdateAvailable(newVersion);
    const unsigned int period = m_settings.dailyCheckMs;
    // The timeout fires once per arming and rearms itself from its callback, giving one check per
    // period: 86,400,000 ms, one day, by default.
    m_dailyCheck = Timeout::createTimeoutCb(
        period,
        [this, period]() {
            std::string version;
            checkUpdateAvailable(version);
            if (m_dailyCheck) {
                m_dailyCheck->rearm(period);
            }
        },
        *m_loop);
    return true;
}

bool UpdateManager::installUpdate(std::string location)
{
    // exchange() sets the flag and returns its old value in one atomic step, so of two requests
    // racing from different threads only one proceeds; the flag stays set until
    // finishInstallation() or the failure path below clears it.
    if (m_updateInProgress.exchange(true)) {
        Log::printOxUserLog(5, "There is currently an update in progress\n");
        return false;
    }
    SystemUpdateStatus installing;
    installing.operation = SystemUpdateOperation::INSTALLING;
    // INSTALLING is published before the installer is asked; a refusal below replaces it with an
    // idle status.
    publishStatus(installing);
    Log::printOxUserLog(5, "Start installing update\n");
    try {
        if (m_dbus == nullptr) {
            throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "no installer client");
        }
        m_dbus->installBundle(location);
    } catch (const std::exception& error) {
        // The installer refused the call: no completion will follow.
        Log::printOxUserLog(3, "Failed to start installing an update: %s\n", describe(error).c_str());
        m_updateInProgress = false;
        publishStatus(SystemUpdateStatus{SystemUpdateOperation::IDLE, false, now()});
        return false;
    }
    // True means the installer accepted the call; the outcome arrives later through
    // onInstallCompleted().
    return true;
}

void UpdateManager::onInstallCompleted(int result)
{
    std::string lastError;
    if (result != 0 && m_dbus != nullptr) {
        try {
            // The error text is fetched on the calling thread before the hand-over, and only for a
            // failure; if asking for it throws, the exception's own description is used instead.
            lastError = m_dbus->getLastError();
        } catch (const std::exception& error) {
            lastError = describe(error);
        }
    }
    std::weak_ptr<bool> alive = m_alive;
    // The lambda copies result and the error text because it may run after this call returns.
    auto work = [this, alive, result, lastError]() {
        if (alive.lock()) {
            finishInstallation(result, lastError);
        }
    };
    // With no loop, or when the loop refuses the work, the installation is finished right here on
    // the calling thread.
    if (m_loop == nullptr || !m_loop->pushWork(work)) {
        finishInstallation(result, lastError);
    }
}

void UpdateManager::finishInstallation(int result, const std::string& lastError)
{
    // The flag is cleared first on both outcomes, so a new request is accepted again before any
    // reboot is asked for.
    m_updateInProgress = false;
    if (result != 0) {
        Log::printOxUserLog(3, "Failed to install an update: %s\n", lastError.c_str());
        // A failure leaves the boot environment untouched and publishes an idle status; success
        // publishes no status here.
        publishStatus(SystemUpdateStatus{SystemUpdateOperation::IDLE, false, now()});
        return;
    }
    // The boot variable is written before the reboot is asked for, so the value is in place when
    // the device starts again.
    bootEnv().setBootEnv(VALIDATED_IMAGE, "false");
    Log::printOxUserLog(6, "An update was installed successfully\n");
    if (m_restart != nullptr) {
        m_restart->reboot();
    }
}

bool UpdateManager::requestReboot()
{
    std::weak_ptr<bool> alive = m_alive;
    auto work = [this, alive]() {
        if (!alive.lock() || m_mqtt == nullptr) {
            return;
        }
        // The request goes to the same topic setup() subscribes onRestartRequest() to, with
        // RESTART_SOURCE as its source.
        const std::string request = MarshallerRestart::serialize(RESTART_SOURCE);
        m_mqtt->publish(nullptr, MarshallerRestart::TOPICSTR_RESTART_REQUEST, static_cast<int>(request.size()),
            request.data(), 0, false);
    };
    // False when there is no loop or it refuses the work; nothing is published then.
    return m_loop != nullptr && m_loop->pushWork(work);
}

void UpdateManager::publishStatus(const SystemUpdateStatus& status)
{
    std::string document;
    // Without a client, or when the status cannot be serialized, nothing is sent and the caller is
    // not told.
    if (m_mqtt == nullptr || !MarshallerSystem::serializeUpdateStatus(status, document)) {
        return;
    }
    publishRetained(MarshallerSystem::TOPICSTR_UPDATE_STATUS, document);
}

bool UpdateManager::publishRetained(const char* topic, const std::string& document)
{
    // Only MOSQ_ERR_SUCCESS counts as success; both callers check m_mqtt first, which guarantees
    // m_retained exists.
    return m_retained->publish(topic, document) == MOSQ_ERR_SUCCESS;
}

bool UpdateManager::publishUpdateAvailable(const SystemUpdateAvailable& available)
{
    std::string document;
    if (m_mqtt == nullptr || !MarshallerSystem::serializeUpdateAvailable(available, document)) {
        return false;
    }
    return publishRetained(MarshallerSystem::TOPICSTR_UPDATE_AVAILABLE, document);
}

bool UpdateManager::checkUpdateAvailable(std::string& newVersion)
{
    SystemUpdateAvailable available;
    // newVersion is cleared first, so it stays empty on every path but a newer bundle. Every path
    // publishes an availability document, the early ones without a new version.
    newVersion.clear();
    // Without a D-Bus client an empty text is parsed.
    const SemVersion running(m_dbus != nullptr ? m_dbus->getCurrentVersion() : std::string());
    if (!running.valid) {
        publishUpdateAvailable(available);
        return false;
    }
    available.currentFirmwareVersion = running.text;

    std::string version;
    std::string compatible;
    if (m_dbus != nullptr) {
        // The bundle at the auto-update address is inspected for its version and compatible
        // string; with no D-Bus client both stay empty.
        m_dbus->inspectBundle(m_autoUpdateUrl, version, compatible);
    }
    const SemVersion bundle(version);
    const int device = getDeviceId();
    // The compatible string is checked only for RVK, which needs "pyr", and GWX2, which needs
    // "gwx2"; any other device accepts any value. E.g. a GWX2 offered a bundle marked "pyr"
    // publishes only its current version and returns false.
    if (!bundle.valid || (device == static_cast<int>(oxio::DeviceCode::RVK) && compatible != "pyr")
        || (device == static_cast<int>(oxio::DeviceCode::GWX2) && compatible != "gwx2")) {
        publishUpdateAvailable(available);
        return false;
    }
    // When the bundle is not newer, the document still carries the current version, with
    // newFirmwareAvailable left as constructed.
    if (bundle.isNewerThan(running)) {
        available.newFirmwareAvailable = true;
        available.newFirmwareVersion = bundle.text;
        newVersion = bundle.text;
    }
    if (!publishUpdateAvailable(available)) {
        Log::printOxSystemLog(3, "fwswapd failed publish a new available update\n");
    }
    return available.newFirmwareAvailable;
}

void UpdateManager::onRestartRequest(const char* payload, unsigned int length)
{
    std::string source;
    // Any request that parses reboots, whatever source it names; the source is only logged.
    if (!MarshallerRestart::parse(payload, length, source)) {
        Log::printOxSystemLog(3, "reboot denied: not a valid json schema\n");
        return;
    }
    Log::printOxSystemLog(5, "%s requested a reboot\n", source.c_str());
    if (m_restart != nullptr) {
        m_restart->reboot();
    }
}

void UpdateManager::onAutoUpdateRequest(const char* payload, unsigned int length)
{
    bool start = false;
    // Only a parsed request with a true value starts the update; false or malformed payloads are
    // ignored without a log.
    if (!MarshallerSystem::parseUpdateAutoReq(payload, length, start) || !start) {
        return;
    }
    Log::printOxUserLog(6, "starting auto update\n");
    installUpdate(m_autoUpdateUrl);
}

void UpdateManager::onScanRequest(const char* payload, unsigned int length)
{
    bool value = false;
    // The value itself is ignored: any well-formed boolean, false included, triggers a check and a
    // fresh availability document.
    if (!MarshallerMisc::parseBoolean(payload, length, value)) {
        return;
    }
    std::string newVersion;
    checkUpdateAvailable(newVersion);
}

void UpdateManager::onManualUpdateRequest(const char* payload, unsigned int length, const char* responseTopic)
{
    // A request that fails the schema is told apart as a wrong scheme or a malformed request only
    // for the log; the answer is just ok or failed.
    const nlohmann::json document = oxio::internal::parseText(payload, length);
    std::string url;
    std::string reason;
    std::string installerReason;
    if (MarshallerSystem::parseUpdateManualReq(document, url)) {
        reason = startManualUpdate(url, &installerReason);
    } else if (hasAddressOfOtherScheme(document)) {
        reason = "unsupported uri";
    } else {
        reason = "invalid request";
    }
    // An empty reason means the address was accepted and installUpdate() was called; that call's
    // own refusal shows only in the log and status document, and the answer is still "ok".
    if (!reason.empty()) {
        Log::printOxUserLog(5, "manual firmware update failed: %s\n", reason.c_str());
        if (!installerReason.empty()) {
            Log::printOxUserLog(5, "manual firmware update: the installer refused %s: %s\n", url.c_str(),
                installerReason.c_str());
        }
    }
    answerManualRequest(responseTopic, reason.empty());
}

std::string UpdateManager::startManualUpdate(const std::string& url, std::string* installerReason)
{
    // https addresses are handed to installUpdate() as they are, with no further check here.
    if (startsWith(url, HTTPS_PREFIX)) {
        installUpdate(url);
        return {};
    }
    if (!startsWith(url, FILE_PREFIX)) {
        return "unsupported uri";
    }
    const std::string path = url.substr(std::char_traits<char>::length(FILE_PREFIX));
    // While it installs, the installer refuses every inspection, so a bundle would pass for
    // "no bundle" and be read as a description. A request during an installation is not
    // started whatever it names: the installer is not asked, only a description is read.
    const bool installing = m_updateInProgress;
    std::string refusal;
    // A file the installer accepts as a bundle is installed from its path; otherwise its refusal
    // text is kept for the log.
    if (!installing && m_dbus != nullptr && m_dbus->isBundle(path, refusal)) {
        installUpdate(path);
        return {};
    }
    // When the file is no description either, the installer's refusal is the reason worth
    // knowing (an untrusted signature, a damaged bundle).
    auto notADescription = [&](const char* reason) {
        if (installerReason != nullptr) {
            *installerReason = refusal;
        }
        return std::string(reason);
    };
    std::string content;
    // A file that cannot be opened or is not a regular file is reported with the installer's
    // refusal, if the installer was asked.
    if (!readSmallFile(path, content)) {
        return notADescription("failed to open file");
    }
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    const nlohmann::json document = nlohmann::json::parse(content, nullptr, false);
    if (document.is_discarded() || !MarshallerSystem::validateRemoteFirmwareFile(document)) {
        if (installing) {
            // Most likely a bundle: not started, as any request during an installation.
            installUpdate(path);
            return {};
        }
        return notADescription("unsupported file");
    }
    RemoteFirmwareFile remote;
    // A description can pass validation yet fail to parse into the struct; that case gets its own
    // reason.
    if (!MarshallerSystem::parseRemoteFirmwareFile(document, remote)) {
        return "parsing error";
    }
    // Both sides are widened to int64_t before comparing; a description naming another device,
    // e.g. 12 on a device whose id is 7, is refused.
    if (static_cast<int64_t>(remote.device) != static_cast<int64_t>(getDeviceId())) {
        return "device id missmatch";
    }
    installUpdate(remote.remoteFirmwareUrl);
    return {};
}

bool UpdateManager::hasAddressOfOtherScheme(const nlohmann::json& document)
{
    // The request's format admits "https://" and "file://" addresses only. A request that
    // differs from it in nothing but the scheme of its address is refused for its address.
    if (!document.is_object() || !document.contains("url") || !document["url"].is_string()) {
        // A document without a string url is not a request of any scheme.
        return false;
    }
    const std::string url = document["url"].get<std::string>();
    if (startsWith(url, HTTPS_PREFIX) || startsWith(url, FILE_PREFIX)) {
        return false;
    }
    nlohmann::json probe = document;
    probe["url"] = std::string(HTTPS_PREFIX) + "host/bundle";
    return MarshallerSystem::validateUpdateManualReq(probe);
}

void UpdateManager::answerManualRequest(const char* responseTopic, bool ok)
{
    // A request without a response topic gets no answer.
    if (responseTopic == nullptr || m_mqtt == nullptr) {
        return;
    }
    // The answer is {"status":"ok"} or {"status":"failed"}.
    const std::string answer = nlohmann::json{{"status", ok ? "ok" : "failed"}}.dump();
    if (m_mqtt->publish(nullptr, responseTopic, static_cast<int>(answer.size()), answer.data(), 0, false)
        != MOSQ_ERR_SUCCESS) {
        Log::printOxSystemLog(3, "error publishing manual update response\n");
    }
}

bool UpdateManager::performButtonUpdate()
{
    if (m_mqtt == nullptr || m_loop == nullptr) {
        return false;
    }
    // The flag is reset before subscribing, so a card seen during an earlier button update cannot
    // count for this one.
    m_sdCardSeen = false;
    auto subscription = std::make_unique<MqttSubCb>(
        [this](const char*, const char* payload, unsigned int length) { onSdCardStatus(payload, length); },
        MarshallerPeripheral::TOPICSTR_PERIPHERAL_SD_INFO);
    // On a refused subscription nothing is stored and no wait starts; the local subscription
    // object is dropped.
    if (!m_mqtt->subscribe(MarshallerPeripheral::TOPICSTR_PERIPHERAL_SD_INFO, *subscription, 0)) {
        return false;
    }
    {
        // The mutex orders this store against endButtonUpdate() and onSdCardStatus(), which take
        // it too.
        std::lock_guard<std::mutex> lock(m_buttonMutex);
        m_sdCardSub = std::move(subscription);
    }
    // The wait runs on the loop rather than on a thread of its own: dropping the
    // subscription touches the MQTT client, which belongs to the loop.
    m_buttonWait = Timeout::createTimeoutCb(m_settings.buttonWaitMs, [this]() { endButtonUpdate(); }, *m_loop);
    // Replacing m_buttonWait drops a wait still pending from an earlier call. True only when the
    // timeout was created and attached to the loop.
    return static_cast<bool>(m_buttonWait) && m_buttonWait->attached();
}

void UpdateManager::endButtonUpdate()
{
    std::lock_guard<std::mutex> lock(m_buttonMutex);
    // The subscription is dropped whether or not a card was seen; an installation started
    // meanwhile goes on.
    m_sdCardSub.reset();
    if (!m_sdCardSeen) {
        Log::printOxUserLog(3, "Firmware update via button failed: Unable to access the SD card.");
    }
}

void UpdateManager::onSdCardStatus(const char* payload, unsigned int length)
{
    SdCardStatusInfo status;
    // Only a parsed status of a mounted card counts; unmounted reports leave the wait running.
    if (!MarshallerPeripheral::parseSdStatus(payload, length, status) || !status.mounted) {
        return;
    }
    // Only the first mounted report starts an installation; later ones before the wait ends are
    // ignored.
    if (m_sdCardSeen) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_buttonMutex);
    m_sdCardSeen = true;
    // A second installation already in progress makes installUpdate() refuse this one.
    installUpdate(m_settings.buttonUpdateFile);
}
