// MQTT messages into every handler of the CAN service's binding: a topic picked from what the
// service has subscribed (channel configuration set and delete with any channel number, the
// interface settings, reload and validate, the system time, the node designation load, the
// log read-out, CoE values, the outputs' source topics and the response topics of its own
// requests), with an arbitrary payload and with or without a response topic. The
// configuration file that a reload reads is arbitrary text too. Ticks run in between, so
// that output values go out on the bus. The service runs with every feature installed.

#include "fuzz/support/can_service_rig.h"
#include "fuzz/support/fuzz_clock.h"
#include "fuzz/support/fuzz_env.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

oxfuzz::FuzzClock* g_clock = nullptr;

void runOne(FuzzedDataProvider& in)
{
    g_clock->restart();
    auto binding = std::make_shared<oxfuzz::RigBinding>();
    oxfuzz::CanServiceRig rig(binding);
    const auto code = static_cast<oxio::DeviceCode>(in.ConsumeBool() ? 164 : 165);
    if (!rig.start(code)) {
        std::abort(); // the service must come up on a client that accepts everything
    }
    oxfuzz::RigBinding* service = binding.get();
    binding.reset(); // the rig holds the last reference, as the facade does

    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange<int>(0, 16);
        if (op < 12) {
            const std::string topic = rig.client->pickTopic(in);
            const std::string payload = in.ConsumeRandomLengthString(4096);
            const int response = in.ConsumeIntegralInRange<int>(0, 2);
            rig.client->deliver(topic, payload, response == 0 ? nullptr : response == 1 ? "fuzz/response" : "");
        } else if (op == 12) {
            service->configuration = in.ConsumeRandomLengthString(4096);
        } else if (op == 13) {
            const unsigned count = in.ConsumeIntegralInRange<unsigned>(1, 200);
            for (unsigned i = 0; i < count; ++i) {
                rig.driver_handleMsTimer();
            }
            if (in.ConsumeBool()) {
                rig.driver_handleSecTimer();
            }
        } else if (op == 14) {
            rig.client->failPublish = !rig.client->failPublish;
        } else if (op == 16) {
            // The time-outs of requests, node read-outs and value subscriptions.
            g_clock->advance(in);
        } else {
            // A topic nobody subscribed.
            rig.client->deliver(in.ConsumeRandomLengthString(64), in.ConsumeRandomLengthString(64), nullptr);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietEnvironment();
    g_clock = new oxfuzz::FuzzClock;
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
