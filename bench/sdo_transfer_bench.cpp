// CPU cost of SDO transfers with the bus short-circuited: frames go straight from one side
// to the other, so only the state machines (and, in the channel case, the interface
// dispatch, the handshake and the dictionary) are measured.

#include "liboxcan/stack/can_interface.h"
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_callback.h"
#include "liboxcan/stack/sdo_download_client.h"
#include "liboxcan/stack/sdo_download_server.h"
#include "liboxcan/stack/sdo_services.h"
#include "liboxcan/stack/sdo_upload_client.h"
#include "liboxcan/stack/sdo_upload_server.h"
#include "support/sdo_test_support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <deque>
#include <vector>

namespace {

// Bytes per transfer and the dictionary index of the object the server serves.
constexpr unsigned int SIZE = 100000;
constexpr unsigned int MUX = 0x2100;

// One transfer per iteration between a client and a server machine; `clientData` is what the
// client sends or receives into, `object` the dictionary object the server serves.
template <class Client, class Server>
void runStateMachines(benchmark::State& state, std::vector<unsigned char>& clientData, std::vector<unsigned char>& object)
{
    // Server buffer of 250000 bytes, shared by all iterations and larger than SIZE.
    std::vector<unsigned char> channel(250000);
    unsigned long frames = 0;
    for (auto _ : state) {
        // A fresh pump per iteration, so each transfer starts from clean state with the object
        // registered anew.
        oxtest::TransferPump pump;
        pump.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(object.data(), SIZE));
        Client client(pump.clientSide, clientData.data(), SIZE, 0x645, MUX);
        Server server(pump.serverSide, channel.data(), static_cast<unsigned int>(channel.size()), 0x5C5, 0);
        // A failed transfer stops the run, leaving the counters with the frames counted so far.
        if (pump.run(client, server) != SDO_FINISHED) {
            state.SkipWithError("transfer failed");
            break;
        }
        // Frames are summed over all iterations; kIsRate then reports them per second.
        frames += pump.frames;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // Bytes processed is iterations × SIZE, e.g. 10 iterations give 1,000,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SIZE);
}

void BM_SegmentedDownloadStateMachines(benchmark::State& state)
{
    std::vector<unsigned char> data(SIZE, 0xA5);
    std::vector<unsigned char> object(SIZE);
    runStateMachines<SdoDownloadClient, SdoDownloadServer>(state, data, object);
}
BENCHMARK(BM_SegmentedDownloadStateMachines)->Unit(benchmark::kMillisecond);

void BM_SegmentedUploadStateMachines(benchmark::State& state)
{
    std::vector<unsigned char> target(SIZE);
    std::vector<unsigned char> object(SIZE, 0x5A);
    runStateMachines<SdoUploadClient, SdoUploadServer>(state, target, object);
}
BENCHMARK(BM_SegmentedUploadStateMachines)->Unit(benchmark::kMillisecond);

// Two interfaces whose sent frames are queued for each other.
class LinkedCanInterface : public CanInterface {
public:
    // Built without a callback.
    LinkedCanInterface() : CanInterface(nullptr) {}
    int sendCanMsg(can_msg* msg) override
    {
        // The frame is copied into the outbox; nothing reaches a bus until deliver passes it on.
        outbox.push_back(*msg);
        return 16;
    }
    int driver_setCanBaudRate(CanBusRate) override { return 0; }
    std::deque<can_msg> outbox;
};

// Drains from's outbox into to's receive path, counting each frame; replies that to sends
// meanwhile wait in to's outbox for the next call in the other direction.
void deliver(LinkedCanInterface& from, LinkedCanInterface& to, unsigned long& frames)
{
    while (!from.outbox.empty()) {
        can_msg msg = from.outbox.front();
        from.outbox.pop_front();
        msg.setController(1);
        to.driver_handleRecvCanMsg(msg);
        ++frames;
    }
}

void BM_SegmentedTransfersThroughChannels(benchmark::State& state)
{
    const bool upload = state.range(0) != 0;
    LinkedCanInterface gateway;
    LinkedCanInterface peer;
    // Gateway is node 32 and peer node 5, both at 500K, so the gateway can address the peer as
    // node 5.
    gateway.setCanSettings(CanSettings(oxio::DeviceCode::UNKNOWN, "gateway", 32, CAN_BUS_RATE_500K));
    peer.setCanSettings(CanSettings(oxio::DeviceCode::UNKNOWN, "peer", 5, CAN_BUS_RATE_500K));
    SdoServices client = installSdoServices(gateway);
    SdoServices server = installSdoServices(peer);
    // Set on the gateway's entry for the peer, node 5.
    gateway.getCanNodeInfo(5)->remainingTime = 22;
    std::vector<unsigned char> object(SIZE, 0x3C);
    std::vector<unsigned char> data(SIZE, 0xC3);
    peer.objectDictionary().addObject(MUX, std::make_unique<CanRefObject>(object.data(), SIZE));
    unsigned long frames = 0;
    for (auto _ : state) {
        client.client->canlock().try_acquire();
        auto callback = std::make_shared<SdoCallback>();
        // Upload passes no buffer and size 0; download sends data with SIZE bytes.
        client.client->createSdoTransfer(MUX, 5, upload ? SDO_PROTOCOL_UPLOAD : SDO_PROTOCOL_DOWNLOAD, callback,
            upload ? nullptr : data.data(), upload ? 0 : SIZE, nullptr);
        SdoCallbackInfo info;
        // Frames are shuttled both ways until the callback reports the transfer finished and fills
        // info.
        while (!callback->extractIfFinished(info)) {
            deliver(gateway, peer, frames);
            deliver(peer, gateway, frames);
        }
        if (info.state != SDO_FINISHED) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * SIZE);
}
// Runs once as download (0) and once as upload (1).
BENCHMARK(BM_SegmentedTransfersThroughChannels)->Arg(0)->Arg(1)->ArgNames({"upload"})->Unit(benchmark::kMillisecond);

} // namespace
