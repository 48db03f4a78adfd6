/*
 * Checks over the system bus whether every service a systemd target requires is active. The
 * constructor reads the target's Requires list, keeps a unit proxy for each name containing
 * ".service", and runs one check. check reads each unit's ActiveState and appends "name: state" to
 * m_failures for each unit that is not active. reportFailures logs that list.
 */
#include "fwswapd/target_health_check.h"

#include "liboxio/runtime/log.h"

#include <sdbus-c++/Types.h>

TargetHealthCheck::TargetHealthCheck(const std::string& target)
{
    m_connection = sdbus::createSystemBusConnection();
    m_manager = sdbus::createProxy(*m_connection, SYSTEMD_SERVICE, SYSTEMD_OBJECT);
    auto targetUnit = unitProxy(target);
    const auto requires_ =
        targetUnit->getProperty("Requires").onInterface(SYSTEMD_UNIT_INTERFACE).get<std::vector<std::string>>();
    for (const auto& name : requires_) {
        // This is a substring match, so units of other types are skipped.
        if (name.find(".service") != std::string::npos) {
            m_units.emplace_back(name, unitProxy(name));
        }
    }
    // The failures from this first check stay in m_failures until clearFailures is called.
    check();
}

std::unique_ptr<sdbus::IProxy> TargetHealthCheck::unitProxy(const std::string& unit)
{
    sdbus::ObjectPath path;
    // An error reply here throws sdbus::Error out of the constructor.
    m_manager->callMethod("GetUnit").onInterface(SYSTEMD_MANAGER_INTERFACE).withArguments(unit).storeResultsTo(path);
    return sdbus::createProxy(*m_connection, SYSTEMD_SERVICE, path);
}

bool TargetHealthCheck::check()
{
    bool allActive = true;
    for (const auto& [name, proxy] : m_units) {
        const auto state = proxy->getProperty("ActiveState").onInterface(SYSTEMD_UNIT_INTERFACE).get<std::string>();
        // Any state other than exactly "active", including "activating", counts as a failure. With
        // no services, the check passes.
        if (state != "active") {
            allActive = false;
            m_failures.push_back(name + ": " + state);
        }
    }
    return allActive;
}

void TargetHealthCheck::reportFailures() const
{
    for (const auto& failure : m_failures) {
        // Each entry is printed with no newline added.
        oxio::Log::printOxSystemLog(5, "%s", failure.c_str());
    }
}

std::vector<std::string> TargetHealthCheck::units() const
{
    std::vector<std::string> names;
    for (const auto& unit : m_units) {
        names.push_back(unit.first);
    }
    return names;
}
