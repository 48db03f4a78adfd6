/*
 * Fixes the configuration directory during static initialization from OX_CONFIG_PATH and lets
 * setConfigPath() replace it. The service directory is always rebuilt from it.
 */
#include "liboxio/mqtt/config_paths.h"

#include <cstdlib>

namespace oxio::config {

namespace {

std::string withSlash(std::string path)
{
    // An empty path falls back to the built-in default. For example, "/tmp/cfg" becomes
    // "/tmp/cfg/", which gives the service path "/tmp/cfg/service/".
    if (path.empty()) {
        return BUILTIN_CONFIG_PATH;
    }
    if (path.back() != '/') {
        path.push_back('/');
    }
    return path;
}

std::string configPathAtLoad()
{
    const char* fromEnvironment = std::getenv(CONFIG_PATH_ENV);
    return withSlash(fromEnvironment != nullptr ? fromEnvironment : "");
}

} // namespace

std::string DEFAULT_CONFIG_PATH = configPathAtLoad();
// Defined after DEFAULT_CONFIG_PATH in the same translation unit, so it is initialized from the
// already computed value.
std::string DEFAULT_SERVICE_CONFIG_PATH = DEFAULT_CONFIG_PATH + SERVICE_DIR_NAME;

void setConfigPath(const std::string& path)
{
    DEFAULT_CONFIG_PATH = withSlash(path);
    DEFAULT_SERVICE_CONFIG_PATH = DEFAULT_CONFIG_PATH + SERVICE_DIR_NAME;
}

} // namespace oxio::config
