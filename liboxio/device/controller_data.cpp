/*
 * Reads per-device data files from the controller data directory, one value per file, taken from
 * its first line.
 */
#include "liboxio/device/controller_data.h"

#include "liboxio/runtime/log.h"

#include <cstdlib>
#include <fstream>

namespace oxio {

namespace {

std::string readFirstLine(const std::string& name, bool stripCarriageReturn)
{
    std::ifstream file(controllerDataPath() + name);
    std::string line;
    // A missing file and an empty one both give the empty string and a log line at level 0.
    if (!file.is_open() || !std::getline(file, line)) {
        Log::printOxSystemLog(0, "error in controller data: %s not existing\n", name.c_str());
        return {};
    }
    if (stripCarriageReturn && !line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace

std::string controllerDataPath()
{
    const char* dir = std::getenv(CONTROLLER_DATA_PATH_ENV);
    if (dir == nullptr || *dir == '\0') {
        return CONTROLLER_DATA_PATH;
    }
    std::string path(dir);
    // Callers append a file name directly, so "/tmp/cd" becomes "/tmp/cd/" and
    // "/tmp/cd/serial_number" follows from it.
    if (path.back() != '/') {
        path += '/';
    }
    return path;
}

std::string _cdGet(std::string name)
{
    return readFirstLine(name, true);
}

std::string cdGetSerialNumber()
{
    return readFirstLine("serial_number", false);
}

std::string cdGetMacAddress()
{
    return readFirstLine("mac_address", false);
}

std::string cdGetHotspotPassword()
{
    // Goes through _cdGet, so unlike the serial number and MAC address a trailing carriage return
    // is stripped.
    return _cdGet("hotspot_password");
}

} // namespace oxio
