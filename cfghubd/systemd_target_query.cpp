/*
 * Checks a systemd unit's state by reading its ActiveState property over a system bus connection
 * opened for this call and closed when it returns.
 */
#include "cfghubd/systemd_target_query.h"

#include "cfghubd/sdbus_connection.h"
#include "liboxio/daemon/systemd_unit_path.h"
#include "liboxio/runtime/log.h"

#include <sdbus-c++/sdbus-c++.h>

using oxio::Log;

std::string SystemdTargetQuery::unitObjectPath(const std::string& unit)
{
    return oxio::systemdUnitObjectPath(unit);
}

bool SystemdTargetQuery::isUnitActive(const std::string& unit)
{
    try {
        // The connection is served by m_loop, or by the default loop when that is null, only while
        // this call runs. Any sd-bus error, from connecting to reading the property, is logged and
        // counts as inactive.
        SdbusConnection bus(sdbus::createSystemBusConnection(), m_loop);
        auto proxy = sdbus::createProxy(bus.connection(), "org.freedesktop.systemd1", unitObjectPath(unit));
        sdbus::Variant state = proxy->getProperty("ActiveState").onInterface("org.freedesktop.systemd1.Unit");
        return state.get<std::string>() == "active";
    } catch (const sdbus::Error& error) {
        Log::printOxSystemLog(3, "error in checking for %s: %s %s\n", unit.c_str(), error.getName().c_str(),
            error.getMessage().c_str());
        return false;
    }
}
