#pragma once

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

// The U-Boot environment through libubootenv. Every access opens a context of its own and
// releases it again, so accesses from different threads need no lock of ours.
class UBootEnv : public IBootEnv {
public:
    static constexpr const char* DEFAULT_CONFIG_PATH = "/etc/fw_env.config";
    // Environment variable that replaces DEFAULT_CONFIG_PATH.
    static constexpr const char* CONFIG_PATH_ENV = "OX_FW_ENV_CONFIG";

    // An empty path takes CONFIG_PATH_ENV, else DEFAULT_CONFIG_PATH.
    explicit UBootEnv(std::string configPath = {});

    bool getBootEnv(const std::string& name, std::string& value) override;
    bool setBootEnv(const std::string& name, const std::string& value) override;

    const std::string& configPath() const { return m_configPath; }

private:
    std::string m_configPath;
};
