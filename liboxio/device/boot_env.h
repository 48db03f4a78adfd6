#pragma once

#include <optional>
#include <string>

struct uboot_ctx;

namespace oxio {

// Variables of the U-Boot environment through libubootenv: the one wrapper of the library.
// The environment is opened for each access and closed again, so the boot loader and the
// fw_* tools see every change at once. One object is one library context: threads that
// access the environment side by side use an object each.
class BootEnv {
public:
    static constexpr const char* DEFAULT_CONFIG_FILE = "/etc/fw_env.config";
    // Environment variable that replaces DEFAULT_CONFIG_FILE.
    static constexpr const char* CONFIG_FILE_ENV = "OX_FW_ENV_CONFIG";

    // CONFIG_FILE_ENV when it is set and not empty, else DEFAULT_CONFIG_FILE.
    static std::string configFileFromEnvironment();

    // The step of an access that failed; the library's code comes with it. For callers
    // that word their own log lines.
    enum class Step {
        None,       // no failure
        Initialize, // libuboot_initialize
        ReadConfig, // libuboot_read_config
        Open,       // libuboot_open (or no context)
        Set,        // libuboot_set_env
        Store,      // libuboot_env_store
    };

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

    // The same accesses without log lines: the failing step and the library's code.
    Step load(const std::string& configFile, int& code);
    // An absent variable leaves `value` empty and is no failure.
    Step read(const std::string& name, std::optional<std::string>& value, int& code);
    Step write(const std::string& name, const std::string& value, int& code);

private:
    void release();
    // Opens the environment for one access; false (and the library's code) when it cannot.
    bool open(int& code);

    uboot_ctx* m_ctx = nullptr;
};

} // namespace oxio
