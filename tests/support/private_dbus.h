#pragma once

#include "support/temp_dir.h"

#include <string>
#include <sys/types.h>

namespace oxtest {

// A private dbus-daemon of the system type (allow-all policy) for tests. start() points
// DBUS_SYSTEM_BUS_ADDRESS at it, so every system-bus connection made afterwards in this
// process and in its children goes there; the destructor restores the variable and stops
// the daemon.
class PrivateDbus {
public:
    PrivateDbus() = default;
    ~PrivateDbus();
    PrivateDbus(const PrivateDbus&) = delete;
    PrivateDbus& operator=(const PrivateDbus&) = delete;

    // False (with the reason in error()) when the daemon cannot be started.
    bool start();
    void stop();

    const std::string& address() const { return m_address; }
    const std::string& error() const { return m_error; }

private:
    TempDir m_dir;
    std::string m_address;
    std::string m_error;
    pid_t m_pid = -1;
    bool m_hadAddress = false;
    std::string m_oldAddress;
};

} // namespace oxtest
