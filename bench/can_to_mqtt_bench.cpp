// The CAN service end to end: short analog group frames from a simulated controller on the
// virtual bus, through the facade's CAN thread and the MQTT binding, to a subscriber of the
// value topics at a real mosquitto broker. Throughput (frames and messages per second) and
// the latency from frame sent to message received (p50, p99), side by side with a plain
// libmosquitto publisher into the same broker and subscriber, and the heap allocations the
// CAN thread makes per frame.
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
#include <cstdio>
#include <future>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Heap allocations per thread: every malloc of the process (operator new included) is
// counted for the thread that makes it. Sanitizer builds keep their own allocator.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define OX_COUNT_ALLOCATIONS 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
namespace {
thread_local uint64_t t_allocations = 0;
}
extern "C" void* malloc(size_t size)
{
    ++t_allocations;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    ++t_allocations;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* old, size_t size)
{
    ++t_allocations;
    return __libc_realloc(old, size);
}
#endif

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

// The plain reference: one libmosquitto client on one thread publishing the same documents
// (retained, QoS 0) to the same broker, read by the same subscriber.
class PlainPublisher {
public:
    explicit PlainPublisher(int port)
    {
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        MqttSettings settings = MqttSettings::createConfigWithOxInternUser();
        mosquitto_username_pw_set(m_mosq, settings.username.c_str(), settings.password.c_str());
        mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
            static_cast<PlainPublisher*>(self)->m_connected = rc == 0;
        });
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS) {
            for (int i = 0; i < 200 && !m_connected; ++i) {
                mosquitto_loop(m_mosq, 10, 1);
            }
        }
    }
    ~PlainPublisher()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_destroy(m_mosq);
    }
    bool connected() const { return m_connected; }
    // The document of a short analog value with one decimal, as the service writes it.
    void publish(int16_t value)
    {
        char payload[64];
        const int length = snprintf(payload, sizeof(payload), "{\"unit\":0,\"value\":%.1f}", value / 10.0);
        mosquitto_publish(m_mosq, nullptr, "inputs/can/analog/1/value", length, payload, 0, true);
    }
    void service() { mosquitto_loop(m_mosq, 0, 1); }

private:
    mosquitto* m_mosq = nullptr;
    bool m_connected = false;
};

// Sends `frames` items through `send` with at most WINDOW in flight, waits for their
// messages; the rate in messages per second from the first send to the last arrival.
template <typename Send, typename Idle>
double messagesPerSecond(Rig& r, uint64_t frames, Send send, Idle idle)
{
    constexpr uint64_t WINDOW = 256;
    const uint64_t base = r.subscriber->count();
    const auto start = Clock::now();
    uint64_t sent = 0;
    while (sent < frames) {
        if (sent - (r.subscriber->count() - base) < WINDOW) {
            send();
            ++sent;
        } else {
            idle();
        }
    }
    const auto deadline = Clock::now() + 30s;
    while (r.subscriber->count() - base < frames && Clock::now() < deadline) {
        idle();
    }
    const uint64_t got = r.subscriber->count() - base;
    return static_cast<double>(got) / std::chrono::duration<double>(r.subscriber->lastArrival() - start).count();
}

// The service and the plain publisher in turn, in the same run: frames to messages (one per
// frame) against documents published directly, and the ratio of the two rates.
void BM_ServiceAgainstPlainPublisher(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    PlainPublisher plain(r.broker.port());
    if (!plain.connected()) {
        state.SkipWithError("the plain publisher did not connect");
        return;
    }
    const uint64_t frames = static_cast<uint64_t>(state.range(0));
    double serviceRate = 0;
    double plainRate = 0;
    for (auto _ : state) {
        const double p = messagesPerSecond(
            r, frames, [&] { plain.publish(nextValue(r)); }, [&] { plain.service(); });
        const double s = messagesPerSecond(
            r, frames, [&] { r.sendGroup(nextValue(r)); }, [] { std::this_thread::yield(); });
        plainRate += p;
        serviceRate += s;
        state.SetIterationTime(static_cast<double>(frames) / s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["service_msg_per_s"] = serviceRate / n;
    state.counters["plain_msg_per_s"] = plainRate / n;
    state.counters["ratio"] = serviceRate / plainRate;
}
BENCHMARK(BM_ServiceAgainstPlainPublisher)->Arg(20000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Heap allocations the CAN thread makes per frame on the way from the bus to the broker
// (one changed value, one message per frame), the MQTT library's own included.
void BM_AllocationsPerFrame(benchmark::State& state)
{
    Rig& r = rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
#ifndef OX_COUNT_ALLOCATIONS
    state.SkipWithError("allocations are not counted in a sanitizer build");
    return;
#else
    auto canThreadAllocations = [&r] {
        auto result = std::make_shared<std::promise<uint64_t>>();
        auto future = result->get_future();
        r.galvori->post([result] { result->set_value(t_allocations); });
        return future.get();
    };
    const uint64_t frames = static_cast<uint64_t>(state.range(0));
    double perFrame = 0;
    for (auto _ : state) {
        const uint64_t before = canThreadAllocations();
        messagesPerSecond(r, frames, [&] { r.sendGroup(nextValue(r)); }, [] { std::this_thread::yield(); });
        const uint64_t after = canThreadAllocations();
        perFrame = static_cast<double>(after - before) / static_cast<double>(frames);
        state.SetIterationTime(1e-3);
    }
    state.counters["allocations_per_frame"] = perFrame;
#endif
}
BENCHMARK(BM_AllocationsPerFrame)->Arg(5000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
