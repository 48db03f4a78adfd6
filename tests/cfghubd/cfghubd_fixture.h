/*
 * Builds the test bench for the configuration daemon. Free helpers in cfgtest run shell commands,
 * create a file-backed boot environment with fw_setenv, and compose service files and .dat
 * content. CfghubdTest adds these to the broker fixture: SetUp derives the paths from a temporary
 * config directory and writes an empty boot environment. startDaemon builds a daemon variant on
 * the loop thread, addService attaches simulated services whose validate callback answers with
 * their accept flag, and request publishes with a fresh response topic and waits for the answer.
 * Objects that use MQTT are created inside loop.call, and TearDown destroys them there before the
 * broker fixture stops.
 */
#pragma once

// A private broker, a loop thread, a configuration directory with its file-backed U-Boot
// environment, the daemon under test on the loop, simulated services that answer validate
// and reload requests through the real service-side interface, and a requesting client.

#include "cfghubd/cfghubd.h"
#include "cfghubd/dat_file.h"
#include "cfghubd/pyr_cfghubd.h"
#include "liboxio/mqtt/functiondata_interface.h"
#include "liboxio/mqtt/mqtt_broker_fixture.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace cfgtest {

using json = nlohmann::json;

// Runs a shell command; its exit status.
inline int shell(const std::string& command)
{
    // std::system returns a raw wait status; a command that ends other than by exiting gives -1
    // instead of an exit code.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a shell command.
inline std::string shellOutput(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    // A failed popen gives the same empty string as a command that prints nothing.
    if (pipe == nullptr) {
        return text;
    }
    char buffer[512];
    size_t got;
    // Reads 512-byte pieces until fread returns 0 at the end of the pipe; the text is kept raw,
    // trailing newline included, and pclose's status is dropped.
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, got);
    }
    pclose(pipe);
    return text;
}

// A file-backed U-Boot environment made by the library's own tool.
inline std::string makeBootEnv(const oxtest::TempDir& dir, const std::map<std::string, std::string>& variables)
{
    // The config line names the image at offset 0 with size 0x4000, which is 16384 bytes, the same
    // size the truncate below gives the image.
    std::string config = dir.file("fw_env.config");
    std::string image = dir.file("uboot.env");
    dir.write("fw_env.config", image + " 0x0 0x4000\n");
    // Removing the image first makes truncate create a fresh zero-filled file instead of keeping
    // an earlier environment's bytes.
    std::filesystem::remove(image);
    shell("truncate -s 16384 " + image);
    // bootdelay=1 is always written; the caller's variables follow in map order.
    std::string defaults = "bootdelay=1\n";
    for (const auto& [name, value] : variables) {
        defaults += name + "=" + value + "\n";
    }
    dir.write("env-defaults.txt", defaults);
    // The tool's output is discarded and its exit status ignored, so a failure here only shows in
    // later reads; the config path is returned for the -c option of later calls.
    shell("fw_setenv -c " + config + " -f " + dir.file("env-defaults.txt") + " bootcmd boot >/dev/null 2>&1");
    return config;
}

inline std::string fwPrintenv(const std::string& config, const std::string& name)
{
    // Standard error is merged in, so a missing variable yields the tool's message rather than an
    // empty string; a set one reads like "button_factory_settings=false\n".
    return shellOutput("fw_printenv -c " + config + " " + name + " 2>&1");
}

// A service configuration file with one topic per entry.
inline json serviceFile(const std::string& service, const json& topics = json::object())
{
    // Each topic name becomes the key "<service>/config/get/<name>"; serviceFile("time",
    // {{"value", "x"}}) gives configuration {"time/config/get/value": "x"}.
    json configuration = json::object();
    for (const auto& [name, value] : topics.items()) {
        configuration[service + "/config/get/" + name] = value;
    }
    return json{{"configuration", configuration}, {"version_major", 1}, {"version_minor", 0}};
}

// A .dat file content object for `device` with one file per service.
inline json datContent(int device, const std::vector<std::string>& services, const std::string& marker,
    int major = 1)
{
    json content = {{"can_node", 55}, {"device", device}, {"version_major", major}, {"version_minor", 0},
        {"configuration", json::object()}};
    for (const std::string& name : services) {
        // Each service gets one topic whose value is marker-service; marker "new" and service
        // "net" give "net/config/get/value": "new-net", so tests can tell which content a slot
        // holds.
        content["configuration"][name] = serviceFile(name, {{"value", marker + "-" + name}});
    }
    return content;
}

inline std::string readText(const std::string& path)
{
    // Binary mode keeps bytes exact for comparisons; an unreadable path gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// name → file content of every file in a directory.
inline std::map<std::string, std::string> directoryFiles(const std::string& dir)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    // The error_code overload makes a missing directory give an empty map instead of throwing;
    // keys are bare file names, so maps from two slots compare name by name.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        files[entry.path().filename().string()] = readText(entry.path().string());
    }
    return files;
}

// Nine service names for device 165; dat_file_test checks them against DatFile::serviceList.
inline const std::vector<std::string>& services165()
{
    static const std::vector<std::string> names = {"time", "net", "can", "backend", "datalog", "coe", "notify",
        "modbus", "misc"};
    return names;
}

// Four service names for device 164, also checked against DatFile::serviceList.
inline const std::vector<std::string>& services164()
{
    static const std::vector<std::string> names = {"time", "net", "can", "jobrund"};
    return names;
}

} // namespace cfgtest

class CfghubdTest : public MqttBrokerTest {
protected:
    using json = nlohmann::json;

    // The counters are atomic because the loop thread increments them in callbacks while the test
    // thread reads them.
    struct SimService {
        std::shared_ptr<Mqtt> client;
        std::unique_ptr<oxio::FunctiondataInterface> iface;
        std::atomic<int> reloads{0};
        std::atomic<int> validates{0};
        bool accept = true;
        std::string lastCandidate;
    };

    void SetUp() override
    {
        MqttBrokerTest::SetUp();
        // The boot environment file named here is only created by the makeBootEnv call that
        // follows.
        paths = CfghubdPaths::fromConfigDir(dir.path() + "/config/", dir.file("fw_env.config"));
        cfgtest::makeBootEnv(dir, {});
    }

    void TearDown() override
    {
        // The services and the daemon are destroyed on the loop thread, where their clients were
        // created, and before the broker fixture shuts down.
        loop.call([this]() {
            sims.clear();
            daemon.reset();
        });
        MqttBrokerTest::TearDown();
    }

    // Creates and sets up the daemon of variant D on the loop with its own client.
    template <class D>
    D* startDaemon(const std::function<void(D&)>& prepare = nullptr)
    {
        // ok and result are set inside loop.call through references, so they are read only after
        // the call returns.
        D* result = nullptr;
        bool ok = false;
        loop.call([&]() {
            auto made = std::make_unique<D>(paths, &loop.loop(), tick.get());
            // The daemon's client is pointed at the private broker's port before being handed
            // over.
            auto* client = new Mqtt(nullptr, true);
            MqttSettings settings = client->getMqttSettings();
            settings.port = broker.port();
            client->setMqttSettings(settings);
            made->mqtt(client);
            // prepare runs before setup, so a test can adjust the daemon before it subscribes or
            // reads its files.
            if (prepare) {
                prepare(*made);
            }
            ok = made->setup();
            result = made.get();
            // The daemon is kept even when setup failed, so TearDown still destroys it on the
            // loop.
            daemon = std::move(made);
        });
        EXPECT_TRUE(ok);
        // Waiting for the subscriptions keeps requests published right after from being lost.
        EXPECT_TRUE(waitSubscribed(daemon->mqtt()));
        return result;
    }

    // A service that answers validate requests with `accept` and counts reloads.
    SimService* addService(const std::string& name, bool accept = true)
    {
        // The raw pointer stays valid after the unique_ptr is moved into sims, because moving the
        // pointer does not move the SimService.
        auto sim = std::make_unique<SimService>();
        sim->accept = accept;
        SimService* raw = sim.get();
        loop.call([&]() {
            raw->client = std::make_shared<Mqtt>(nullptr, true);
            MqttSettings settings = raw->client->getMqttSettings();
            settings.port = broker.port();
            raw->client->setMqttSettings(settings);
            raw->iface = std::make_unique<oxio::FunctiondataInterface>(name, raw->client);
            EXPECT_TRUE(raw->client->setup(&loop.loop(), tick.get()));
            // The validate callback reads accept when a request arrives, so a test can change it
            // later through the returned pointer and alter the next answer.
            raw->iface->setup([raw]() { ++raw->reloads; },
                [raw](const std::string& candidate) {
                    ++raw->validates;
                    raw->lastCandidate = candidate;
                    return raw->accept;
                });
        });
        // The service must be subscribed before the daemon asks it anything; otherwise the request
        // would go unanswered.
        EXPECT_TRUE(waitSubscribed(raw->client.get()));
        sims[name] = std::move(sim);
        return raw;
    }

    void addServices(const std::vector<std::string>& names, const std::string& rejecting = "",
        const std::string& silent = "")
    {
        for (const std::string& name : names) {
            // A silent service is never created, so its requests get no answer; the rejecting one
            // answers validate with false.
            if (name != silent) {
                addService(name, name != rejecting);
            }
        }
    }

    // Publishes `payload` on `topic` with a fresh response topic and waits for the answer;
    // empty when none came.
    std::string request(const std::string& topic, const std::string& payload,
        std::chrono::milliseconds wait = std::chrono::milliseconds(15000))
    {
        // One requester client is created on first use and reused for every later request.
        if (requester == nullptr) {
            requester = newClient();
        }
        // The counter gives every request its own reply topic, "test/reply/1", "test/reply/2" and
        // so on, so a late answer to an earlier request is never taken.
        std::string reply = "test/reply/" + std::to_string(++replyCounter);
        auto* recorder = keep(std::make_unique<RecordingSubscription>("reply", nullptr));
        // The reply subscription is made and confirmed before publishing so the answer cannot
        // arrive first.
        loop.call([&]() { requester->subscribe(reply, *recorder, 1); });
        EXPECT_TRUE(waitSubscribed(requester));
        loop.call([&]() {
            requester->publishWithRespTopic(topic, reply, static_cast<int>(payload.size()), payload.data(), 0, false);
        });
        std::string answer;
        // Only the first recorded message counts; after `wait` without one the answer stays empty.
        loop.waitFor(
            [&]() {
                if (!recorder->messages.empty()) {
                    answer = recorder->messages.front().payload;
                    return true;
                }
                return false;
            },
            wait);
        return answer;
    }

    std::string loadRequest(const std::string& path, std::chrono::milliseconds wait = std::chrono::milliseconds(15000))
    {
        // Both load and save send {"file_path": path} to the daemon's dat topics; save always uses
        // the default wait.
        return request("functiondata/dat/load/file", json{{"file_path", path}}.dump(), wait);
    }

    std::string saveRequest(const std::string& path)
    {
        return request("functiondata/dat/save/file", json{{"file_path", path}}.dump());
    }

    std::string writeDat(const std::string& name, const json& content)
    {
        // DatFile::compose adds the hash over the content text before the file is written into the
        // temporary directory.
        return dir.write(name, DatFile::compose(content));
    }

    // The active slot's directory as the link names it.
    std::string activeSlot() const { return std::filesystem::read_symlink(paths.serviceLink).string(); }
    // Reading through the link shows whichever slot it currently names.
    std::map<std::string, std::string> activeFiles() const { return cfgtest::directoryFiles(paths.serviceLink); }

    // Fills the active slot with one file per service.
    void seedActive(const std::vector<std::string>& services, const std::string& marker)
    {
        // Writes directly into the active slot through the link, bypassing the daemon, with
        // four-space indentation.
        for (const std::string& name : services) {
            std::ofstream(paths.serviceLink + "/" + name + ".json")
                << cfgtest::serviceFile(name, {{"value", marker + "-" + name}}).dump(4);
        }
    }

    int totalReloads() const
    {
        // Sums reload counts of created services only; silent services are not in sims.
        int total = 0;
        for (const auto& [name, sim] : sims) {
            total += sim->reloads;
        }
        return total;
    }

    oxtest::TempDir dir;
    CfghubdPaths paths;
    std::unique_ptr<ICfghubd> daemon;
    std::map<std::string, std::unique_ptr<SimService>> sims;
    Mqtt* requester = nullptr;
    int replyCounter = 0;
};
