#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oxtest {

// A small systemd manager on the private bus, written from what the health check expects:
// "GetUnit" on the manager, "Requires" and "ActiveState" on the units. The test declares
// the units before start() and changes their states at any time.
class SystemdStandIn {
public:
    SystemdStandIn();
    ~SystemdStandIn();
    SystemdStandIn(const SystemdStandIn&) = delete;
    SystemdStandIn& operator=(const SystemdStandIn&) = delete;

    void addUnit(const std::string& name, const std::string& state, std::vector<std::string> requires_ = {});
    void start();

    void setActiveState(const std::string& name, const std::string& state);
    // The unit reads "activating" for the first `reads` - 1 reads of its state, then "active".
    void activeFromRead(const std::string& name, unsigned int reads);
    unsigned int stateReads(const std::string& name) const;

private:
    struct Unit {
        std::string state;
        std::vector<std::string> requires_;
        unsigned int reads = 0;
        unsigned int activeFrom = 0;
        std::unique_ptr<sdbus::IObject> object;
    };
    static std::string objectPath(const std::string& name);

    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IObject> m_manager;
    mutable std::mutex m_mutex;
    std::map<std::string, Unit> m_units;
};

} // namespace oxtest
