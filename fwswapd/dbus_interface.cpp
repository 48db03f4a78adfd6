/*
 * Talks to the RAUC installer over D-Bus through the single proxy in m_proxy. connect creates the
 * proxy, routes the "Completed" signal to the update manager on the proxy's own thread and logs
 * the running version. installBundle and getLastError throw a Disconnected sdbus::Error when there
 * is no proxy. The other methods return false or "" in that case. Both bundle checks go through
 * oxio::raucInspectBundle.
 */
#include "fwswapd/dbus_interface.h"

#include "fwswapd/update_manager.h"
#include "liboxio/device/rauc.h"
#include "liboxio/device/rauc_client.h"
#include "liboxio/runtime/log.h"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/Types.h>

#include <map>
#include <vector>

namespace {

using Dictionary = std::map<std::string, sdbus::Variant>;
using SlotStatus = std::vector<sdbus::Struct<std::string, Dictionary>>;

sdbus::IProxy& requireProxy(const std::unique_ptr<sdbus::IProxy>& proxy)
{
    if (!proxy) {
        throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "not connected to the installer");
    }
    return *proxy;
}

} // namespace

DBusInterface::~DBusInterface()
{
    // Stops the signal thread before anything it calls goes away.
    m_proxy.reset();
}

bool DBusInterface::connect(UpdateManager* updateManager)
{
    try {
        m_proxy = sdbus::createProxy(oxio::Rauc::DBUS_SERVICE, oxio::Rauc::DBUS_OBJECT);
        // The lambda captures the raw pointer and passes the installer's result code on unchanged.
        // A null manager makes the signal a no-op.
        m_proxy->uponSignal("Completed").onInterface(oxio::Rauc::DBUS_INTERFACE).call([updateManager](int32_t result) {
            if (updateManager != nullptr) {
                updateManager->onInstallCompleted(result);
            }
        });
        // Registration is finished only after the handler is attached, so no "Completed" is
        // dispatched before the handler exists.
        m_proxy->finishRegistration();
    } catch (const std::exception&) {
        // After any failure m_proxy is null, so later calls take the not-connected paths.
        m_proxy.reset();
        return false;
    }
    // getCurrentVersion catches its own sdbus errors, so an unreachable installer only logs an
    // empty version here.
    const std::string version = getCurrentVersion();
    oxio::Log::printOxUserLog(5, "system is running on version: %s\n", version.c_str());
    return true;
}

void DBusInterface::installBundle(std::string location)
{
    // The empty dictionary passes no install options.
    requireProxy(m_proxy).callMethod("InstallBundle").onInterface(oxio::Rauc::DBUS_INTERFACE).withArguments(location,
        Dictionary{});
}

std::string DBusInterface::getLastError()
{
    return requireProxy(m_proxy)
        .getProperty("LastError")
        .onInterface(oxio::Rauc::DBUS_INTERFACE)
        .get<std::string>();
}

std::string DBusInterface::getCurrentVersion()
{
    try {
        SlotStatus slots;
        requireProxy(m_proxy).callMethod("GetSlotStatus").onInterface(oxio::Rauc::DBUS_INTERFACE).storeResultsTo(slots);
        for (const auto& slot : slots) {
            const std::string& name = slot.get<0>();
            const Dictionary& status = slot.get<1>();
            // rfind at position 0 is a prefix test: "rootfs.1" passes and "appfs.1" does not.
            if (name.rfind("rootfs", 0) != 0) {
                continue;
            }
            const auto state = status.find("state");
            // The first rootfs slot whose state is "booted" decides the result. If that slot has
            // no "bundle.version", "" is returned and no further slots are looked at.
            if (state == status.end() || oxio::Rauc::getType<std::string>(state->second) != "booted") {
                continue;
            }
            const auto version = status.find("bundle.version");
            return version != status.end() ? oxio::Rauc::getType<std::string>(version->second) : std::string();
        }
    } catch (const sdbus::Error& error) {
        // Only sdbus::Error is caught here. Its name and message are logged, and "" is returned.
        oxio::Log::printOxUserLog(5, "error in obtaining current system version: %s %s\n", error.getName().c_str(),
            error.getMessage().c_str());
    }
    return {};
}

bool DBusInterface::inspectBundle(std::string location, std::string& version, std::string& compatible)
{
    // Both fields are cleared first, so after a failure only what the inspection filled in
    // remains.
    version.clear();
    compatible.clear();
    if (!m_proxy) {
        return false;
    }
    oxio::RaucBundleInfo info;
    const auto result = oxio::raucInspectBundle(*m_proxy, location, info);
    version = info.version;
    compatible = info.compatible;
    // An Ok result alone is not enough: an empty compatible string also yields false.
    return result == oxio::RaucInspectResult::Ok && !compatible.empty();
}

bool DBusInterface::isBundle(std::string path)
{
    std::string refusal;
    // The refusal text is discarded.
    return isBundle(std::move(path), refusal);
}

bool DBusInterface::isBundle(std::string path, std::string& refusal)
{
    refusal.clear();
    if (!m_proxy) {
        refusal = "not connected to the installer";
        return false;
    }
    oxio::RaucBundleInfo info;
    // Only DBusError gives false. Every other inspection result counts as a bundle, with `refusal`
    // filled in by raucInspectBundle.
    return oxio::raucInspectBundle(*m_proxy, path, info, &refusal) != oxio::RaucInspectResult::DBusError;
}
