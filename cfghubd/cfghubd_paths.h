#pragma once

#include <string>

// The files and directories of the function-data daemon. The defaults live below
// oxio::config::DEFAULT_CONFIG_PATH (moved by OX_CONFIG_PATH); the U-Boot environment's
// configuration file is "/etc/fw_env.config" unless OX_FW_ENV_CONFIG names another.
struct CfghubdPaths {
    std::string configDir;       // ends with "/"
    std::string serviceA;        // configDir + "service_a"
    std::string serviceB;        // configDir + "service_b"
    std::string serviceLink;     // configDir + "service", a symbolic link to one slot
    std::string factorySettings; // configDir + "factory_settings.dat"
    std::string fwEnvConfig;

    static CfghubdPaths fromConfigDir(std::string configDir, std::string fwEnvConfig);
    // Built once, on first use, from the configuration paths and the environment.
    static const CfghubdPaths& defaults();
};
