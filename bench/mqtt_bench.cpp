// MQTT through a private local broker: publish throughput and round-trip latency of the
// loop-driven client, next to the same measurement with a plain libmosquitto client
// driven by the library's own network thread (mosquitto_loop_start), the library's best.
//
// Throughput: a burst of N messages (64 bytes, QoS 0) published on the client's thread
// to the client's own subscription; the time until the last one is back.
// Latency: a chain of CHAIN single messages, each published from the receiving callback
// when the previous came back (one iteration = one chain); counters p50_us and p99_us
// over all round trips, round_trips_per_s.
#include "liboxio/mqtt/mqtt.h"
#include "liboxio/mqtt/mqtt_intern_credentials.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/timer_fd.h"
#include "support/mosquitto_broker.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mosquitto.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// BURST messages per throughput iteration and CHAIN round trips per latency iteration, each
// payload PAYLOAD bytes long; a Stamp fits in its first eight.
constexpr int BURST = 10000;
constexpr int CHAIN = 2000;
constexpr size_t PAYLOAD = 64;

// The immediately invoked lambda runs once, on first call. It adds the config, starts the broker
// and exports its credentials file, and aborts the program if the start fails.
oxtest::MosquittoBroker& broker()
{
    // Stopped by its destructor when the program ends.
    static oxtest::MosquittoBroker instance;
    static bool started = []() {
        // Our own subscription is not read while a burst is written: no broker-side drops.
        instance.addConfig("max_queued_messages 0");
        if (!instance.start()) {
            fprintf(stderr, "cannot start mosquitto: %s\n", instance.error().c_str());
            std::abort();
        }
        setenv(oxio::MqttInternCredentials::PATH_ENV, instance.credentialsFile().c_str(), 1);
        return true;
    }();
    (void)started;
    return instance;
}

// Waits for a count to reach a target, signalled from the client's thread.
struct Completion {
    std::mutex mutex;
    std::condition_variable cond;
    int count = 0;
    int target = 0;

    // Must run before the work that calls add begins, as measure does; otherwise early adds would
    // be wiped out.
    void reset(int newTarget)
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = 0;
        target = newTarget;
    }
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Notifies only when the target is hit exactly. wait's predicate tests >=, so adds that
        // come after the notify still satisfy it.
        if (++count == target) {
            cond.notify_one();
        }
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false after 60 s without reaching the target, which measure reports as lost
        // messages.
        return cond.wait_for(lock, std::chrono::seconds(60), [this]() { return count >= target; });
    }
};

// Copied raw into the first bytes of the payload and back out on receipt. This works because
// sender and receiver are the same process.
struct Stamp {
    int64_t sentNs;
};

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// round_trips_per_s is iterations times CHAIN, which the kIsRate flag divides by the measured
// time. The percentiles index the sorted samples of all iterations: with 4000 samples, p50 is
// element 2000 and p99 element 3960.
void reportLatency(benchmark::State& state, std::vector<int64_t>& samples)
{
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * CHAIN, benchmark::Counter::kIsRate);
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
}

// Times each iteration from `start` until `done` has counted `messages`.
void measure(benchmark::State& state, Completion& done, int messages, const std::function<void()>& start)
{
    // Manual time runs from just before start until the last message is counted, so the wait on
    // done is included.
    for (auto _ : state) {
        done.reset(messages);
        auto begin = Clock::now();
        start();
        if (!done.wait()) {
            state.SkipWithError("messages lost");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    }
}

// ---- the loop-driven client -------------------------------------------------------

class LoopClient {
public:
    // Every use of the Mqtt client goes through call, onto the loop thread; callbacks also run
    // there.
    LoopClient()
    {
        broker(); // started before the client reads its credentials
        m_loop.setup(nullptr);
        m_thread = std::thread([this]() { m_loop.run(); });
        call([this]() {
            m_tick = std::make_unique<TimerFd>();
            m_tick->setup(TimerFd::createInterval(1, 0), &m_loop);
            m_client = std::make_unique<Mqtt>(nullptr, true);
            MqttSettings settings = m_client->getMqttSettings();
            settings.port = broker().port();
            m_client->setMqttSettings(settings);
            m_client->setup(&m_loop, m_tick.get());
        });
    }
    // The subscription, client and tick are destroyed on the loop thread while it still runs, and
    // only then is the loop stopped and joined.
    ~LoopClient()
    {
        call([this]() {
            m_subscription.reset();
            m_client.reset();
            m_tick.reset();
        });
        m_loop.stopLoop();
        m_thread.join();
    }

    // Same rule as any loop-work helper: never call it from the loop thread, where it would wait
    // on work that can no longer run.
    void call(const std::function<void()>& work)
    {
        std::promise<void> done;
        m_loop.pushWork([&]() {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Polls outstandingSubscribes every millisecond, for up to 30 s, until it reaches zero, so a
    // measurement starts only once the subscription is in place.
    void subscribe(const std::string& topic, MqttSubCb::CbFunc_t callback)
    {
        call([&]() { m_subscription = m_client->subscribeCb(topic, std::move(callback), 0); });
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            size_t outstanding = 1;
            call([&]() { outstanding = m_client->outstandingSubscribes(); });
            if (outstanding == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Mqtt& client() { return *m_client; }

private:
    Epoll m_loop;
    std::thread m_thread;
    std::unique_ptr<TimerFd> m_tick;
    std::unique_ptr<Mqtt> m_client;
    std::unique_ptr<MqttSubCb> m_subscription;
};

void BM_OxioLoop_Throughput(benchmark::State& state)
{
    LoopClient client;
    Completion done;
    client.subscribe("bench/tp/oxio", [&](const char*, const char*, unsigned int) { done.add(); });
    std::string payload(PAYLOAD, 'x');
    // The whole burst is published inside one call on the loop thread, so the own subscription is
    // not read until the burst has been written.
    measure(state, done, BURST, [&]() {
        client.call([&]() {
            for (int i = 0; i < BURST; ++i) {
                client.client().publish(nullptr, "bench/tp/oxio", static_cast<int>(PAYLOAD), payload.data(), 0, false);
            }
        });
    });
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BURST, benchmark::Counter::kIsRate);
}

void BM_OxioLoop_RoundTrip(benchmark::State& state)
{
    LoopClient client;
    Completion done;
    std::vector<int64_t> samples;
    // Plain int, because it is only touched on the loop thread: it is set inside call and
    // decremented in the callback.
    int remaining = 0;
    std::string payload(PAYLOAD, 'x');
    // Writes the send time into the payload's first eight bytes. It runs on the loop thread,
    // either from call or from the receiving callback.
    auto sendOne = [&]() {
        Stamp stamp{nowNs()};
        std::memcpy(payload.data(), &stamp, sizeof(stamp));
        client.client().publish(nullptr, "bench/rt/oxio", static_cast<int>(PAYLOAD), payload.data(), 0, false);
    };
    client.subscribe("bench/rt/oxio", [&](const char*, const char* data, unsigned int) {
        Stamp stamp{};
        std::memcpy(&stamp, data, sizeof(stamp));
        samples.push_back(nowNs() - stamp.sentNs);
        done.add();
        // The next message goes out only after the previous one came back, so each iteration is a
        // strict chain of CHAIN round trips.
        if (--remaining > 0) {
            sendOne();
        }
    });
    measure(state, done, CHAIN, [&]() {
        client.call([&]() {
            remaining = CHAIN;
            sendOne();
        });
    });
    // Run on the loop thread, where the callback appends to samples.
    client.call([&]() { reportLatency(state, samples); });
}

// ---- plain libmosquitto with its own network thread --------------------------------

class ThreadedClient {
public:
    // The connect callback subscribes, and the subscribe callback fulfils m_subscribed. The
    // constructor blocks until that happens, so the client is subscribed before any benchmark
    // publishes.
    ThreadedClient(const std::string& topic, std::function<void(const mosquitto_message*)> onMessage)
        : m_topic(topic), m_onMessage(std::move(onMessage))
    {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_username_pw_set(m_mosq, broker().user().c_str(), broker().password().c_str());
        mosquitto_connect_v5_callback_set(m_mosq, [](mosquitto* m, void* self, int, int, const mosquitto_property*) {
            mosquitto_subscribe_v5(m, nullptr, static_cast<ThreadedClient*>(self)->m_topic.c_str(), 0, 0, nullptr);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<ThreadedClient*>(self)->m_subscribed.set_value();
        });
        mosquitto_message_v5_callback_set(m_mosq,
            [](mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property*) {
                static_cast<ThreadedClient*>(self)->m_onMessage(message);
            });
        mosquitto_connect_bind_v5(m_mosq, "127.0.0.1", broker().port(), 60, nullptr, nullptr);
        mosquitto_loop_start(m_mosq);
        m_subscribed.get_future().wait();
    }
    // loop_stop with force false waits for the network thread to end, which the preceding
    // disconnect lets happen. lib_cleanup then pairs with the lib_init of the constructor.
    ~ThreadedClient()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
        mosquitto_lib_cleanup();
    }
    mosquitto* handle() { return m_mosq; }

private:
    std::string m_topic;
    std::function<void(const mosquitto_message*)> m_onMessage;
    std::promise<void> m_subscribed;
    mosquitto* m_mosq = nullptr;
};

void BM_LibmosquittoThread_Throughput(benchmark::State& state)
{
    Completion done;
    ThreadedClient client("bench/tp/plain", [&](const mosquitto_message*) { done.add(); });
    std::string payload(PAYLOAD, 'x');
    measure(state, done, BURST, [&]() {
        for (int i = 0; i < BURST; ++i) {
            mosquitto_publish_v5(client.handle(), nullptr, "bench/tp/plain", static_cast<int>(PAYLOAD), payload.data(),
                0, false, nullptr);
        }
    });
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BURST, benchmark::Counter::kIsRate);
}

void BM_LibmosquittoThread_RoundTrip(benchmark::State& state)
{
    Completion done;
    std::vector<int64_t> samples;
    // Atomic because the bench thread sets it while the library's network thread decrements it.
    // samples is appended on that thread and read by reportLatency after measure; the mutex in
    // done orders the two.
    std::atomic<int> remaining{0};
    std::string payload(PAYLOAD, 'x');
    // Stays null until the client is built. That is fine, because sendOne is first called from
    // measure, after handle is set.
    mosquitto* handle = nullptr;
    auto sendOne = [&]() {
        Stamp stamp{nowNs()};
        std::memcpy(payload.data(), &stamp, sizeof(stamp));
        mosquitto_publish_v5(handle, nullptr, "bench/rt/plain", static_cast<int>(PAYLOAD), payload.data(), 0, false,
            nullptr);
    };
    ThreadedClient client("bench/rt/plain", [&](const mosquitto_message* message) {
        Stamp stamp{};
        std::memcpy(&stamp, message->payload, sizeof(stamp));
        samples.push_back(nowNs() - stamp.sentNs);
        done.add();
        if (--remaining > 0) {
            sendOne();
        }
    });
    handle = client.handle();
    measure(state, done, CHAIN, [&]() {
        remaining = CHAIN;
        sendOne();
    });
    reportLatency(state, samples);
}

} // namespace

// All four report the time set by SetIterationTime. Each runs for at least 2 s, in this
// registration order.
BENCHMARK(BM_OxioLoop_Throughput)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibmosquittoThread_Throughput)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OxioLoop_RoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibmosquittoThread_RoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
