/*
 * Derives every daemon path from one configuration directory, adding a trailing "/" when it is
 * missing, so "" gives "/service_a". defaults builds its set once in a function-local static,
 * which C++ initialises once even with concurrent first callers.
 */
#include "cfghubd/cfghubd_paths.h"

#include "liboxio/device/boot_env.h"
#include "liboxio/mqtt/config_paths.h"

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
    static const CfghubdPaths paths =
        fromConfigDir(oxio::config::DEFAULT_CONFIG_PATH, oxio::BootEnv::configFileFromEnvironment());
    return paths;
}
