// ox-load: load runs against the CAN daemon. Starts busgated (the program given) on an
// in-process virtual CAN bus and a broker that already runs, loads it for a while and prints
// what was sent, what was handled, its memory before and after and its CPU use.
//
//   ox-load sources|sets|can|idle --port P --busgated PATH --dir DIR [--seconds S] [--rate R]
//
// sources: R messages/s (default 10000) round-robin on the source topics of 64 analog
//          outputs; afterwards one last value per output, which must reach the bus (the
//          outputs' value topics, published once a value was sent).
// sets:    R set requests/s (default 10000) with a response topic on the 64 analog inputs;
//          every request must be answered.
// can:     R frames/s (default 4504, the most 8-byte standard frames a 500 kbit/s bus
//          carries: 111 bits each with the inter-frame space, no stuff bits) from node 5 with
//          a new value of its analog output 1 each, which input 1 follows; every frame must
//          come out as a value on MQTT.
// idle:    the configuration of can, and a bus that stays silent: what busgated spends
//          doing nothing.
// Every run prints busgated's CPU use and wake-ups (voluntary context switches) per second.
// The broker login is the internal user's (OX_MQTT_INTERN_CREDENTIALS); OX_JSON_SCHEMA_PATH
// is passed on to busgated.
#include "tools/load/load_mqtt_client.h"
#include "tools/load/process_usage.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned CHANNELS = 64;
constexpr const char* ANSWER_TOPIC = "load/answer";

struct Options {
    std::string mode;
    int port = 0;
    std::string busgated;
    std::string dir;
    unsigned seconds = 60;
    unsigned rate = 0;
};

bool parse(int argc, char** argv, Options& options)
{
    if (argc < 2) {
        return false;
    }
    options.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--port") {
            options.port = std::stoi(value);
        } else if (name == "--busgated") {
            options.busgated = value;
        } else if (name == "--dir") {
            options.dir = value;
        } else if (name == "--seconds") {
            options.seconds = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--rate") {
            options.rate = static_cast<unsigned>(std::stoul(value));
        } else {
            return false;
        }
    }
    if (options.rate == 0) {
        options.rate = options.mode == "can" ? 4504 : 10000;
    }
    return (options.mode == "sources" || options.mode == "sets" || options.mode == "can" || options.mode == "idle") &&
        options.port > 0 &&
        !options.busgated.empty() && !options.dir.empty() && options.seconds > 0;
}

std::string configuration(const std::string& mode)
{
    std::string entries = R"("can/config/get/interface":{"can_title":"Load","can_node":55,"bus_rate":500})";
    if (mode == "sources") {
        for (unsigned n = 1; n <= CHANNELS; ++n) {
            entries += ",\"can/config/get/output/analog/" + std::to_string(n) + "\":{\"numb\":" + std::to_string(n) +
                ",\"designation\":\"Load " + std::to_string(n) +
                "\",\"blocking_time\":1,\"transmission_change_cond\":0.1,\"interval\":1,\"source\":\"load/out/analog/" +
                std::to_string(n) + "\"}";
        }
    } else if (mode == "can" || mode == "idle") {
        entries += R"(,"can/config/get/input/analog/1":{"numb":1,"designation":"Flood","node_nr":5,"nw_output":1})";
    }
    return R"({"version_major":1,"version_minor":0,"configuration":{)" + entries + "}}";
}

// Calls `send(i)` for i = 0, 1, ... at `rate` per second for `seconds`, in 1 ms steps
// against absolute deadlines; the number of calls.
template <class Send>
uint64_t paced(unsigned rate, unsigned seconds, Send send)
{
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const uint64_t total = static_cast<uint64_t>(rate) * seconds;
    uint64_t done = 0;
    for (uint64_t ms = 1; done < total; ++ms) {
        const uint64_t due = std::min(total, ms * rate / 1000);
        for (; done < due; ++done) {
            send(done);
        }
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return done;
}

// Waits until `count()` reaches `target`, for as long as it keeps growing (a daemon that
// lags behind the load still works off its backlog); gives up after 10 s without progress.
template <class Count>
void waitWhileProgressing(LoadMqttClient& observer, Count count, uint64_t target)
{
    uint64_t last = count();
    auto lastProgress = Clock::now();
    while (last < target && Clock::now() - lastProgress < std::chrono::seconds(10)) {
        observer.waitUntil([&] { return count() != last; }, 1000);
        const uint64_t now = count();
        if (now != last) {
            last = now;
            lastProgress = Clock::now();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
            "usage: %s sources|sets|can|idle --port P --busgated PATH --dir DIR [--seconds S] [--rate R]\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    fs::create_directories(options.dir + "/config/service");
    std::ofstream(options.dir + "/config/service/can.json") << configuration(options.mode);

    const std::string busPath = options.dir + "/bus.sock";
    VcanHub hub;
    if (!hub.open(busPath) || !hub.start()) {
        std::fprintf(stderr, "ox-load: the virtual CAN hub does not start\n");
        return 1;
    }
    // One node listens to everything on the bus (and keeps the hub from queueing for it).
    VcanNode listener;
    VcanNode controller;
    if (!listener.connect(busPath) || !controller.connect(busPath)) {
        std::fprintf(stderr, "ox-load: cannot join the virtual CAN bus\n");
        return 1;
    }
    std::atomic<bool> listening{true};
    std::atomic<uint64_t> busFrames{0};
    std::thread listenerThread([&] {
        while (listening) {
            if (listener.receive(std::chrono::milliseconds(50))) {
                ++busFrames;
            }
        }
    });
    std::thread drainThread([&] {
        while (listening) {
            controller.receive(std::chrono::milliseconds(50));
        }
    });

    // Outputs go to the bus only while some node listens: node 37 announces itself, as a
    // controller that takes the short analog format (its heartbeat every 500 ms).
    std::thread heartbeatThread([&] {
        if (options.mode != "sources") {
            return;
        }
        while (listening) {
            controller.send(can_msg(8, 0x725, 0x01018A05, 0x11223344));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    LoadMqttClient observer;
    std::vector<std::string> filters{"can/state", "$SYS/broker/publish/messages/dropped"};
    if (options.mode == "sources") {
        filters.push_back("outputs/can/analog/+/value");
    } else if (options.mode == "sets") {
        filters.push_back(ANSWER_TOPIC);
    } else {
        filters.push_back("inputs/can/analog/1/value");
    }
    LoadMqttClient publisher;
    if (!observer.connect(options.port, filters) || !publisher.connect(options.port, {})) {
        std::fprintf(stderr, "ox-load: cannot connect to the broker on port %i\n", options.port);
        return 1;
    }

    ProcessUsage busgated;
    busgated.start({options.busgated, "-c", options.dir + "/config", "-p", std::to_string(options.port), "-b",
                       busPath},
        options.dir + "/busgated.log");
    if (!observer.waitUntil([&] { return observer.last("can/state") == R"({"state":"running"})"; }, 60000)) {
        std::fprintf(stderr, "ox-load: busgated does not run (see %s/busgated.log)\n", options.dir.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rssBefore = busgated.rssKiB();
    const double cpuBefore = busgated.cpuSeconds();
    const unsigned long long wakeUpsBefore = busgated.wakeUps();
    const uint64_t framesBefore = busFrames.load();
    const auto start = Clock::now();
    // busgated's memory every 5 s during the run and the drain: a steady rise is a leak or a
    // queue that grows, a step is a peak the allocator keeps.
    std::vector<long> rssTimeline;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        for (unsigned tick = 0; sampling; ++tick) {
            if (tick % 50 == 0) {
                rssTimeline.push_back(busgated.rssKiB());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    uint64_t sent = 0;
    uint64_t refused = 0;
    if (options.mode == "sources") {
        sent = paced(options.rate, options.seconds, [&](uint64_t i) {
            const unsigned n = static_cast<unsigned>(i % CHANNELS) + 1;
            char payload[64];
            std::snprintf(payload, sizeof(payload), R"({"unit":1,"value":%.1f})", static_cast<double>(i % 1000) / 10);
            refused += publisher.publish("load/out/analog/" + std::to_string(n), payload) ? 0 : 1;
        });
    } else if (options.mode == "sets") {
        sent = paced(options.rate, options.seconds, [&](uint64_t i) {
            const unsigned n = static_cast<unsigned>(i % CHANNELS) + 1;
            const std::string payload = "{\"designation\":\"Load " + std::to_string(i % 7) +
                "\",\"node_nr\":5,\"nw_output\":" + std::to_string(n) + "}";
            refused += publisher.publish("can/config/set/input/analog/" + std::to_string(n), payload, ANSWER_TOPIC)
                ? 0
                : 1;
        });
    } else if (options.mode == "idle") {
        std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    } else {
        sent = paced(options.rate, options.seconds, [&](uint64_t i) {
            const uint32_t raw = static_cast<uint32_t>(i % 30000) + 1;
            refused += controller.send(can_msg(8, 0x205, raw, 0)) ? 0 : 1;
        });
    }
    const auto loadEnd = Clock::now();
    const double cpuLoad = busgated.cpuSeconds() - cpuBefore;
    const unsigned long long wakeUpsLoad = busgated.wakeUps() - wakeUpsBefore;

    // What is still under way arrives; then the figures.
    uint64_t handled = 0;
    std::string verdict;
    if (options.mode == "sources") {
        for (unsigned n = 1; n <= CHANNELS; ++n) {
            publisher.publish("load/out/analog/" + std::to_string(n),
                "{\"unit\":1,\"value\":" + std::to_string(200 + n) + ".5}");
        }
        unsigned reached = 0;
        // Behind whatever backlog is left; the blocking time of each output is 1 s.
        observer.waitUntil(
            [&] {
                reached = 0;
                for (unsigned n = 1; n <= CHANNELS; ++n) {
                    const std::string last = observer.last("outputs/can/analog/" + std::to_string(n) + "/value");
                    reached += last.find("\"value\":" + std::to_string(200 + n) + ".5") != std::string::npos ? 1 : 0;
                }
                return reached == CHANNELS;
            },
            180000);
        handled = observer.receivedWithPrefix("outputs/can/analog/");
        verdict = std::to_string(reached) + "/64 last values on the bus";
    } else if (options.mode == "sets") {
        waitWhileProgressing(observer, [&] { return observer.received(ANSWER_TOPIC); }, sent);
        handled = observer.received(ANSWER_TOPIC);
        verdict = handled == sent ? "every request answered" : "answers missing";
    } else if (options.mode == "idle") {
        verdict = "silent bus";
    } else {
        waitWhileProgressing(observer, [&] { return observer.received("inputs/can/analog/1/value"); }, sent);
        handled = observer.received("inputs/can/analog/1/value");
        verdict = handled == sent ? "every frame published" : "frames lost";
    }
    const double drainSeconds = std::chrono::duration<double>(Clock::now() - loadEnd).count();
    sampling = false;
    sampler.join();
    // The broker's own count of messages it had to drop (its $SYS topics come every 10 s).
    observer.waitUntil([&] { return !observer.last("$SYS/broker/publish/messages/dropped").empty(); }, 12000);
    const std::string dropped = observer.last("$SYS/broker/publish/messages/dropped");
    const long rssAfter = busgated.rssKiB();
    const double seconds = std::chrono::duration<double>(loadEnd - start).count();
    const bool alive = busgated.running();

    std::printf("mode=%s rate=%u/s seconds=%.1f sent=%llu refused_by_client=%llu handled=%llu (%s) "
                "backlog worked off %.1f s after the load\n",
        options.mode.c_str(), options.rate, seconds, static_cast<unsigned long long>(sent),
        static_cast<unsigned long long>(refused), static_cast<unsigned long long>(handled), verdict.c_str(),
        drainSeconds);
    std::printf("busgated rss_before=%ld KiB rss_after=%ld KiB delta=%ld KiB cpu=%.1f%% of one core (%.2f s in %.1f s)\n",
        rssBefore, rssAfter, rssAfter - rssBefore, seconds > 0 ? 100.0 * cpuLoad / seconds : 0.0, cpuLoad, seconds);
    std::printf("busgated wake-ups=%.1f/s (%llu in %.1f s)\n", seconds > 0 ? static_cast<double>(wakeUpsLoad) / seconds : 0.0,
        wakeUpsLoad, seconds);
    std::printf("busgated rss every 5 s (KiB):");
    for (long rss : rssTimeline) {
        std::printf(" %ld", rss);
    }
    std::printf("\n");
    std::printf("bus frames seen=%llu hub forwarded=%llu hub refused=%llu broker dropped=%s busgated %s\n",
        static_cast<unsigned long long>(busFrames - framesBefore), static_cast<unsigned long long>(hub.forwardedFrames()),
        static_cast<unsigned long long>(hub.refusedMessages()), dropped.empty() ? "?" : dropped.c_str(),
        alive ? "running" : "ENDED");

    // For a look from outside (a debugger, /proc) before busgated ends.
    if (const char* hold = std::getenv("OX_LOAD_HOLD_SECONDS"); hold != nullptr) {
        std::printf("holding busgated (pid %i) for %s s\n", static_cast<int>(busgated.pid()), hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
    }
    busgated.stop();
    listening = false;
    listenerThread.join();
    drainThread.join();
    heartbeatThread.join();
    hub.close();
    // The MQTT runs must also leave busgated's memory where it was (within 1 MiB).
    const bool rssKept = options.mode == "can" || options.mode == "idle" || std::labs(rssAfter - rssBefore) <= 1024;
    if (!rssKept) {
        std::printf("busgated's memory grew by more than 1 MiB\n");
    }
    const bool ok = alive && rssKept && (options.mode == "sources" ? verdict.starts_with("64/64") : handled == sent);
    return ok ? 0 : 1;
}
