/*
 * Adds SD card handling to the daemon's setup: each SD status message is parsed, and only a change
 * from unmounted to mounted starts an automatic .dat load from the card. The load first asks
 * systemd, a bounded number of times with blocking pauses, whether the autoload unit is active,
 * then hands the file to the .dat handler, whose callback renames it on success so the next mount
 * finds nothing to load.
 */
#include "cfghubd/pyr_cfghubd.h"

#include "liboxio/marshal/marshaller_peripheral.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/log.h"

#include <cstdio>
#include <sys/stat.h>
#include <thread>

using oxio::Log;

PyrCfghubd::~PyrCfghubd()
{
    // Ends the subscription before the other members go: by declaration order it would otherwise
    // outlive the target query that its callback reaches through performDatFileAutoLoad().
    m_sdSub.reset();
}

std::vector<std::string> PyrCfghubd::getServices()
{
    return {"time", "net", "can", "jobrund"};
}

ISystemdTargetQuery* PyrCfghubd::targetQuery(ISystemdTargetQuery* replacement)
{
    // A replacement takes ownership and drops the previous query; without one, the systemd query
    // is created on the daemon's loop on first use and kept.
    if (replacement != nullptr) {
        m_targetQuery.reset(replacement);
    } else if (!m_targetQuery) {
        m_targetQuery = std::make_unique<SystemdTargetQuery>(eventLoop());
    }
    return m_targetQuery.get();
}

bool PyrCfghubd::setup()
{
    if (!Cfghubd::setup()) {
        return false;
    }
    m_sdSub = mqtt()->subscribeCb(MarshallerPeripheral::TOPICSTR_PERIPHERAL_SD_INFO,
        [this](const char*, const char* payload, unsigned int length) { onSdInfo(payload, length); }, 0);
    return true;
}

void PyrCfghubd::onSdInfo(const char* payload, unsigned int length)
{
    SdCardStatusInfo info;
    // An invalid payload leaves m_sdMounted as it was.
    if (!MarshallerPeripheral::parseSdStatus(payload, length, info)) {
        Log::printOxSystemLog(3, "cfghubd failed to validate sd card info\n");
        return;
    }
    bool wasMounted = m_sdMounted;
    m_sdMounted = info.mounted;
    // Only the edge loads: the messages mounted, mounted, unmounted, mounted start two loads,
    // because an unmount re-arms the load for the next insertion.
    if (info.mounted && !wasMounted) {
        performDatFileAutoLoad(info.mountpoint);
    }
}

void PyrCfghubd::performDatFileAutoLoad(const std::string& mountPoint)
{
    std::string datDir = mountPoint + "/dat/";
    std::string file = datDir + AUTOLOAD_FILE;
    struct stat info {};
    // No autoload file, or one already renamed after a successful load: nothing to do.
    if (stat(file.c_str(), &info) != 0) {
        return;
    }
    Log::printOxUserLog(6, "auto-loading .dat file from sd\n");
    // Blocks the calling thread: up to seven queries, each negative one followed by a pause (3.5 s
    // of pauses at the default 500 ms). The load goes ahead after the last attempt whatever the
    // answer.
    for (int attempt = 1; attempt <= TARGET_QUERY_ATTEMPTS; ++attempt) {
        if (targetQuery()->isUnitActive(AUTOLOAD_UNIT)) {
            break;
        }
        if (m_queryPause.count() > 0) {
            std::this_thread::sleep_for(m_queryPause);
        }
    }
    std::string loaded = datDir + AUTOLOADED_FILE;
    // The paths are captured by value because the callback may run after this method has returned.
    datfileHandler()->load(file, [file, loaded](DatFileLoadStatus status) {
        if (status == DatFileLoadStatus::OK) {
            std::rename(file.c_str(), loaded.c_str());
            Log::printOxUserLog(5, "success auto-load dat file from sd\n");
        } else {
            Log::printOxUserLog(3, "failed auto-load dat file from sd (%i)\n", static_cast<int>(status));
        }
    });
}
