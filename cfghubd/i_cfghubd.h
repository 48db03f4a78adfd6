#pragma once

class Epoll;
class Mqtt;

#include <string>
#include <vector>

// What the parts of the function-data daemon need from the daemon itself.
class ICfghubd {
public:
    virtual ~ICfghubd() = default;

    virtual bool setup() = 0;
    virtual bool checkFactorySettings() = 0;
    virtual bool isLiveConfigurationEnabled() = 0;
    // The services whose configuration a .dat file carries.
    virtual std::vector<std::string> getServices() = 0;
    // The device code .dat files must carry.
    virtual int getDeviceCode() = 0;
    // Points the service link at `slotPath` atomically and durably.
    virtual bool setActiveServiceLink(const std::string& slotPath) = 0;
    virtual const std::string& getConfigPath() = 0;
    virtual const std::string& getServiceAPath() = 0;
    virtual const std::string& getServiceBPath() = 0;
    virtual const std::string& getServiceLinkPath() = 0;
    virtual const std::string& getFactorySettingsPath() = 0;
    // The daemon's MQTT client: a non-null argument replaces it (taking ownership); one is
    // created when none exists.
    virtual Mqtt* mqtt(Mqtt* replacement = nullptr) = 0;
    // The loop every part of the daemon runs on.
    virtual Epoll* eventLoop() = 0;
};
