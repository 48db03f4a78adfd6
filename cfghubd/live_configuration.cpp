/*
 * Keeps each running service's live configuration values received over MQTT, and writes them into
 * the service files in the background. setup subscribes each service's state and get-all config
 * topics. onConfig stores values by topic. onState drops a service's values when it stops and
 * schedules a save when it starts running with values pending. saveCheck compares the values with
 * the files behind the link, and save writes the merged or copied files into the inactive slot
 * before switching the link. A failed save is retried with a doubling delay.
 */
#include "cfghubd/live_configuration.h"

#include "cfghubd/dat_file.h"
#include "cfghubd/datfile_handler.h"
#include "cfghubd/i_cfghubd.h"
#include "cfghubd/slot_files.h"
#include "liboxio/marshal/marshaller_functiondata.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/mqtt/service_config_topics.h"
#include "liboxio/runtime/log.h"

#include <algorithm>
#include <unistd.h>

using oxio::Log;
using json = nlohmann::json;

namespace {

bool isRunning(const std::optional<DaemonState>& state)
{
    // A service that has reported no state yet counts as not running.
    return state && *state == DaemonStateEnum::RUNNING;
}

// A stored value that never goes into a file: removed or unparsable.
bool isDropped(const json& value)
{
    // An empty config payload stores null, meaning the topic was removed. A payload that is too
    // deep or not JSON stores discarded.
    return value.is_null() || value.is_discarded();
}

} // namespace

LiveConfiguration::LiveConfiguration(ICfghubd* daemon) : m_daemon(daemon) {}

LiveConfiguration::~LiveConfiguration() = default;

bool LiveConfiguration::setup()
{
    // A repeated setup replaces all entries. Each entry is heap-owned, so the raw pointer captured
    // in its callbacks stays valid while it is in the map.
    m_entries.clear();
    Mqtt* client = m_daemon->mqtt();
    for (const std::string& name : m_daemon->getServices()) {
        auto entry = std::make_unique<ServiceEntry>();
        ServiceEntry* raw = entry.get();
        entry->name = name;
        entry->stateSub = client->subscribeCb(oxio::ServiceConfigTopics::state(name),
            [this, raw](const char*, const char* payload, unsigned int length) { onState(*raw, payload, length); }, 0);
        entry->configSub = client->subscribeCb(oxio::ServiceConfigTopics::configGetAll(name),
            [this, raw](const char* topic, const char* payload, unsigned int length) {
                onConfig(*raw, topic, payload, length);
            },
            0);
        m_entries[name] = std::move(entry);
    }
    return true;
}

void LiveConfiguration::configurationReplaced()
{
    for (auto& [name, entry] : m_entries) {
        // After a .dat apply, the stored values describe the old files. Clearing them keeps a
        // later save from writing them over the applied configuration.
        entry->live.clear();
    }
}

bool LiveConfiguration::triggerSaveLiveConfiguration(unsigned int delayMs)
{
    // A zero delay saves synchronously, right now.
    if (delayMs == 0) {
        saveCheck();
        return true;
    }
    // Only one save timer exists at a time. Triggers while it is pending neither restart nor
    // postpone it.
    if (!m_saveTimeout) {
        Log::printOxSystemLog(7, "triggered saving live-config in %u\n", delayMs);
        m_saveTimeout = Timeout::createTimeoutCb(delayMs, [this]() { saveCheck(); }, *m_daemon->eventLoop());
        // A timer that could not be attached is dropped, so the next trigger can try again.
        if (!m_saveTimeout->attached()) {
            m_saveTimeout.reset();
        }
    }
    return savePending();
}

void LiveConfiguration::onState(ServiceEntry& entry, const char* payload, unsigned int length)
{
    DaemonState state;
    if (!MarshallerFunctiondata::parseDaemonState(payload, length, state)) {
        // A non-empty payload that does not parse is ignored. An empty payload counts as INACTIVE.
        if (length != 0) {
            return;
        }
        state = DaemonState(DaemonStateEnum::INACTIVE);
    }
    if (state == DaemonStateEnum::RUNNING) {
        // The save is scheduled only on the change into RUNNING, and only when values are already
        // stored.
        if (!isRunning(entry.state) && !entry.live.empty()) {
            triggerSaveLiveConfiguration(SAVE_DELAY_MS);
        }
    } else {
        // Values of a service that is not running are never saved, so they are dropped.
        entry.live.clear();
    }
    entry.state = state;
}

void LiveConfiguration::onConfig(ServiceEntry& entry, const char* topic, const char* payload, unsigned int length)
{
    json value;
    if (length != 0) {
        std::string text(payload, length);
        // The depth is counted before parsing, because the parser recurses per level. A value that
        // is too deep is stored as discarded, not parsed.
        value = DatFile::nestingDepth(text, DatFile::MAX_NESTING_DEPTH) > DatFile::MAX_NESTING_DEPTH
            ? json(json::value_t::discarded)
            : json::parse(text, nullptr, false);
    }
    entry.live[topic] = std::move(value);
    if (isRunning(entry.state)) {
        triggerSaveLiveConfiguration(SAVE_DELAY_MS);
    }
}

std::string LiveConfiguration::activeSlot()
{
    std::string inactive = DatfileHandler::inactiveSlot(*m_daemon);
    return inactive == m_daemon->getServiceAPath() ? m_daemon->getServiceBPath() : m_daemon->getServiceAPath();
}

LiveConfiguration::FileConfig LiveConfiguration::readFileConfig(const std::string& name)
{
    FileConfig result;
    std::string text = readServiceFile(name);
    // An empty, too deep, unparsable or invalid file gives an untouched FileConfig.
    if (text.empty() || DatFile::nestingDepth(text, DatFile::MAX_NESTING_DEPTH) > DatFile::MAX_NESTING_DEPTH) {
        return result;
    }
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || document.is_null() || !MarshallerFunctiondata::validateDaemonConfig(document)) {
        return result;
    }
    for (const auto& [topic, value] : document["configuration"].items()) {
        result.topics[topic] = value;
    }
    // Missing version fields read as 0.
    result.versionMajor = document.value("version_major", 0);
    result.versionMinor = document.value("version_minor", 0);
    return result;
}

bool LiveConfiguration::hasChanges(ServiceEntry& entry)
{
    FileConfig file = readFileConfig(entry.name);
    // A file not at version 1.0 counts as changed, so that it is rewritten in that form.
    if (file.versionMajor != 1 || file.versionMinor != 0) {
        return true;
    }
    for (const auto& [topic, value] : entry.live) {
        auto found = file.topics.find(topic);
        // Example: a null value for a topic the file lacks is no change. A differing value, or any
        // discarded value, is a change.
        if (found == file.topics.end() ? !value.is_null() : found->second != value || value.is_discarded()) {
            return true;
        }
    }
    return false;
}

void LiveConfiguration::saveCheck()
{
    bool changes = false;
    for (auto& [name, entry] : m_entries) {
        if (isRunning(entry->state) && hasChanges(*entry)) {
            changes = true;
        }
    }
    bool failed = false;
    if (!changes) {
        Log::printOxSystemLog(7, "live-config no new configuration\n");
    } else if (!save()) {
        Log::printOxSystemLog(3, "error save live-config failed\n");
        failed = true;
    }
    // The timer is cleared before any retry. triggerSaveLiveConfiguration only creates a timer
    // when none is pending.
    m_saveTimeout.reset();
    if (!failed) {
        m_retryDelayMs = 0;
        return;
    }
    // Backoff: the first retry waits m_retryFirstMs, or at least 1 ms, and each later one doubles
    // up to RETRY_MAX_MS. Example with 1000: 1000, 2000, 4000 and so on.
    m_retryDelayMs = m_retryDelayMs == 0 ? std::max(m_retryFirstMs, 1u) : std::min(m_retryDelayMs * 2, RETRY_MAX_MS);
    triggerSaveLiveConfiguration(m_retryDelayMs);
}

bool LiveConfiguration::save()
{
    Log::printOxSystemLog(7, "saving live-config to disk\n");
    std::string slot = DatfileHandler::inactiveSlot(*m_daemon);
    // Every service gets a file in the fresh slot, because the link will point only there.
    SlotFiles::recreateDirectory(slot);
    for (auto& [name, entry] : m_entries) {
        // Services that are not running keep the active slot's file unchanged.
        if (!isRunning(entry->state)) {
            bool copied = false;
            if (!copyServiceFile(name, copied)) {
                return false;
            }
            Log::printOxSystemLog(7, "saving live-config: %s copied %s(state)\n", name.c_str(),
                copied ? "" : "nothing - no file found ");
            continue;
        }
        FileConfig file = readFileConfig(name);
        bool changed = file.versionMajor != 1 || file.versionMinor != 0;
        for (const auto& [topic, value] : entry->live) {
            auto found = file.topics.find(topic);
            if (found == file.topics.end() || found->second != value || value.is_discarded()) {
                // Removing a topic that the file does not have changes nothing.
                if (found == file.topics.end() && value.is_null()) {
                    continue;
                }
                file.topics[topic] = value;
                changed = true;
            }
        }
        if (changed) {
            Log::printOxSystemLog(7, "saving live-config: %s updated\n", name.c_str());
            json configuration = json::object();
            for (const auto& [topic, value] : file.topics) {
                // Null and discarded values leave the topic out of the written file, which removes
                // it from the configuration.
                if (!isDropped(value)) {
                    configuration[topic] = value;
                }
            }
            // Rewritten files always carry version 1.0.
            json document = {{"configuration", std::move(configuration)}, {"version_major", 1}, {"version_minor", 0}};
            if (!writeServiceFile(name, document)) {
                Log::printOxSystemLog(3, "ERROR saving live-config: creating new configfile for %s\n", name.c_str());
                return false;
            }
        } else {
            bool copied = false;
            if (!copyServiceFile(name, copied)) {
                return false;
            }
            Log::printOxSystemLog(7, "saving live-config: %s copied %s(no new data)\n", name.c_str(),
                copied ? "" : "nothing - no file found ");
        }
    }
    Log::printOxSystemLog(7, "saving live-config: switching config link to: %s\n", slot.c_str());
    // The switch result is not checked. The stored values are cleared either way, now that they
    // are in the files.
    switchToInactiveSlot();
    for (auto& [name, entry] : m_entries) {
        entry->live.clear();
    }
    return true;
}

bool LiveConfiguration::switchToInactiveSlot()
{
    return m_daemon->setActiveServiceLink(DatfileHandler::inactiveSlot(*m_daemon));
}

bool LiveConfiguration::writeServiceFile(const std::string& name, const json& document)
{
    std::string path = DatfileHandler::inactiveSlot(*m_daemon) + "/" + name + ".json";
    // Removing the old file first makes the write create a new file rather than truncate one that
    // others may still have open.
    unlink(path.c_str());
    return DatFile::writeFile(path, document.dump(4));
}

bool LiveConfiguration::copyServiceFile(const std::string& name, bool& copied)
{
    std::string from = activeSlot() + "/" + name + ".json";
    std::string to = DatfileHandler::inactiveSlot(*m_daemon) + "/" + name + ".json";
    int error = 0;
    // A missing source file is no failure: copied then reports false, and the caller logs that
    // nothing was copied.
    if (!SlotFiles::copyFile(from, to, copied, error)) {
        Log::printOxSystemLog(3, "ERROR failed to copy configuration from service %s\n", name.c_str());
        return false;
    }
    return true;
}

std::string LiveConfiguration::readServiceFile(const std::string& name)
{
    return SlotFiles::readText(activeSlot() + "/" + name + ".json");
}
