// cfghubd as a program (this build's cfghubd binary) with nine services that answer its
// validate requests: a load of a realistic 9-service .dat file of about 200 KB from the
// request to the answer, a save of the same configuration, and the daemon's peak RSS
// (VmHWM) after all of it.
#include "cfghubd/dat_file.h"
#include "liboxio/mqtt/functiondata_interface.h"
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/mqtt/mqtt_intern_credentials.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/log.h"
#include "liboxio/runtime/timer_fd.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;

// Nine service names; each gets a section in the generated .dat file and an answering
// FunctiondataInterface on the bench's loop.
const std::vector<std::string> SERVICES = {"time", "net", "can", "backend", "datalog", "coe", "notify", "modbus",
    "misc"};

// A service file of about 22 KB: 44 topics of mixed documents.
json serviceFile(const std::string& name, int variant)
{
    // Topics are keyed "<name>/config/get/itemN". With variant shifting enabled, value and max,
    // for i=3 and variant=1 this gives enabled true ((3+1)%2==0), value 5.5 (3*1.5+1) and max 101.
    json configuration = json::object();
    for (int i = 0; i < 44; ++i) {
        configuration[name + "/config/get/item" + std::to_string(i)] = {{"name", "designation " + std::to_string(i)},
            {"enabled", (i + variant) % 2 == 0}, {"value", i * 1.5 + variant}, {"unit", "°C"},
            {"limits", {{"min", -10}, {"max", 100 + variant}}}, {"channels", {1, 2, 3, i}}};
    }
    return {{"configuration", configuration}, {"version_major", 1}, {"version_minor", 0}};
}

// One instance, reached through bench(), is shared by every benchmark. It holds the broker, the
// temp directory, the daemon process and an epoll loop on its own thread, and all MQTT objects are
// created, used and destroyed on that loop.
struct Bench {
    oxtest::MosquittoBroker broker;
    oxtest::TempDir dir;
    Epoll loop;
    std::thread thread;
    std::unique_ptr<TimerFd> tick;
    std::vector<std::shared_ptr<Mqtt>> clients;
    std::vector<std::unique_ptr<oxio::FunctiondataInterface>> services;
    std::shared_ptr<Mqtt> requester;
    std::unique_ptr<MqttSubCb> replies;
    // The promise of the request in flight, or null. request sets it on the loop thread, and the
    // reply callback fulfils it once and clears it, so a second or late reply is dropped.
    std::promise<std::string>* pending = nullptr;
    pid_t daemon = -1;
    std::string datFile;
    size_t datSize = 0;
    // VmRSS taken once the daemon first answered, before any benchmark load.
    long idleRssKb = 0;

    Bench()
    {
        oxio::Log::setLogNone();
        // Overwrite flag 0 keeps a schema path already set by the caller.
        setenv("OX_JSON_SCHEMA_PATH", OX_SOURCE_DIR "/schemas/", 0);
        if (!broker.start()) {
            fprintf(stderr, "cannot start mosquitto: %s\n", broker.error().c_str());
            std::abort();
        }
        // Exported before the daemon is forked, so the child inherits it along with the rest of
        // the environment.
        setenv(oxio::MqttInternCredentials::PATH_ENV, broker.credentialsFile().c_str(), 1);
        std::string image = dir.file("uboot.env");
        // fw_env.config names the image, offset 0 and size 0x4000, matching the 16384 bytes of the
        // truncate; fw_setenv then writes a fresh environment from the defaults file into it.
        dir.write("fw_env.config", image + " 0x0 0x4000\n");
        dir.write("uboot-defaults.txt", "bootdelay=1\n");
        std::system(("truncate -s 16384 " + image + " && fw_setenv -c " + dir.file("fw_env.config") + " -f " +
            dir.file("uboot-defaults.txt") + " bootcmd boot >/dev/null 2>&1").c_str());

        // Nine sections of about 22 KB each give the roughly 200 KB document; compose turns it
        // into the .dat text, whose size feeds dat_bytes.
        json content = {{"can_node", 54}, {"device", 165}, {"version_major", 1}, {"version_minor", 0}};
        for (const std::string& name : SERVICES) {
            content["configuration"][name] = serviceFile(name, 1);
        }
        std::string text = DatFile::compose(content);
        datSize = text.size();
        datFile = dir.write("bench.dat", text);

        startDaemon();
        loop.setup(nullptr);
        // From here on, MQTT objects are touched only inside call, which runs them on this thread.
        thread = std::thread([this]() { loop.run(); });
        call([this]() {
            tick = std::make_unique<TimerFd>();
            tick->setup(TimerFd::createInterval(0, 100), &loop);
            for (const std::string& name : SERVICES) {
                auto client = newClient();
                auto service = std::make_unique<oxio::FunctiondataInterface>(name, client);
                client->setup(&loop, tick.get());
                // The second handler returns true for every string it is given.
                service->setup([]() {}, [](const std::string&) { return true; });
                clients.push_back(client);
                services.push_back(std::move(service));
            }
            requester = newClient();
            requester->setup(&loop, tick.get());
            // The wildcard covers the response topic bench/reply/1 that request publishes with.
            replies = requester->subscribeCb("bench/reply/#",
                [this](const char*, const char* payload, unsigned int length) {
                    if (pending != nullptr) {
                        pending->set_value(std::string(payload, length));
                        pending = nullptr;
                    }
                },
                1);
        });
        // Until the daemon answers.
        while (request("functiondata/dat/save/file", dir.file("probe.dat"), std::chrono::milliseconds(500)).empty()) {
        }
        // Reached once a probe save got any answer within 500 ms; that first answer is what marks
        // the daemon as ready.
        idleRssKb = currentRssKb("VmRSS:");
    }

    // The daemon is killed and reaped first. The MQTT objects are then destroyed inside call,
    // which needs the loop still running, and only after that is the loop stopped and its thread
    // joined.
    ~Bench()
    {
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        call([this]() {
            replies.reset();
            services.clear();
            requester.reset();
            clients.clear();
            tick.reset();
        });
        loop.stopLoop();
        thread.join();
    }

    std::shared_ptr<Mqtt> newClient()
    {
        auto client = std::make_shared<Mqtt>(nullptr, true);
        MqttSettings settings = client->getMqttSettings();
        settings.port = broker.port();
        client->setMqttSettings(settings);
        return client;
    }

    // The child points the daemon at the temp config directory, the fw env config, the broker port
    // and the schemas. It drops the inherited systemd notify and watchdog variables, silences
    // stdout and execs, exiting with 127 if exec returns.
    void startDaemon()
    {
        std::string binary = std::string(OX_BINARY_DIR) + "/cfghubd/cfghubd";
        std::string config = dir.path() + "/config/";
        std::string fwEnv = dir.file("fw_env.config");
        std::string port = std::to_string(broker.port());
        daemon = fork();
        if (daemon == 0) {
            setenv("OX_CONFIG_PATH", config.c_str(), 1);
            setenv("OX_FW_ENV_CONFIG", fwEnv.c_str(), 1);
            setenv("OX_MQTT_PORT", port.c_str(), 1);
            setenv("OX_JSON_SCHEMA_PATH", OX_SOURCE_DIR "/schemas/", 1);
            unsetenv("NOTIFY_SOCKET");
            unsetenv("WATCHDOG_USEC");
            freopen("/dev/null", "w", stdout);
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // Blocks until work has run on the loop thread, which is why capturing by reference is fine.
    // Calling it from the loop thread itself would wait forever, because that thread is the one
    // that runs the work.
    void call(const std::function<void()>& work)
    {
        std::promise<void> done;
        loop.pushWork([&]() {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // The answer to a {"file_path": path} request; empty after `timeout`.
    std::string request(const std::string& topic, const std::string& path,
        std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        // The promise lives on this stack frame. On timeout, pending is cleared on the loop thread
        // before returning, so a late reply cannot reach a destroyed promise.
        std::promise<std::string> answer;
        std::future<std::string> result = answer.get_future();
        std::string payload = json{{"file_path", path}}.dump();
        call([&]() {
            pending = &answer;
            requester->publishWithRespTopic(topic, "bench/reply/1", static_cast<int>(payload.size()), payload.data(),
                0, false);
        });
        if (result.wait_for(timeout) != std::future_status::ready) {
            call([&]() { pending = nullptr; });
            return {};
        }
        return result.get();
    }

    // VmHWM is the kernel's record of the process's peak resident set.
    long peakRssKb() const { return currentRssKb("VmHWM:"); }

    // A field of /proc/<daemon>/status (or of another file of that directory) in kB.
    long currentRssKb(const char* field, const char* file = "status") const
    {
        // Takes the first line that starts with field; atol skips the spaces after it and stops at
        // " kB". For example, "VmHWM:   12345 kB" gives 12345. A missing file or field gives -1.
        std::ifstream status("/proc/" + std::to_string(daemon) + "/" + file);
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) {
                return std::atol(line.c_str() + std::strlen(field));
            }
        }
        return -1;
    }
};

// Function-local static: the first benchmark to call it pays for the broker, the daemon and the
// clients, and that cost falls before its timed loop.
Bench& bench()
{
    static Bench instance;
    return instance;
}

void BM_LoadDatFile(benchmark::State& state)
{
    Bench& b = bench();
    for (auto _ : state) {
        std::string answer = b.request("functiondata/dat/load/file", b.datFile);
        // Only this exact text counts as success. A timeout returns an empty string and shows as
        // "load answered ".
        if (answer != R"({"status":"ok"})") {
            state.SkipWithError(("load answered " + answer).c_str());
            break;
        }
    }
    state.counters["dat_bytes"] = static_cast<double>(b.datSize);
}
BENCHMARK(BM_LoadDatFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveDatFile(benchmark::State& state)
{
    Bench& b = bench();
    // Every iteration overwrites the same target file.
    std::string target = b.dir.file("saved.dat");
    for (auto _ : state) {
        std::string answer = b.request("functiondata/dat/save/file", target);
        if (answer != R"({"status":"ok"})") {
            state.SkipWithError(("save answered " + answer).c_str());
            break;
        }
    }
}
BENCHMARK(BM_SaveDatFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs last (registration order): the daemon's peak resident set after the loads and saves.
void BM_DaemonPeakRss(benchmark::State& state)
{
    Bench& b = bench();
    for (auto _ : state) {
        // The loop only reads /proc; the counters set below carry the result.
        benchmark::DoNotOptimize(b.peakRssKb());
    }
    state.counters["peak_rss_kb"] = static_cast<double>(b.peakRssKb());
    state.counters["idle_rss_kb"] = static_cast<double>(b.idleRssKb);
    state.counters["rss_now_kb"] = static_cast<double>(b.currentRssKb("VmRSS:"));
    // Shared library pages counted once per sharing process; private dirty is the daemon's own.
    state.counters["pss_now_kb"] = static_cast<double>(b.currentRssKb("Pss:", "smaps_rollup"));
    state.counters["private_dirty_kb"] = static_cast<double>(b.currentRssKb("Private_Dirty:", "smaps_rollup"));
}
BENCHMARK(BM_DaemonPeakRss)->Iterations(1);

} // namespace
