#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace oxtest {

// A small installer object on the private bus, written from what the update daemon
// expects of RAUC: "InstallBundle", "InspectBundle", "GetSlotStatus", "LastError" and the
// "Completed" signal. The test sets the answers and reads what was asked. Its calls are
// served on a thread of its own; everything here is safe from the test thread.
class RaucStandIn {
public:
    using Dictionary = std::map<std::string, sdbus::Variant>;
    using Slot = sdbus::Struct<std::string, Dictionary>;

    RaucStandIn();
    ~RaucStandIn();
    RaucStandIn(const RaucStandIn&) = delete;
    RaucStandIn& operator=(const RaucStandIn&) = delete;

    // Takes the installer's name on the system bus (DBUS_SYSTEM_BUS_ADDRESS).
    void start();

    // The answer to "InspectBundle"; none: an error "de.pengutronix.rauc.Error.Failed".
    void setInspectResult(std::optional<Dictionary> result);
    // {"update": {"version": v, "compatible": c}}
    static Dictionary inspectResult(const std::string& version, const std::string& compatible);
    void setSlots(std::vector<Slot> slots);
    static Slot slot(const std::string& name, const std::string& state, const std::string& bundleVersion = {});
    // A non-empty error name makes "InstallBundle" fail with it.
    void setInstallError(const std::string& name);
    // When set, every accepted installation completes at once with this result and error.
    void setAutoComplete(std::optional<int> result, const std::string& lastError = {});

    // Sets "LastError" and emits "Completed".
    void complete(int result, const std::string& lastError);

    std::vector<std::string> installCalls() const;
    std::vector<std::string> inspectCalls() const;

private:
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IObject> m_object;
    mutable std::mutex m_mutex;
    std::optional<Dictionary> m_inspectResult;
    std::vector<Slot> m_slots;
    std::string m_installError;
    std::optional<int> m_autoResult;
    std::string m_autoError;
    std::string m_lastError;
    std::vector<std::string> m_installCalls;
    std::vector<std::string> m_inspectCalls;
};

} // namespace oxtest
