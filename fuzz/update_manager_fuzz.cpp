// Every MQTT payload handler of the update manager, called directly: the first byte picks
// the handler, the rest is the payload. The installer is a stand-in that accepts
// everything, and nothing is published (no MQTT client).
#include "fwswapd/command_runner.h"
#include "fwswapd/dbus_interface.h"
#include "fwswapd/restart.h"
#include "fwswapd/update_manager.h"
#include "liboxio/runtime/log.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Reports an installed version of 1.2.3 and, for any bundle it inspects, version 1.3.0 with
// compatible "pyr" and success; installing does nothing and the last error is always empty.
class QuietInstaller : public DBusInterface {
public:
    void installBundle(std::string) override {}
    std::string getLastError() override { return {}; }
    std::string getCurrentVersion() override { return "1.2.3"; }
    bool inspectBundle(std::string, std::string& version, std::string& compatible) override
    {
        version = "1.3.0";
        compatible = "pyr";
        return true;
    }
};

// Every command "succeeds" with exit status 0 without running anything.
class NoCommands : public ICommandRunner {
public:
    int run(const char*) override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The overwrite flag is 1 for the bus address, so a real system bus is never reached, but 0
    // for the schema path, which a caller may set.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ox-fuzz-bus", 1);
    setenv("OX_JSON_SCHEMA_PATH", OX_FUZZ_SCHEMA_DIR, 0);
    oxio::Log::setLogNone();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte selects the handler, so an empty input has none, and size - 1 would wrap.
    if (size == 0) {
        return 0;
    }
    // Built once and kept for every input; only the manager starts fresh each time.
    static QuietInstaller installer;
    static NoCommands commands;
    static IRestart restart(&commands);
    UpdateManager manager;
    manager.dbus(&installer);

    const char* payload = reinterpret_cast<const char*>(data + 1);
    const auto length = static_cast<unsigned int>(size - 1);
    // E.g. byte 0x84 (132) gives 132 % 5 = 2, a manual update request, and its high bit adds the
    // response topic.
    switch (data[0] % 5) {
    case 0:
        manager.onRestartRequest(payload, length);
        break;
    case 1:
        manager.onAutoUpdateRequest(payload, length);
        break;
    case 2:
        manager.onManualUpdateRequest(payload, length, (data[0] & 0x80) != 0 ? "fuzz/resp" : nullptr);
        break;
    case 3:
        manager.onScanRequest(payload, length);
        break;
    default:
        manager.onSdCardStatus(payload, length);
        break;
    }
    return 0;
}
