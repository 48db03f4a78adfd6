// Arbitrary writes into every object of the CAN service's dictionary, and reads back, as the
// SDO servers make them: a write of any length up to a server buffer into any object that
// can be written (the servers check an object's size only when the client announces one),
// a read into a buffer of any capacity. Between them ticks run and messages arrive on the
// subscribed topics (the answers to the requests that a completed function-data or
// firmware download sends). The addresses are every object the service holds, found once
// at start, plus random ones.

#include "fuzz/support/can_service_rig.h"
#include "fuzz/support/fuzz_clock.h"
#include "fuzz/support/fuzz_env.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned int SERVER_BUFFER = 4096;

std::vector<unsigned int> g_addresses;
oxfuzz::FuzzClock* g_clock = nullptr;

std::unique_ptr<oxfuzz::CanServiceRig> makeRig(bool gateway)
{
    auto rig = std::make_unique<oxfuzz::CanServiceRig>(std::make_shared<oxfuzz::RigBinding>());
    if (!rig->start(static_cast<oxio::DeviceCode>(gateway ? 164 : 165))) {
        std::abort(); // the service must come up on a client that accepts everything
    }
    return rig;
}

void runOne(FuzzedDataProvider& in)
{
    g_clock->restart();
    std::unique_ptr<oxfuzz::CanServiceRig> rig = makeRig(in.ConsumeBool());

    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange<int>(0, 10);
        if (op < 7) {
            const unsigned int address = in.ConsumeIntegralInRange<int>(0, 15) != 0
                ? g_addresses[in.ConsumeIntegralInRange<size_t>(0, g_addresses.size() - 1)]
                : in.ConsumeIntegral<uint32_t>() & 0xFFFFFF;
            ICanObject* object = rig->getCanObject(address);
            if (object == nullptr) {
                continue;
            }
            if (op < 5) {
                const unsigned int most = object->getObjectMemSize();
                std::vector<unsigned char> data = in.ConsumeBytes<unsigned char>(
                    in.ConsumeIntegralInRange<size_t>(0, in.ConsumeBool() ? SERVER_BUFFER : most + 2));
                if (most == 0 || data.empty()) {
                    continue; // refused by the servers before any write
                }
                // Exactly sized, so a write that reads beyond what it was given is caught.
                std::unique_ptr<unsigned char[]> exact(new unsigned char[data.size()]);
                std::copy(data.begin(), data.end(), exact.get());
                const unsigned int written = object->write(exact.get(), static_cast<unsigned int>(data.size()));
                if (written > data.size()) {
                    std::abort(); // more accepted than was there
                }
            } else {
                const unsigned int capacity = in.ConsumeBool() ? object->getObjectDataSize()
                                                               : in.ConsumeIntegralInRange<unsigned>(0, SERVER_BUFFER);
                std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity > 0 ? capacity : 1]);
                const unsigned int read = object->read(buffer.get(), capacity);
                if (read > capacity) {
                    std::abort(); // more delivered than fits
                }
                volatile unsigned char sink = 0;
                for (unsigned int i = 0; i < read; ++i) {
                    sink = sink ^ buffer[i];
                }
            }
        } else if (op == 7) {
            const unsigned count = in.ConsumeIntegralInRange<unsigned>(1, 100);
            for (unsigned i = 0; i < count; ++i) {
                rig->driver_handleMsTimer();
            }
            rig->driver_handleSecTimer();
        } else if (op == 8) {
            const std::string topic = rig->client->pickTopic(in);
            rig->client->deliver(topic, in.ConsumeRandomLengthString(256), in.ConsumeBool() ? "fuzz/response" : nullptr);
        } else if (op == 9) {
            rig->client->failPublish = !rig->client->failPublish;
        } else {
            // The time-outs of the answers a download waits for.
            g_clock->advance(in);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    oxfuzz::quietEnvironment();
    g_clock = new oxfuzz::FuzzClock;
    // Every address either variant of the service serves.
    for (bool gateway : {true, false}) {
        std::unique_ptr<oxfuzz::CanServiceRig> rig = makeRig(gateway);
        for (unsigned int address = 0; address <= 0xFFFFFF; ++address) {
            if (rig->getCanObject(address) != nullptr &&
                std::find(g_addresses.begin(), g_addresses.end(), address) == g_addresses.end()) {
                g_addresses.push_back(address);
            }
        }
    }
    if (g_addresses.empty()) {
        std::abort();
    }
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
