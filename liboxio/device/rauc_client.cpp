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

RaucInspectResult raucInspectBundle(sdbus::IProxy& proxy, const std::string& location, RaucBundleInfo& info)
{
    Dictionary result;
    try {
        proxy.callMethod("InspectBundle")
            .onInterface(Rauc::DBUS_INTERFACE)
            .withArguments(location, Dictionary{})
            .storeResultsTo(result);
        try {
            return readUpdateEntry(result, info);
        } catch (const std::exception&) {
            // An entry of another type than the installer documents.
            return RaucInspectResult::NoUpdateEntry;
        }
    } catch (const sdbus::Error& error) {
        if (error.getName() != UNKNOWN_METHOD) {
            return RaucInspectResult::DBusError;
        }
    } catch (const std::exception&) {
        return RaucInspectResult::DBusError;
    }
    try {
        std::string compatible;
        std::string version;
        proxy.callMethod("Info").onInterface(Rauc::DBUS_INTERFACE).withArguments(location).storeResultsTo(
            compatible, version);
        info.version = version;
        info.compatible = compatible;
        return RaucInspectResult::Ok;
    } catch (const std::exception&) {
        return RaucInspectResult::DBusError;
    }
}

RaucClient::RaucClient(sdbus::IConnection* connection)
{
    try {
        if (connection == nullptr) {
            m_ownConnection = sdbus::createSystemBusConnection();
            connection = m_ownConnection.get();
        }
        m_proxy = sdbus::createProxy(*connection, Rauc::DBUS_SERVICE, Rauc::DBUS_OBJECT);
    } catch (const std::exception&) {
        m_proxy.reset();
    }
}

RaucClient::~RaucClient()
{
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
