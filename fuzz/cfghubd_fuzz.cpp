// The function-data daemon's MQTT handlers with arbitrary messages: .dat load and save
// requests (with or without a response topic), the services' answers to the validate
// requests a load sends (their reply topics are picked from what the daemon subscribed),
// the services' states and retained live configuration, and the live configuration's save
// as its timer would start it. Both variants: the one with the SD card slot also takes SD
// card states, whose mount point may hold a .dat file to load. The .dat file a request
// names has arbitrary content, and so has the factory-settings file that the boot
// environment can ask for. The daemon runs with its slots in a private directory that is
// emptied before every input; files that a save request names anywhere else are kept in
// memory.

#include "liboxio/device/boot_env.h"
#include "cfghubd/cfghubd.h"
#include "cfghubd/datfile_handler.h"
#include "cfghubd/pyr_cfghubd.h"
#include "fuzz/support/fuzz_clock.h"
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/fuzz_mqtt.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

std::string g_root;
oxfuzz::FuzzClock* g_clock = nullptr;

// Reads every .dat file from memory; writes outside the daemon's directory stay in memory.
class FuzzDatfileHandler : public DatfileHandler {
public:
    using DatfileHandler::DatfileHandler;

    bool writeFile(const std::string& path, const std::string& text) override
    {
        if (path.rfind(g_root, 0) == 0) {
            return DatfileHandler::writeFile(path, text);
        }
        saved[path] = text;
        return !failWrites;
    }
    std::string readFile(const std::string&) override { return datFile; }

    std::string datFile;
    std::map<std::string, std::string> saved;
    bool failWrites = false;
};

class ActiveTarget : public ISystemdTargetQuery {
public:
    bool isUnitActive(const std::string&) override { return true; }
};

class FuzzBootEnv : public oxio::BootEnv {
public:
    bool getBool(const std::string&, std::optional<bool>& value) override
    {
        value = factorySettings;
        return true;
    }
    bool setString(const std::string&, const std::string&) override { return true; }
    bool factorySettings = false;
};

std::string g_sdMounted;

const char* const ANSWERS[] = {
    nullptr, // the SD card with a .dat file to load, mounted
    R"({"config-loadable":true})",
    R"({"config-loadable":false})",
    R"({"state":"running"})",
    R"({"state":"inactive"})",
    R"({"path":"/media/sd0/config.dat"})",
    "",
};

void runOne(FuzzedDataProvider& in)
{
    g_clock->restart();
    std::error_code error;
    std::filesystem::remove_all(g_root + "config", error);
    std::ofstream(g_root + "sd/dat/" + PyrCfghubd::AUTOLOAD_FILE) << "sd";
    const CfghubdPaths paths = CfghubdPaths::fromConfigDir(g_root + "config/", g_root + "fw_env.config");
    std::unique_ptr<Cfghubd> owner;
    if (in.ConsumeBool()) {
        auto pyr = std::make_unique<PyrCfghubd>(paths);
        pyr->targetQuery(new ActiveTarget);
        pyr->setTargetQueryPause(std::chrono::milliseconds(0));
        owner = std::move(pyr);
    } else {
        owner = std::make_unique<Cfghubd>(paths);
    }
    Cfghubd& daemon = *owner;
    auto* client = new oxfuzz::FuzzMqtt("cfghubd");
    daemon.mqtt(client);
    auto* handler = new FuzzDatfileHandler(&daemon);
    daemon.datfileHandler(handler);
    auto* bootEnv = new FuzzBootEnv;
    daemon.bootEnv(bootEnv);
    handler->datFile = in.ConsumeRandomLengthString(8192);
    if (!daemon.setup()) {
        std::abort(); // the daemon must come up on a client that accepts everything
    }

    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange<int>(0, 16);
        if (op < 10) {
            const std::string topic = client->pickTopic(in);
            std::string payload;
            if (in.ConsumeBool()) {
                const char* answer = ANSWERS[in.ConsumeIntegralInRange<size_t>(0, std::size(ANSWERS) - 1)];
                payload = answer != nullptr ? answer : g_sdMounted;
            } else {
                payload = in.ConsumeRandomLengthString(2048);
            }
            const int response = in.ConsumeIntegralInRange<int>(0, 2);
            client->deliver(topic, payload, response == 0 ? nullptr : response == 1 ? "fuzz/response" : "");
        } else if (op == 10) {
            handler->datFile = in.ConsumeRandomLengthString(8192);
        } else if (op == 11) {
            if (LiveConfiguration* live = daemon.liveConfiguration()) {
                live->triggerSaveLiveConfiguration(0);
            }
        } else if (op == 12) {
            bootEnv->factorySettings = in.ConsumeBool();
            daemon.checkFactorySettings();
        } else if (op == 13) {
            handler->failWrites = !handler->failWrites;
        } else if (op == 14) {
            client->failPublish = !client->failPublish;
        } else if (op == 16) {
            // Validation waits, the live configuration's save delay.
            g_clock->advance(in);
        } else {
            client->deliver(in.ConsumeRandomLengthString(64), in.ConsumeRandomLengthString(64), nullptr);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietEnvironment();
    g_clock = new oxfuzz::FuzzClock;
    g_root = oxfuzz::workDir() + "/";
    std::filesystem::create_directories(g_root + "sd/dat");
    g_sdMounted = R"({"available_storage":0,"error":false,"mounted":true,"mountpoint":")" + g_root +
        R"(sd","used_storage":0})";
    // A file-backed boot environment, read by the daemon's set-up only; the fuzzer's
    // stand-in answers every variable.
    std::ofstream(g_root + "fw_env.config") << g_root << "uboot.env 0x0 0x4000\n";
    {
        std::ofstream image(g_root + "uboot.env");
    }
    std::filesystem::resize_file(g_root + "uboot.env", 0x4000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    oxfuzz::Digest::instance().run([data, size] {
        FuzzedDataProvider in(data, size);
        runOne(in);
    });
    return 0;
}
