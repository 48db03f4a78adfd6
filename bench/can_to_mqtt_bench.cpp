// The CAN service end to end: short analog group frames from a simulated controller on the
// virtual bus, through the facade's CAN thread and the MQTT binding, to a subscriber of the
// value topics at a real mosquitto broker. Throughput (frames and messages per second) and
// the latency from frame sent to message received (p50, p99).
#include "liboxcan/service/galvori.h"
#include "liboxcan/service/mqtt_cb.h"
#include "liboxio/mqtt/config_paths.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"
#include "tools/vcan/vcan_hub.h"
#include "tools/vcan/vcan_node.h"

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts the value messages and keeps the arrival time of the last one.
class Subscriber {
public:
    explicit Subscriber(int port)
    {
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        MqttSettings settings = MqttSettings::createConfigWithOxInternUser();
        mosquitto_username_pw_set(m_mosq, settings.username.c_str(), settings.password.c_str());
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Subscriber*>(self)->m_subscribed = true;
        });
        mosquitto_message_v5_callback_set(m_mosq,
            [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
                if (message->payloadlen > 0) {
                    auto* me = static_cast<Subscriber*>(self);
                    me->m_lastArrival.store(Clock::now().time_since_epoch().count());
                    me->m_count.fetch_add(1);
                }
            });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 60);
        mosquitto_subscribe(m_mosq, nullptr, "inputs/can/analog/+/value", 0);
        mosquitto_loop_start(m_mosq);
        for (int i = 0; i < 2000 && !m_subscribed; ++i) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ~Subscriber()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    uint64_t count() const { return m_count.load(); }
    Clock::time_point lastArrival() const { return Clock::time_point(Clock::duration(m_lastArrival.load())); }

private:
    mosquitto* m_mosq = nullptr;
    std::atomic<bool> m_subscribed{false};
    std::atomic<uint64_t> m_count{0};
    std::atomic<Clock::rep> m_lastArrival{0};
};

// Broker, hub, the running service with analog inputs 1 to 4 following outputs 1 to 4 of
// node 5, the controller's bus connection and the subscriber.
struct Rig {
    Rig()
    {
        setenv("OX_JSON_SCHEMA_PATH", (std::string(OX_SOURCE_DIR) + "/schemas/").c_str(), 1);
        if (!broker.start()) {
            error = "broker: " + broker.error();
            return;
        }
        env = std::make_unique<oxtest::MosquittoBroker::ScopedEnv>(broker.credentialsFile());
        oxio::config::setConfigPath(dir.path());
        std::string entries;
        for (int n = 1; n <= 4; ++n) {
            entries += std::string(n > 1 ? "," : "") + "\"can/config/get/input/analog/" + std::to_string(n) +
                "\":{\"numb\":" + std::to_string(n) + ",\"node_nr\":5,\"nw_output\":" + std::to_string(n) + "}";
        }
        dir.write("service/can.json", "{\"version_major\":1,\"version_minor\":0,\"configuration\":{" + entries + "}}");
        const std::string bus = dir.file("bus.sock");
        hub.open(bus);
        hub.start();
        node.connect(bus);

        auto binding = std::make_shared<MqttCb>();
        MqttSettings settings = binding->mqtt()->getMqttSettings();
        settings.port = broker.port();
        binding->mqtt()->setMqttSettings(settings);
        galvori = std::make_unique<Galvori>(binding);
        if (!galvori->setup(oxio::DeviceCode::RVK, bus)) {
            error = "service set-up failed";
            return;
        }
        thread.reset(galvori->run());
        subscriber = std::make_unique<Subscriber>(broker.port());
        // Until the service hears the bus: a frame that arrives shows as a message.
        for (int i = 0; i < 200 && subscriber->count() == 0; ++i) {
            sendGroup(1);
            std::this_thread::sleep_for(20ms);
        }
        if (subscriber->count() == 0) {
            error = "no value reached the subscriber";
        }
    }
    ~Rig()
    {
        subscriber.reset();
        if (thread) {
            galvori->stop();
            thread->join();
        }
        galvori.reset();
        hub.stop();
        oxio::config::setConfigPath("");
    }

    // One short group frame of node 5 (outputs 1 to 4); `all` changes every value, otherwise
    // only the first.
    bool sendGroup(int16_t value, bool all = false)
    {
        const auto v = static_cast<uint16_t>(value);
        const uint32_t second = all ? static_cast<uint16_t>(value + 1) : 0u;
        const uint32_t low = v | (second << 16);
        const uint32_t high = all ? (static_cast<uint16_t>(value + 2) | (static_cast<uint32_t>(static_cast<uint16_t>(value + 3)) << 16)) : 0u;
        return node.send(can_msg(8, 0x205, low, high));
    }

    oxtest::TempDir dir;
    oxtest::MosquittoBroker broker;
    std::unique_ptr<oxtest::MosquittoBroker::ScopedEnv> env;
    VcanHub hub;
    VcanNode node;
    std::unique_ptr<Galvori> galvori;
    std::unique_ptr<std::thread> thread;
    std::unique_ptr<Subscriber> subscriber;
    std::string error;
    int16_t next = 100;
};

Rig& rig()
{
    static Rig instance;
    return instance;
}

int16_t nextValue(Rig& r)
{
    r.next = static_cast<int16_t>(r.next >= 30000 ? 100 : r.next + 1);
    return r.next;
}

// Frames as fast as the pipeline takes them, each changing one input (argument 1: one
// message per frame) or all four (argument 4: four messages per frame); at most `WINDOW`
// frames in flight so that the hub never drops any.
void BM_ShortFramesToMqttMessages(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const uint64_t frames = static_cast<uint64_t>(state.range(0));
    const uint64_t perFrame = static_cast<uint64_t>(state.range(1));
    constexpr uint64_t WINDOW = 256;
    for (auto _ : state) {
        const uint64_t base = r.subscriber->count();
        const auto start = Clock::now();
        uint64_t sent = 0;
        while (sent < frames) {
            if ((sent - (r.subscriber->count() - base) / perFrame) < WINDOW) {
                r.sendGroup(nextValue(r), perFrame == 4);
                ++sent;
            } else {
                std::this_thread::yield();
            }
        }
        const auto deadline = Clock::now() + 30s;
        while (r.subscriber->count() - base < frames * perFrame && Clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
        }
        const double seconds = std::chrono::duration<double>(r.subscriber->lastArrival() - start).count();
        state.SetIterationTime(seconds);
        state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
        state.counters["messages_per_s"] = static_cast<double>(r.subscriber->count() - base) / seconds;
        state.counters["lost"] = static_cast<double>(frames * perFrame - std::min(frames * perFrame, r.subscriber->count() - base));
    }
}
BENCHMARK(BM_ShortFramesToMqttMessages)->Args({20000, 1})->Args({20000, 4})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// One frame at a time, the next after its message arrived: frame sent to message received.
void BM_FrameToMessageLatency(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const uint64_t before = r.subscriber->count();
        const auto sent = Clock::now();
        r.sendGroup(nextValue(r));
        while (r.subscriber->count() == before) {
            if (Clock::now() - sent > 2s) {
                state.SkipWithError("a value did not arrive");
                return;
            }
        }
        micros.push_back(std::chrono::duration<double, std::micro>(r.subscriber->lastArrival() - sent).count());
        state.SetIterationTime(micros.back() / 1e6);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_FrameToMessageLatency)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace
