#include "cfghubd/cfghubd_paths.h"

#include "cfghubd/boot_env.h"
#include "liboxio/mqtt/config_paths.h"

#include <cstdlib>

CfghubdPaths CfghubdPaths::fromConfigDir(std::string configDir, std::string fwEnvConfig)
{
    if (configDir.empty() || configDir.back() != '/') {
        configDir += "/";
    }
    CfghubdPaths paths;
    paths.configDir = configDir;
    paths.serviceA = configDir + "service_a";
    paths.serviceB = configDir + "service_b";
    paths.serviceLink = configDir + "service";
    paths.factorySettings = configDir + "factory_settings.dat";
    paths.fwEnvConfig = std::move(fwEnvConfig);
    return paths;
}

const CfghubdPaths& CfghubdPaths::defaults()
{
    static const CfghubdPaths paths = []() {
        const char* fwEnv = std::getenv(FW_ENV_CONFIG_ENV);
        return fromConfigDir(oxio::config::DEFAULT_CONFIG_PATH,
            fwEnv != nullptr && *fwEnv != '\0' ? fwEnv : oxio::BootEnv::DEFAULT_CONFIG_FILE);
    }();
    return paths;
}
