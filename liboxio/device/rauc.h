#pragma once

#include <sdbus-c++/Types.h>

// Names of the bundle installer RAUC on the system D-Bus.
namespace oxio::Rauc {

inline constexpr const char* DBUS_SERVICE = "de.pengutronix.rauc";
inline constexpr const char* DBUS_OBJECT = "/";
inline constexpr const char* DBUS_INTERFACE = "de.pengutronix.rauc.Installer";

// The content of a value RAUC hands out in a variant. Some of its dictionaries wrap the
// value in one more variant; that one is unwrapped first. Like sdbus::Variant::get, this
// throws sdbus::Error when the content is not a T.
template <typename T>
T getType(const sdbus::Variant& value)
{
    if (value.peekValueType() == "v") {
        return value.get<sdbus::Variant>().get<T>();
    }
    return value.get<T>();
}

} // namespace oxio::Rauc
