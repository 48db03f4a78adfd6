#pragma once

#include "liboxio/marshal/daemon_state.h"
#include "liboxio/mqtt/mqtt_subscription.h"
#include "liboxio/runtime/timeout.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class ICfghubd;

// Keeps the service configuration files in step with the configuration the running
// services publish retained on "<name>/config/get/...": a short while after a change the
// changed files are written and the others copied into the inactive slot, which then
// becomes the active one.
class LiveConfiguration {
public:
    static constexpr unsigned int SAVE_DELAY_MS = 250;
    // A save that failed (a full or failing file system) is tried again after this long,
    // then after twice the time before, at most RETRY_MAX_MS: the changes must not wait for
    // the next change to reach the files.
    static constexpr unsigned int RETRY_FIRST_MS = 5000;
    static constexpr unsigned int RETRY_MAX_MS = 600000;

    struct ServiceEntry {
        std::string name;
        std::unique_ptr<MqttSubCb> stateSub;
        std::unique_ptr<MqttSubCb> configSub;
        std::optional<DaemonState> state;
        // Full topic → value; null when the retained message was removed, discarded when
        // the payload was no JSON.
        std::map<std::string, nlohmann::json> live;
    };

    explicit LiveConfiguration(ICfghubd* daemon);
    virtual ~LiveConfiguration();
    LiveConfiguration(const LiveConfiguration&) = delete;
    LiveConfiguration& operator=(const LiveConfiguration&) = delete;

    // 0 runs the save check at once. Otherwise arms the save unless one is pending (the
    // first trigger sets the time); true while a save is pending.
    virtual bool triggerSaveLiveConfiguration(unsigned int delayMs);
    virtual bool switchToInactiveSlot();
    virtual bool writeServiceFile(const std::string& name, const nlohmann::json& document);
    // A missing source counts as success with `copied` false.
    virtual bool copyServiceFile(const std::string& name, bool& copied);
    virtual std::string readServiceFile(const std::string& name);

    bool setup();

    // A .dat file replaced the active slot: the values collected so far belong to the
    // configuration before it. A service that has not reloaded yet (slow, or ignoring the
    // reload) still has them retained; merged into the next save they would undo part of
    // the load. Values published from now on are collected as before.
    void configurationReplaced();

    bool savePending() const { return static_cast<bool>(m_saveTimeout); }
    // The first retry delay (tests).
    void setRetryDelayMs(unsigned int ms) { m_retryFirstMs = ms; }
    const std::map<std::string, std::unique_ptr<ServiceEntry>>& entries() const { return m_entries; }

private:
    struct FileConfig {
        std::map<std::string, nlohmann::json> topics;
        int versionMajor = 0;
        int versionMinor = 0;
    };

    void onState(ServiceEntry& entry, const char* payload, unsigned int length);
    void onConfig(ServiceEntry& entry, const char* topic, const char* payload, unsigned int length);
    void saveCheck();
    bool hasChanges(ServiceEntry& entry);
    bool save();
    FileConfig readFileConfig(const std::string& name);
    std::string activeSlot();

    std::unique_ptr<TimeoutCb> m_saveTimeout;
    unsigned int m_retryFirstMs = RETRY_FIRST_MS;
    // The wait before the next retry; 0 while the last save did not fail.
    unsigned int m_retryDelayMs = 0;
    std::map<std::string, std::unique_ptr<ServiceEntry>> m_entries;
    ICfghubd* m_daemon;
};
