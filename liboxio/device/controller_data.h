#pragma once

#include <string>

namespace oxio {

// Directory production writes the per-device data files into.
inline constexpr const char* CONTROLLER_DATA_PATH = "/mnt/data/device/";
// Environment variable that replaces CONTROLLER_DATA_PATH (used by tests).
inline constexpr const char* CONTROLLER_DATA_PATH_ENV = "OX_CONTROLLER_DATA_PATH";

// The controller data directory in use, always ending in '/'.
std::string controllerDataPath();

// First line of the controller data file `name` without a trailing carriage return;
// the empty string (logged) when the file is missing or empty.
std::string _cdGet(std::string name);
// These keep a trailing carriage return of the line.
std::string cdGetSerialNumber();
std::string cdGetMacAddress();
std::string cdGetHotspotPassword();

} // namespace oxio
