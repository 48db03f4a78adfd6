#pragma once

#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Whether the services a systemd target requires are running, read over the system bus.
class TargetHealthCheck {
public:
    static constexpr const char* SYSTEMD_SERVICE = "org.freedesktop.systemd1";
    static constexpr const char* SYSTEMD_OBJECT = "/org/freedesktop/systemd1";
    static constexpr const char* SYSTEMD_MANAGER_INTERFACE = "org.freedesktop.systemd1.Manager";
    static constexpr const char* SYSTEMD_UNIT_INTERFACE = "org.freedesktop.systemd1.Unit";

    // Collects the services `target` requires and checks once. Throws sdbus::Error when
    // systemd cannot be asked.
    explicit TargetHealthCheck(const std::string& target);

    // True when every collected service is "active"; each one that is not adds
    // "<unit>: <state>" to failures(). Throws sdbus::Error.
    bool check();
    void clearFailures() { m_failures.clear(); }
    // Writes every failure text to the system log.
    void reportFailures() const;

    const std::vector<std::string>& failures() const { return m_failures; }
    std::vector<std::string> units() const;

private:
    std::unique_ptr<sdbus::IProxy> unitProxy(const std::string& unit);

    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IProxy> m_manager;
    std::vector<std::pair<std::string, std::unique_ptr<sdbus::IProxy>>> m_units;
    std::vector<std::string> m_failures;
};
