#pragma once

#include <string>

class Epoll;

// Asks systemd over the system D-Bus whether a unit is active.
class ISystemdTargetQuery {
public:
    virtual ~ISystemdTargetQuery() = default;
    // True when the unit's "ActiveState" is "active"; a D-Bus error counts as false.
    virtual bool isUnitActive(const std::string& unit) = 0;
};

// The query through a system bus connection made for the call (DBUS_SYSTEM_BUS_ADDRESS
// moves the bus).
class SystemdTargetQuery : public ISystemdTargetQuery {
public:
    explicit SystemdTargetQuery(Epoll* loop = nullptr) : m_loop(loop) {}
    bool isUnitActive(const std::string& unit) override;

    // "/org/freedesktop/systemd1/unit/" + the unit name with every character outside
    // [A-Za-z0-9] written as "_" and two hexadecimal digits.
    static std::string unitObjectPath(const std::string& unit);

private:
    Epoll* m_loop;
};
