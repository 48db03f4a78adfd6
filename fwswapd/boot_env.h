#pragma once

#include "liboxio/device/boot_env.h"

#include <string>

// Access to the boot loader's environment variables.
class IBootEnv {
public:
    virtual ~IBootEnv() = default;
    // False when the variable cannot be read (the reason is logged).
    virtual bool getBootEnv(const std::string& name, std::string& value) = 0;
    // False when the variable cannot be written (the reason is logged).
    virtual bool setBootEnv(const std::string& name, const std::string& value) = 0;
};

// The U-Boot environment through liboxio's wrapper, with this daemon's log lines. Every
// access opens a context of its own and releases it again, so accesses from different
// threads (the loop, the health check, the installer's completion) need no lock of ours.
class UBootEnv : public IBootEnv {
public:
    static constexpr const char* DEFAULT_CONFIG_PATH = oxio::BootEnv::DEFAULT_CONFIG_FILE;
    // Environment variable that replaces DEFAULT_CONFIG_PATH.
    static constexpr const char* CONFIG_PATH_ENV = oxio::BootEnv::CONFIG_FILE_ENV;

    // An empty path takes CONFIG_PATH_ENV, else DEFAULT_CONFIG_PATH.
    explicit UBootEnv(std::string configPath = {});

    bool getBootEnv(const std::string& name, std::string& value) override;
    bool setBootEnv(const std::string& name, const std::string& value) override;

    const std::string& configPath() const { return m_configPath; }

private:
    std::string m_configPath;
};
