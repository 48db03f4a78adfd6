/*
 * Asks the RAUC installer over D-Bus for a bundle's version and compatible string.
 * raucInspectBundle first calls "InspectBundle" and reads its "update" dictionary. Only an
 * UnknownMethod reply falls through to the older "Info" call; any other failure becomes DBusError
 * through one shared lambda. RaucClient holds a proxy, plus the connection when none is given, and
 * hands its calls to raucInspectBundle.
 */
#include "liboxio/device/rauc_client.h"

#include "liboxio/device/rauc.h"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Types.h>

#include <map>

namespace oxio {

namespace {

constexpr const char* UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";

using Dictionary = std::map<std::string, sdbus::Variant>;

RaucInspectResult readUpdateEntry(const Dictionary& result, RaucBundleInfo& info)
{
    const auto update = result.find("update");
    if (update == result.end()) {
        return RaucInspectResult::NoUpdateEntry;
    }
    const Dictionary entry = Rauc::getType<Dictionary>(update->second);
    const auto version = entry.find("version");
    const auto compatible = entry.find("compatible");
    if (version == entry.end() || compatible == entry.end()) {
        return RaucInspectResult::NoUpdateEntry;
    }
    info.version = Rauc::getType<std::string>(version->second);
    info.compatible = Rauc::getType<std::string>(compatible->second);
    return RaucInspectResult::Ok;
}

} // namespace

RaucInspectResult raucInspectBundle(sdbus::IProxy& proxy, const std::string& location, RaucBundleInfo& info,
    std::string* error)
{
    // Prefers the D-Bus error's message and falls back to what() when the exception is not an
    // sdbus::Error or its message is empty.
    auto refused = [error](const std::exception& what) {
        if (error != nullptr) {
            const auto* dbusError = dynamic_cast<const sdbus::Error*>(&what);
            *error = dbusError != nullptr && !dbusError->getMessage().empty() ? dbusError->getMessage()
                                                                               : std::string(what.what());
        }
        return RaucInspectResult::DBusError;
    };
    Dictionary result;
    try {
        proxy.callMethod("InspectBundle")
            .onInterface(Rauc::DBUS_INTERFACE)
            .withArguments(location, Dictionary{})
            .storeResultsTo(result);
        // A separate try keeps a type mismatch inside the answer from reaching the handlers below,
        // which would report it as a D-Bus failure.
        try {
            return readUpdateEntry(result, info);
        } catch (const std::exception&) {
            // An entry of another type than the installer documents.
            return RaucInspectResult::NoUpdateEntry;
        }
    } catch (const sdbus::Error& failure) {
        // Only UnknownMethod leaves the try without returning, so control reaches the "Info"
        // fallback solely in that case.
        if (failure.getName() != UNKNOWN_METHOD) {
            return refused(failure);
        }
    } catch (const std::exception& failure) {
        return refused(failure);
    }
    try {
        std::string compatible;
        std::string version;
        // "Info" answers compatible before version, hence the order of the out-arguments.
        proxy.callMethod("Info").onInterface(Rauc::DBUS_INTERFACE).withArguments(location).storeResultsTo(
            compatible, version);
        info.version = version;
        info.compatible = compatible;
        return RaucInspectResult::Ok;
    } catch (const std::exception& failure) {
        return refused(failure);
    }
}

RaucClient::RaucClient(sdbus::IConnection* connection)
{
    try {
        if (connection == nullptr) {
            // The connection created here is kept in a member so it stays alive as long as the
            // proxy built on it.
            m_ownConnection = sdbus::createSystemBusConnection();
            connection = m_ownConnection.get();
        }
        m_proxy = sdbus::createProxy(*connection, Rauc::DBUS_SERVICE, Rauc::DBUS_OBJECT);
    } catch (const std::exception&) {
        // A failed connection or proxy leaves m_proxy empty, which usable() and inspectBundle
        // report.
        m_proxy.reset();
    }
}

RaucClient::~RaucClient()
{
    // The proxy is released before the connection it was created on.
    m_proxy.reset();
    m_ownConnection.reset();
}

RaucInspectResult RaucClient::inspectBundle(const std::string& location, RaucBundleInfo& info)
{
    if (!m_proxy) {
        return RaucInspectResult::DBusError;
    }
    return raucInspectBundle(*m_proxy, location, info);
}

} // namespace oxio
