#pragma once

#include "liboxio/device/boot_env.h"
#include "cfghubd/cfghubd_paths.h"
#include "cfghubd/datfile_handler.h"
#include "cfghubd/i_cfghubd.h"
#include "cfghubd/live_configuration.h"

#include <memory>
#include <string>
#include <vector>

class Epoll;
class Mqtt;
class TimerFd;

// The function-data daemon: owns the configuration slots and the service link, the .dat
// file handler, the live configuration, the MQTT client and the boot environment.
class Cfghubd : public ICfghubd {
public:
    static constexpr const char* FACTORY_SETTINGS_VARIABLE = "button_factory_settings";
    static constexpr const char* MQTT_PORT_ENV = "OX_MQTT_PORT";

    // Null loop and timer mean the process defaults.
    explicit Cfghubd(CfghubdPaths paths = CfghubdPaths::defaults(), Epoll* loop = nullptr, TimerFd* timer = nullptr);
    ~Cfghubd() override;

    bool setup() override;
    bool checkFactorySettings() override;
    bool isLiveConfigurationEnabled() override { return true; }
    std::vector<std::string> getServices() override;
    int getDeviceCode() override { return 165; }
    bool setActiveServiceLink(const std::string& slotPath) override;
    const std::string& getConfigPath() override { return m_paths.configDir; }
    const std::string& getServiceAPath() override { return m_paths.serviceA; }
    const std::string& getServiceBPath() override { return m_paths.serviceB; }
    const std::string& getServiceLinkPath() override { return m_paths.serviceLink; }
    const std::string& getFactorySettingsPath() override { return m_paths.factorySettings; }
    Mqtt* mqtt(Mqtt* replacement = nullptr) override;
    Epoll* eventLoop() override;

    oxio::BootEnv* bootEnv(oxio::BootEnv* replacement = nullptr);
    // A non-null argument replaces the handler (tests put seams in it).
    DatfileHandler* datfileHandler(DatfileHandler* replacement = nullptr);
    LiveConfiguration* liveConfiguration() { return m_liveConfiguration.get(); }
    const CfghubdPaths& paths() const { return m_paths; }

protected:
    // Directories, the link and the boot environment: the set-up steps without MQTT.
    bool prepareSlots();

private:
    std::unique_ptr<DatfileHandler> m_datfileHandler;
    std::unique_ptr<LiveConfiguration> m_liveConfiguration;
    std::unique_ptr<Mqtt> m_mqtt;
    std::unique_ptr<oxio::BootEnv> m_bootEnv;
    CfghubdPaths m_paths;
    Epoll* m_loop;
    TimerFd* m_timer;
};
