// Protocol time of a 100,000-byte SDO block transfer at each bus rate, next to its pacing
// floor (segments × the pause per segment of the rate). The two transfers run against each
// other with driven millisecond ticks, and each frame reaches the peer at once, so the
// protocol time counts only what the transfers themselves wait. Counters:
//   protocol_ms  ticks from the initiate to the end of the transfer
//   floor_ms     segments × getCanTimeout(rate)
//   ratio        protocol_ms / floor_ms
// The benchmark's own time is the CPU cost of running the whole transfer.
#include "liboxcan/stack/can_ref_object.h"
#include "liboxcan/stack/sdo_block_download_client.h"
#include "liboxcan/stack/sdo_block_download_server.h"
#include "liboxcan/stack/sdo_block_frame.h"
#include "liboxcan/stack/sdo_block_upload_client.h"
#include "liboxcan/stack/sdo_block_upload_server.h"
#include "support/sdo_block_test_support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr unsigned int SIZE = 100000;
constexpr unsigned int MUX = 0x012000;
constexpr unsigned int CHANNEL_BUFFER = 250000;

void report(benchmark::State& state, CanBusRate rate, unsigned long ticks, bool finished)
{
    double floor = static_cast<double>(SdoBlockFrame::segmentCount(SIZE)) * SdoTransfer::getCanTimeout(rate);
    state.counters["protocol_ms"] = static_cast<double>(ticks);
    state.counters["floor_ms"] = floor;
    state.counters["ratio"] = static_cast<double>(ticks) / floor;
    if (!finished) {
        state.SkipWithError("transfer did not finish");
    }
}

void BM_BlockDownload100k(benchmark::State& state)
{
    auto rate = static_cast<CanBusRate>(state.range(0));
    std::vector<uint8_t> data = oxtest::blockTestData(SIZE);
    std::vector<uint8_t> target(SIZE);
    std::vector<uint8_t> channel(CHANNEL_BUFFER);
    unsigned long ticks = 0;
    bool finished = true;
    for (auto _ : state) {
        oxtest::BlockTransferPump pump;
        pump.clientSide.settings.busRate = rate;
        pump.serverSide.settings.busRate = rate;
        pump.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(target.data(), SIZE));
        SdoBlockDownloadClient client(pump.clientSide, data.data(), SIZE, 0x645, MUX);
        SdoBlockDownloadServer server(pump.serverSide, channel.data(), CHANNEL_BUFFER, 0x5C5, 0);
        finished = pump.run(client, server) == SDO_FINISHED && finished;
        ticks = pump.ticks;
        benchmark::DoNotOptimize(target.data());
    }
    report(state, rate, ticks, finished);
}

void BM_BlockUpload100k(benchmark::State& state)
{
    auto rate = static_cast<CanBusRate>(state.range(0));
    std::vector<uint8_t> data = oxtest::blockTestData(SIZE);
    std::vector<uint8_t> channel(CHANNEL_BUFFER);
    unsigned long ticks = 0;
    bool finished = true;
    for (auto _ : state) {
        oxtest::BlockTransferPump pump;
        pump.clientSide.settings.busRate = rate;
        pump.serverSide.settings.busRate = rate;
        pump.serverSide.dictionary.addObject(MUX, std::make_unique<CanRefObject>(data.data(), SIZE));
        SdoBlockUploadClient client(pump.clientSide, nullptr, 0, 0x645, MUX);
        SdoBlockUploadServer server(pump.serverSide, channel.data(), CHANNEL_BUFFER, 0x5C5, 0);
        finished = pump.run(client, server) == SDO_FINISHED && finished;
        ticks = pump.ticks;
        std::free(client.getAndResetDynMemPointer());
    }
    report(state, rate, ticks, finished);
}

// Rates 0 (5 kbit/s) to 6 (500 kbit/s).
BENCHMARK(BM_BlockDownload100k)->DenseRange(CAN_BUS_RATE_5K, CAN_BUS_RATE_500K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockUpload100k)->DenseRange(CAN_BUS_RATE_5K, CAN_BUS_RATE_500K)->Unit(benchmark::kMillisecond);

} // namespace
