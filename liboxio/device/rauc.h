#pragma once

// Names of the bundle installer RAUC on the system D-Bus.
namespace oxio::Rauc {

inline constexpr const char* DBUS_SERVICE = "de.pengutronix.rauc";
inline constexpr const char* DBUS_OBJECT = "/";
inline constexpr const char* DBUS_INTERFACE = "de.pengutronix.rauc.Installer";

} // namespace oxio::Rauc
