#include "fwswapd/boot_env.h"

#include "liboxio/runtime/log.h"

#include <cstdlib>
#include <stddef.h>
#include <libuboot.h>

namespace {

// An opened environment; released on every path out.
class UBootContext {
public:
    explicit UBootContext(const std::string& configPath)
    {
        int rc = libuboot_initialize(&m_ctx, nullptr);
        if (rc < 0) {
            oxio::Log::printOxSystemLog(3, "Failed to initialize U-Boot context: %i\n", rc);
            m_ctx = nullptr;
            return;
        }
        rc = libuboot_read_config(m_ctx, configPath.c_str());
        if (rc < 0) {
            oxio::Log::printOxSystemLog(3, "Failed to read U-Boot config: %i\n", rc);
            release();
            return;
        }
        rc = libuboot_open(m_ctx);
        if (rc < 0) {
            oxio::Log::printOxSystemLog(3, "Failed to open U-Boot environment: %i\n", rc);
            release();
            return;
        }
        m_opened = true;
    }

    ~UBootContext() { release(); }
    UBootContext(const UBootContext&) = delete;
    UBootContext& operator=(const UBootContext&) = delete;

    uboot_ctx* get() const { return m_opened ? m_ctx : nullptr; }

private:
    void release()
    {
        if (m_ctx == nullptr) {
            return;
        }
        if (m_opened) {
            libuboot_close(m_ctx);
        }
        libuboot_exit(m_ctx);
        m_ctx = nullptr;
        m_opened = false;
    }

    uboot_ctx* m_ctx = nullptr;
    bool m_opened = false;
};

} // namespace

UBootEnv::UBootEnv(std::string configPath) : m_configPath(std::move(configPath))
{
    if (m_configPath.empty()) {
        const char* fromEnvironment = std::getenv(CONFIG_PATH_ENV);
        m_configPath = fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : DEFAULT_CONFIG_PATH;
    }
}

bool UBootEnv::getBootEnv(const std::string& name, std::string& value)
{
    char* found = nullptr;
    {
        UBootContext context(m_configPath);
        if (context.get() == nullptr) {
            return false;
        }
        found = libuboot_get_env(context.get(), name.c_str());
    }
    if (found == nullptr) {
        oxio::Log::printOxSystemLog(5, "Failed to get environment variable: %s\n", name.c_str());
        return false;
    }
    value = found;
    std::free(found);
    return true;
}

bool UBootEnv::setBootEnv(const std::string& name, const std::string& value)
{
    UBootContext context(m_configPath);
    if (context.get() == nullptr) {
        return false;
    }
    if (libuboot_set_env(context.get(), name.c_str(), value.c_str()) != 0) {
        oxio::Log::printOxSystemLog(3, "Failed to set environment variable: %s\n", name.c_str());
        return false;
    }
    if (libuboot_env_store(context.get()) != 0) {
        oxio::Log::printOxSystemLog(3, "Failed to flush environment variable: %s\n", name.c_str());
        return false;
    }
    return true;
}

