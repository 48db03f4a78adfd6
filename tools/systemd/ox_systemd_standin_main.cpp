// ox-systemd-standin --units DIR: a stand-in for the systemd manager on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS), for demos on machines where the gateway's units do not run
// under systemd. It answers what the update daemon's health check and the configuration
// daemon's target query ask: "GetUnit" on the manager, "Requires" and "ActiveState" on the
// units of DIR (see systemd_unit_directory.h). It takes the bus name once every unit is
// registered, so a client that sees the name finds the units.
#include "tools/systemd/systemd_unit_directory.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* SERVICE = "org.freedesktop.systemd1";
constexpr const char* MANAGER_OBJECT = "/org/freedesktop/systemd1";
constexpr const char* MANAGER = "org.freedesktop.systemd1.Manager";
constexpr const char* UNIT = "org.freedesktop.systemd1.Unit";

int usage(const char* program, int status)
{
    std::fprintf(status == 0 ? stdout : stderr, "usage: %s --units DIR\n", program);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return usage(argv[0], 0);
    }
    if (argc != 3 || std::strcmp(argv[1], "--units") != 0) {
        return usage(argv[0], 2);
    }
    const SystemdUnitDirectory units(argv[2]);
    const std::vector<std::string> names = units.names();

    try {
        std::unique_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
        std::unique_ptr<sdbus::IObject> manager = sdbus::createObject(*connection, MANAGER_OBJECT);
        manager->registerMethod("GetUnit")
            .onInterface(MANAGER)
            .withInputParamNames("name")
            .withOutputParamNames("unit")
            .implementedAs([&units](const std::string& name) {
                if (!units.read(name)) {
                    throw sdbus::Error("org.freedesktop.systemd1.NoSuchUnit", "Unit " + name + " not loaded.");
                }
                return sdbus::ObjectPath(SystemdUnitDirectory::objectPath(name));
            });
        manager->finishRegistration();

        std::vector<std::unique_ptr<sdbus::IObject>> objects;
        for (const std::string& name : names) {
            auto object = sdbus::createObject(*connection, SystemdUnitDirectory::objectPath(name));
            object->registerProperty("Id").onInterface(UNIT).withGetter([name]() { return name; });
            object->registerProperty("Requires").onInterface(UNIT).withGetter([&units, name]() {
                const auto unit = units.read(name);
                return unit ? unit->requires_ : std::vector<std::string>{};
            });
            object->registerProperty("ActiveState").onInterface(UNIT).withGetter([&units, name]() {
                const auto unit = units.read(name);
                return unit ? SystemdUnitDirectory::activeState(*unit) : std::string("inactive");
            });
            object->finishRegistration();
            objects.push_back(std::move(object));
        }
        connection->requestName(SERVICE);
        std::printf("ox-systemd-standin: %zu units of %s on the system bus\n", names.size(), argv[2]);
        std::fflush(stdout);
        connection->enterEventLoop();
    } catch (const sdbus::Error& error) {
        std::fprintf(stderr, "ox-systemd-standin: %s: %s\n", error.getName().c_str(), error.getMessage().c_str());
        return 1;
    }
    return 0;
}
