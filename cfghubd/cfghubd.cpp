/*
 * Owns the function-data daemon's resources and sets them up in order. prepareSlots creates the
 * slot directories, repairs the service link and initialises the boot environment. Then the MQTT
 * client is set up on the event loop and timer, and the .dat handler is set up. Live configuration
 * is created only after all of these succeed, and the factory-settings request is checked last.
 * The MQTT client, boot environment and event loop are created on first use unless a replacement
 * was given.
 */
#include "cfghubd/cfghubd.h"

#include "cfghubd/slot_files.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/timer_fd.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using oxio::Log;

Cfghubd::Cfghubd(CfghubdPaths paths, Epoll* loop, TimerFd* timer)
    : m_datfileHandler(std::make_unique<DatfileHandler>(this)), m_paths(std::move(paths)), m_loop(loop),
      m_timer(timer)
{
}

Cfghubd::~Cfghubd()
{
    // Subscriptions detach from the client, so they go first.
    m_liveConfiguration.reset();
    // The handler and then the client follow, so the client outlives both objects that were built
    // with this daemon.
    m_datfileHandler.reset();
    m_mqtt.reset();
}

std::vector<std::string> Cfghubd::getServices()
{
    return {"time", "net", "can", "backend", "datalog", "coe", "notify", "modbus", "misc"};
}

Epoll* Cfghubd::eventLoop()
{
    // A null loop becomes the process default on first use and is kept from then on.
    if (m_loop == nullptr) {
        m_loop = Epoll::getDefaultHandle();
    }
    return m_loop;
}

Mqtt* Cfghubd::mqtt(Mqtt* replacement)
{
    if (replacement != nullptr) {
        // The daemon takes ownership of a replacement and deletes the previous client.
        m_mqtt.reset(replacement);
    } else if (!m_mqtt) {
        m_mqtt = std::make_unique<Mqtt>(nullptr, true);
        MqttSettings settings = MqttSettings::createConfigFromRuntime();
        // OX_MQTT_PORT overrides the runtime port only when it is set and non-empty. It is read
        // with atoi, so "1884" gives 1884.
        if (const char* port = std::getenv(MQTT_PORT_ENV); port != nullptr && *port != '\0') {
            settings.port = std::atoi(port);
        }
        m_mqtt->setMqttSettings(std::move(settings));
    }
    return m_mqtt.get();
}

oxio::BootEnv* Cfghubd::bootEnv(oxio::BootEnv* replacement)
{
    if (replacement != nullptr) {
        m_bootEnv.reset(replacement);
    } else if (!m_bootEnv) {
        m_bootEnv = std::make_unique<oxio::BootEnv>();
    }
    return m_bootEnv.get();
}

DatfileHandler* Cfghubd::datfileHandler(DatfileHandler* replacement)
{
    // Unlike the other accessors, a null argument creates nothing and just returns the current
    // handler.
    if (replacement != nullptr) {
        m_datfileHandler.reset(replacement);
    }
    return m_datfileHandler.get();
}

bool Cfghubd::setActiveServiceLink(const std::string& slotPath)
{
    std::string tmp = m_paths.serviceLink + ".tmp";
    // A leftover temporary link is removed first because symlink fails on an existing path. The
    // rename then swaps the link in one step, so the service link always names some target.
    unlink(tmp.c_str());
    if (symlink(slotPath.c_str(), tmp.c_str()) != 0) {
        Log::printOxSystemLog(3, "failed to create tmp sysmlink to: %s\n", slotPath.c_str());
        return false;
    }
    if (rename(tmp.c_str(), m_paths.serviceLink.c_str()) != 0) {
        Log::printOxSystemLog(3, "failed to rename service.tmp to service\n");
        return false;
    }
    SlotFiles::fsyncDirectory(m_paths.serviceLink);
    SlotFiles::fsyncDirectory(m_paths.configDir);
    return true;
}

bool Cfghubd::prepareSlots()
{
    // mkdir results are ignored, so directories that already exist are fine.
    mkdir(m_paths.configDir.c_str(), 0755);
    mkdir(m_paths.serviceA.c_str(), 0755);
    mkdir(m_paths.serviceB.c_str(), 0755);
    std::string target = SlotFiles::readLink(m_paths.serviceLink);
    std::string name = SlotFiles::lastComponent(target);
    // A target whose last component names neither slot is reset to slot A. The result of that
    // reset is not checked, and only the boot environment's init decides the return value.
    if (name.find("service_a") == std::string::npos && name.find("service_b") == std::string::npos) {
        Log::printOxSystemLog(3, "error active symlink is invalid (%s), setting link to A\n", target.c_str());
        setActiveServiceLink(m_paths.serviceA);
    }
    return bootEnv()->init(m_paths.fwEnvConfig);
}

bool Cfghubd::setup()
{
    bool ok = prepareSlots();
    TimerFd* timer = m_timer != nullptr ? m_timer : TimerFd::getDefLowPrecTimer();
    // Each step is called before `&& ok` is evaluated, so every step runs even after an earlier
    // one fails, and all errors are logged before setup returns false.
    ok = mqtt()->setup(eventLoop(), timer) && ok;
    ok = m_datfileHandler->setup() && ok;
    if (!ok) {
        Log::printOxSystemLog(3, "error failed to setup cfgupdd\n");
        return false;
    }
    if (isLiveConfigurationEnabled()) {
        m_liveConfiguration = std::make_unique<LiveConfiguration>(this);
        if (!m_liveConfiguration->setup()) {
            Log::printOxSystemLog(3, "error failed to setup live-config\n");
            return false;
        }
        // From here on, each configuration the handler applies is also passed to the live
        // configuration.
        m_datfileHandler->setAppliedHook([this]() { m_liveConfiguration->configurationReplaced(); });
    }
    // Its result is ignored, so a factory reset that cannot be read or applied does not fail
    // setup.
    checkFactorySettings();
    Log::printOxSystemLog(6, "cfghubd running\n");
    return true;
}

bool Cfghubd::checkFactorySettings()
{
    std::optional<bool> requested;
    if (!bootEnv()->getBool(FACTORY_SETTINGS_VARIABLE, requested)) {
        Log::printOxSystemLog(3,
            "error failed to determine if factory-settings should be applied, failed to read boot-env\n");
        return false;
    }
    // An absent variable, or one that is false, means nothing to do, and the function returns
    // false.
    if (!requested || !*requested) {
        return false;
    }
    Log::printOxUserLog(5, "applying factory settings\n");
    m_datfileHandler->loadFactorySettings(getFactorySettingsPath(), nullptr);
    // Reset to "false" so the factory settings are not loaded again on the next start. A failed
    // reset is only logged and the call still returns true.
    if (!bootEnv()->setString(FACTORY_SETTINGS_VARIABLE, "false")) {
        Log::printOxSystemLog(3, "error failed to reset boot environment varialbe %s to false!\n",
            FACTORY_SETTINGS_VARIABLE);
    }
    return true;
}
