#pragma once

#include <optional>
#include <string>

struct uboot_ctx;

namespace oxio {

// Variables of the U-Boot environment through libubootenv. The environment is opened for
// each access and closed again, so the boot loader and the fw_* tools see every change
// at once.
class BootEnv {
public:
    static constexpr const char* DEFAULT_CONFIG_FILE = "/etc/fw_env.config";

    BootEnv() = default;
    virtual ~BootEnv();
    BootEnv(const BootEnv&) = delete;
    BootEnv& operator=(const BootEnv&) = delete;

    // Reads the library's configuration file (the devices or files of the environment).
    bool init(const std::string& configFile);

    // Each getter clears `value` first and leaves it empty when the variable does not
    // exist; false when the environment cannot be read or the text has the wrong form.
    virtual bool getBool(const std::string& name, std::optional<bool>& value);
    virtual bool getInteger(const std::string& name, std::optional<int>& value);
    virtual bool getString(const std::string& name, std::optional<std::string>& value);
    virtual bool setString(const std::string& name, const std::string& value);

    bool initialised() const { return m_ctx != nullptr; }

private:
    // Opens the environment for one access; on failure logs `failure` (a format with the
    // error code, -1 without a context).
    bool open(const char* failure);

    uboot_ctx* m_ctx = nullptr;
};

} // namespace oxio
