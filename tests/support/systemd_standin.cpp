/*
 * Serves a systemd-like manager on a system-bus connection under the name
 * org.freedesktop.systemd1. GetUnit maps a declared unit name to its object path, and each unit
 * object answers Requires and ActiveState from the shared unit map. Units must be declared before
 * start(), since start() creates one bus object for each unit present at that moment; the later
 * setters only change map entries. Every map access, from the test thread or from the event-loop
 * thread, holds m_mutex.
 */
#include "support/systemd_standin.h"

#include "liboxio/daemon/systemd_unit_path.h"

namespace oxtest {

namespace {

constexpr const char* MANAGER = "org.freedesktop.systemd1.Manager";
constexpr const char* UNIT = "org.freedesktop.systemd1.Unit";

} // namespace

SystemdStandIn::SystemdStandIn() = default;

// Leaves the event loop before the unit objects, the manager and then the connection are released,
// because the handlers capture this and read the unit map.
SystemdStandIn::~SystemdStandIn()
{
    if (m_connection) {
        m_connection->leaveEventLoop();
    }
    for (auto& [name, unit] : m_units) {
        unit.object.reset();
    }
    m_manager.reset();
    m_connection.reset();
}

std::string SystemdStandIn::objectPath(const std::string& name)
{
    return oxio::systemdUnitObjectPath(name);
}

// Adding a name again overwrites its state and requirements but keeps its read count and
// activeFrom, because operator[] reuses the existing entry.
void SystemdStandIn::addUnit(const std::string& name, const std::string& state, std::vector<std::string> requires_)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Unit& unit = m_units[name];
    unit.state = state;
    unit.requires_ = std::move(requires_);
}

void SystemdStandIn::start()
{
    m_connection = sdbus::createSystemBusConnection("org.freedesktop.systemd1");
    m_manager = sdbus::createObject(*m_connection, "/org/freedesktop/systemd1");
    // Undeclared names fail with the NoSuchUnit error rather than returning a path.
    m_manager->registerMethod("GetUnit")
        .onInterface(MANAGER)
        .withInputParamNames("name")
        .withOutputParamNames("unit")
        .implementedAs([this](const std::string& name) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_units.count(name) == 0) {
                throw sdbus::Error("org.freedesktop.systemd1.NoSuchUnit", "Unit " + name + " not loaded.");
            }
            return sdbus::ObjectPath(objectPath(name));
        });
    m_manager->finishRegistration();

    // Only units declared by now get an object; a unit added after start() is known to GetUnit but
    // nothing answers at its path.
    for (auto& [name, unit] : m_units) {
        unit.object = sdbus::createObject(*m_connection, objectPath(name));
        // The getters capture the name, not the entry, and look it up under the lock on each read.
        const std::string unitName = name;
        unit.object->registerProperty("Requires").onInterface(UNIT).withGetter([this, unitName]() {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_units.at(unitName).requires_;
        });
        unit.object->registerProperty("ActiveState").onInterface(UNIT).withGetter([this, unitName]() {
            std::lock_guard<std::mutex> lock(m_mutex);
            Unit& u = m_units.at(unitName);
            ++u.reads;
            // The read being answered is already counted: with activeFrom 3 the reads give
            // activating, activating, active. With activeFrom 0 the stored state is returned.
            if (u.activeFrom != 0) {
                return std::string(u.reads >= u.activeFrom ? "active" : "activating");
            }
            return u.state;
        });
        unit.object->finishRegistration();
    }
    // The loop runs on a thread of its own, which is why every handler locks m_mutex.
    m_connection->enterEventLoopAsync();
}

// Clears any activeFrom countdown so the fixed state is returned again; the read count is kept. An
// unknown name throws std::out_of_range from at().
void SystemdStandIn::setActiveState(const std::string& name, const std::string& state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_units.at(name).state = state;
    m_units.at(name).activeFrom = 0;
}

void SystemdStandIn::activeFromRead(const std::string& name, unsigned int reads)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_units.at(name).activeFrom = reads;
}

unsigned int SystemdStandIn::stateReads(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units.at(name).reads;
}

} // namespace oxtest
