#pragma once

#include "cfghubd/cfghubd.h"
#include "cfghubd/systemd_target_query.h"
#include "liboxio/mqtt/mqtt_subscription.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The variant of the device with an SD card slot: its own service set, no live
// configuration, and a .dat file on an inserted card is loaded once.
class PyrCfghubd : public Cfghubd {
public:
    static constexpr const char* AUTOLOAD_UNIT = "ox-dat-services.target";
    static constexpr const char* AUTOLOAD_FILE = "rvk_autoload.dat";
    static constexpr const char* AUTOLOADED_FILE = "rvk_loaded.dat";
    static constexpr int TARGET_QUERY_ATTEMPTS = 7;

    using Cfghubd::Cfghubd;
    ~PyrCfghubd() override;

    bool setup() override;
    bool isLiveConfigurationEnabled() override { return false; }
    std::vector<std::string> getServices() override;
    int getDeviceCode() override { return 164; }

    ISystemdTargetQuery* targetQuery(ISystemdTargetQuery* replacement = nullptr);
    // The pause after each negative answer of the target query (blocking).
    void setTargetQueryPause(std::chrono::milliseconds pause) { m_queryPause = pause; }

    void onSdInfo(const char* payload, unsigned int length);
    void performDatFileAutoLoad(const std::string& mountPoint);

private:
    std::unique_ptr<MqttSubCb> m_sdSub;
    bool m_sdMounted = false;
    std::unique_ptr<ISystemdTargetQuery> m_targetQuery;
    std::chrono::milliseconds m_queryPause{500};
};
