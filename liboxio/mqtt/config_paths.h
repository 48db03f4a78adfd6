#pragma once

#include <string>

// Where the device keeps its configuration. The service directory is a link that the
// function-data daemon switches between two slot directories; the configuration file of
// service N is DEFAULT_SERVICE_CONFIG_PATH + N + ".json".
//
// Both paths are set when the library is loaded: DEFAULT_CONFIG_PATH is the value of the
// environment variable OX_CONFIG_PATH when that is set and not empty (a missing final "/"
// is added), otherwise "/mnt/data/config/". Tests and demos may move both with
// setConfigPath() before anything reads them.
namespace oxio::config {

inline constexpr const char* CONFIG_PATH_ENV = "OX_CONFIG_PATH";
inline constexpr const char* BUILTIN_CONFIG_PATH = "/mnt/data/config/";
inline constexpr const char* SERVICE_DIR_NAME = "service/";

extern std::string DEFAULT_CONFIG_PATH;
extern std::string DEFAULT_SERVICE_CONFIG_PATH;

// Sets DEFAULT_CONFIG_PATH to `path` (with a final "/" added when missing) and
// DEFAULT_SERVICE_CONFIG_PATH to it followed by "service/". An empty path restores the
// built-in default.
void setConfigPath(const std::string& path);

} // namespace oxio::config
