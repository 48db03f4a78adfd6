/*
 * Reads and writes single U-Boot environment variables through oxio::BootEnv, and turns each
 * failed step into one system log line and a false result. openContext builds a new context for
 * every call and returns it only when loading the configuration succeeded. getBootEnv and
 * setBootEnv each open one context, make one access and let the unique_ptr release it on return,
 * so no context is shared between calls.
 */
#include "fwswapd/boot_env.h"

#include "liboxio/device/boot_env.h"
#include "liboxio/runtime/log.h"

#include <memory>

namespace {

// A context of its own for one access, with this daemon's log lines; null when it failed.
std::unique_ptr<oxio::BootEnv> openContext(const std::string& configPath)
{
    auto env = std::make_unique<oxio::BootEnv>();
    int code = 0;
    // load names the step that failed and fills `code` with the library's error number. Initialize
    // gets its own message, and any other step other than None is logged as a config read failure.
    switch (env->load(configPath, code)) {
    case oxio::BootEnv::Step::None:
        return env;
    case oxio::BootEnv::Step::Initialize:
        oxio::Log::printOxSystemLog(3, "Failed to initialize U-Boot context: %i\n", code);
        return nullptr;
    default:
        oxio::Log::printOxSystemLog(3, "Failed to read U-Boot config: %i\n", code);
        return nullptr;
    }
}

void logOpenFailure(int code)
{
    oxio::Log::printOxSystemLog(3, "Failed to open U-Boot environment: %i\n", code);
}

} // namespace

UBootEnv::UBootEnv(std::string configPath) : m_configPath(std::move(configPath))
{
    // The path is resolved once, at construction. Every later access uses the stored m_configPath.
    if (m_configPath.empty()) {
        m_configPath = oxio::BootEnv::configFileFromEnvironment();
    }
}

bool UBootEnv::getBootEnv(const std::string& name, std::string& value)
{
    std::unique_ptr<oxio::BootEnv> env = openContext(m_configPath);
    if (!env) {
        return false;
    }
    std::optional<std::string> found;
    int code = 0;
    // Any step other than None from read is logged as an open failure, whichever step it was.
    if (env->read(name, found, code) != oxio::BootEnv::Step::None) {
        logOpenFailure(code);
        return false;
    }
    // An absent variable is not a library error. It is logged at level 5 rather than 3, and
    // `value` is left as the caller passed it.
    if (!found) {
        oxio::Log::printOxSystemLog(5, "Failed to get environment variable: %s\n", name.c_str());
        return false;
    }
    value = std::move(*found);
    return true;
}

bool UBootEnv::setBootEnv(const std::string& name, const std::string& value)
{
    std::unique_ptr<oxio::BootEnv> env = openContext(m_configPath);
    if (!env) {
        return false;
    }
    int code = 0;
    // write reports the failing step. Open and Set get their own messages, and every other
    // non-None step is logged as a flush failure.
    switch (env->write(name, value, code)) {
    case oxio::BootEnv::Step::None:
        return true;
    case oxio::BootEnv::Step::Open:
        logOpenFailure(code);
        return false;
    case oxio::BootEnv::Step::Set:
        oxio::Log::printOxSystemLog(3, "Failed to set environment variable: %s\n", name.c_str());
        return false;
    default:
        oxio::Log::printOxSystemLog(3, "Failed to flush environment variable: %s\n", name.c_str());
        return false;
    }
}
