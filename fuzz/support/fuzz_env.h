#pragma once

// Process set-up shared by the fuzz targets: schemas from the source tree, no log output,
// no system bus, and every file the code under test writes in one private directory.

#include "liboxio/runtime/log.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace oxfuzz {

// The private directory of this process ("ox-fuzz-<pid>"), created on first use: in memory
// when /dev/shm exists, so that the daemons' fsync calls cost nothing.
inline const std::string& workDir()
{
    static const std::string dir = [] {
        std::error_code error;
        const std::string base =
            std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        std::string path = base + "/ox-fuzz-" + std::to_string(getpid());
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

inline void quietEnvironment()
{
    setenv("OX_JSON_SCHEMA_PATH", OX_FUZZ_SCHEMA_DIR, 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ox-fuzz-bus", 1);
    setenv("OX_CONFIG_PATH", (workDir() + "/config/").c_str(), 1);
    setenv("OX_CAN_TMP_PATH", (workDir() + "/can/").c_str(), 1);
    setenv("OX_EVENTLOG_PATH", (workDir() + "/eventlog/").c_str(), 1);
    setenv("OX_CAN_FIRMWARE_FILE", (workDir() + "/can_firmware.bin").c_str(), 1);
    setenv("OX_SD_FIRMWARE_FILE", (workDir() + "/sd/firmware.bin").c_str(), 1);
    oxio::Log::setLogNone();
}

} // namespace oxfuzz
