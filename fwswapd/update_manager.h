#pragma once

#include "liboxio/marshal/marshaller_system.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class DBusInterface;
class Epoll;
class IBootEnv;
class IMqttSubscription;
namespace oxio {
class RetainedDocuments;
}
class IRestart;
class Mqtt;
class MqttSubCb;
class MqttSubRespCb;
class TimeoutCb;
class TimerFd;

// Times and files of the update manager; the defaults are the device's.
struct UpdateManagerSettings {
    static constexpr const char* DEFAULT_BUTTON_UPDATE_FILE = "/media/sd0/firmware.bin";
    // Environment variable that replaces DEFAULT_BUTTON_UPDATE_FILE.
    static constexpr const char* BUTTON_UPDATE_FILE_ENV = "OX_SD_FIRMWARE_FILE";

    std::string buttonUpdateFile;         // empty: BUTTON_UPDATE_FILE_ENV, else the default
    unsigned int dailyCheckMs = 86'400'000;
    unsigned int buttonWaitMs = 60'000;   // how long a button update waits for the SD card
};

// The core of the update daemon: answers the update and restart requests over MQTT, hands
// bundles to the installer, publishes the update status and availability, and reboots the
// device after a successful installation or on request.
//
// Runs on its event loop. The installer's completion arrives on the D-Bus signal thread;
// onInstallCompleted() reads the installer's error there and hands the rest to the loop,
// like requestReboot() does for the health-check thread, so the MQTT client is only ever
// used on the loop thread.
class UpdateManager {
public:
    static constexpr const char* RESTART_SOURCE = "system update service";
    static constexpr const char* VALIDATED_IMAGE = "VALIDATED_IMAGE";

    // Null arguments take the default loop and its low-precision tick source.
    explicit UpdateManager(Epoll* loop = nullptr, TimerFd* timer = nullptr, UpdateManagerSettings settings = {});
    virtual ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    virtual bool installUpdate(std::string location);
    virtual bool performButtonUpdate();
    virtual int getDeviceId();

    // Accessors of the collaborators: a non-null argument replaces, the result is the
    // current one. None is owned. The boot environment defaults to the U-Boot environment.
    Mqtt* mqtt(Mqtt* replacement = nullptr);
    DBusInterface* dbus(DBusInterface* replacement = nullptr);
    IBootEnv& bootEnv(IBootEnv* replacement = nullptr);
    // Seconds since the epoch for the status document.
    void setClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

    bool setup(IRestart* restart, std::string autoUpdateUrl);

    bool checkUpdateAvailable(std::string& newVersion);
    // Any thread.
    void onInstallCompleted(int result);
    // Any thread: the restart request goes out from the loop.
    bool requestReboot();

    void publishStatus(const SystemUpdateStatus& status);
    bool publishUpdateAvailable(const SystemUpdateAvailable& available);

    // Handlers of the subscribed topics, public so that they can be driven directly.
    void onRestartRequest(const char* payload, unsigned int length);
    void onAutoUpdateRequest(const char* payload, unsigned int length);
    void onManualUpdateRequest(const char* payload, unsigned int length, const char* responseTopic);
    void onScanRequest(const char* payload, unsigned int length);
    void onSdCardStatus(const char* payload, unsigned int length);

    bool updateInProgress() const { return m_updateInProgress; }
    const std::string& autoUpdateUrl() const { return m_autoUpdateUrl; }
    const UpdateManagerSettings& settings() const { return m_settings; }

    // The manual update of an address that passed the request's schema: empty when it
    // succeeds, else the reason for the log. When the installer refused a file that is no
    // remote description either, `installerReason` (when given) receives its own text.
    std::string startManualUpdate(const std::string& url, std::string* installerReason = nullptr);
    // Whether `document` is a manual update request but for an address of another scheme.
    static bool hasAddressOfOtherScheme(const nlohmann::json& document);

private:
    void finishInstallation(int result, const std::string& lastError);
    void endButtonUpdate();
    void answerManualRequest(const char* responseTopic, bool ok);
    int64_t now() const;
    bool publishRetained(const char* topic, const std::string& document);

    std::string m_autoUpdateUrl;
    Mqtt* m_mqtt = nullptr;
    DBusInterface* m_dbus = nullptr;
    IRestart* m_restart = nullptr;
    std::atomic<bool> m_updateInProgress{false};
    std::atomic<bool> m_sdCardSeen{false};
    std::unique_ptr<MqttSubCb> m_restartSub;
    std::unique_ptr<MqttSubCb> m_autoSub;
    std::unique_ptr<MqttSubCb> m_sdCardSub;
    std::unique_ptr<MqttSubRespCb> m_manualSub;
    std::unique_ptr<MqttSubCb> m_scanSub;
    std::unique_ptr<TimeoutCb> m_dailyCheck;
    std::unique_ptr<TimeoutCb> m_buttonWait;
    std::mutex m_buttonMutex;
    // The status and availability documents, sent again when the broker comes back; bound
    // to the client of mqtt().
    std::unique_ptr<oxio::RetainedDocuments> m_retained;

    Epoll* m_loop;
    TimerFd* m_timer;
    UpdateManagerSettings m_settings;
    IBootEnv* m_bootEnv = nullptr;
    std::unique_ptr<IBootEnv> m_ownBootEnv;
    std::function<int64_t()> m_clock;
    // Work handed to the loop checks it: the manager may be gone when the work runs.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
