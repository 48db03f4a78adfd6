// Cost of one received frame on its way into the CAN stack: through the driver (socket read
// with control messages, conversion, dispatch) and through the interface core alone.
#include "liboxcan/stack/interface_driver.h"
#include "liboxio/runtime/log.h"
#include "support/can_driver_fakes.h"
#include "support/can_test_interface.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <sys/socket.h>

namespace {

// Eight-byte frame with fixed content; bytes 4 to 7 stay zero from the value initialisation. It is
// built once at registration and passed by value to each variant.
can_frame heartbeatFrame()
{
    can_frame frame{};
    frame.can_id = 0x725;
    frame.len = 8;
    frame.data[0] = 5;
    frame.data[1] = 0x8A;
    frame.data[2] = 1;
    frame.data[3] = 1;
    return frame;
}

// Six data bytes: the first four are a 32-bit word that memcpy copies in the host's byte order,
// the last two a 16-bit constant stored low byte first.
can_frame timeFrame()
{
    can_frame frame{};
    frame.can_id = 0x100;
    frame.len = 6;
    uint32_t ms = 5000u | 0x80000000u;
    memcpy(frame.data, &ms, 4);
    frame.data[4] = 14610 & 0xFF;
    frame.data[5] = 14610 >> 8;
    return frame;
}

// Members are initialised in declaration order, so callback exists before can is built from it.
// The shared state objects are also handed to the fakes made in setup, so the benchmark's writes
// to socket->peerFd reach the pair the driver reads.
struct DriverRig {
    std::shared_ptr<oxtest::RecordingLinkCommands::Shared> commands = std::make_shared<oxtest::RecordingLinkCommands::Shared>();
    std::shared_ptr<oxtest::PairSocketSource::Shared> socket = std::make_shared<oxtest::PairSocketSource::Shared>();
    std::shared_ptr<ICanInterfaceCallback> callback = std::make_shared<ICanInterfaceCallback>();
    oxtest::TestCanInterface can{callback};
    Interface_Driver driver;

    // Logging is silenced so its output stays out of the timings. Both fakes are handed over
    // before setup(&can), and setup's result decides whether throughDriver runs at all.
    bool setup()
    {
        oxio::Log::setLogNone();
        driver.linkCommands(std::make_unique<oxtest::RecordingLinkCommands>(commands));
        driver.socketSource(std::make_unique<oxtest::PairSocketSource>(socket));
        return driver.setup(&can);
    }
};

void throughDriver(benchmark::State& state, can_frame frame)
{
    DriverRig rig;
    if (!rig.setup()) {
        state.SkipWithError("driver set-up failed");
        return;
    }
    for (auto _ : state) {
        // The peer's write stands for the bus; it is part of every iteration.
        if (send(rig.socket->peerFd, &frame, sizeof(frame), MSG_DONTWAIT) != sizeof(frame)) {
            state.SkipWithError("send failed");
            break;
        }
        // Each iteration costs the peer's send plus the driver's handling of its own socket fd.
        // The result is kept so the call cannot be optimised away.
        benchmark::DoNotOptimize(rig.driver.handleFdEvent(rig.driver.socketFd(), true, false, false, false));
    }
}

// Baseline of one send and one recv on a Unix sequenced-packet pair, which keeps each frame whole.
// Subtracting it from throughDriver leaves the driver's own share.
void socketPairOnly(benchmark::State& state)
{
    int fds[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
    can_frame frame = heartbeatFrame();
    for (auto _ : state) {
        send(fds[1], &frame, sizeof(frame), MSG_DONTWAIT);
        can_frame in{};
        benchmark::DoNotOptimize(recv(fds[0], &in, sizeof(in), MSG_DONTWAIT));
    }
    close(fds[0]);
    close(fds[1]);
}

// All eight data bytes are copied, whatever len says. Each iteration hands the handler a fresh
// copy of msg, so whatever one call does to its argument cannot carry into the next.
void interfaceOnly(benchmark::State& state, can_frame frame)
{
    oxio::Log::setLogNone();
    oxtest::TestCanInterface can(std::make_shared<ICanInterfaceCallback>());
    can_msg msg(frame.len, frame.can_id, 0, 0);
    for (unsigned int i = 0; i < 8; ++i) {
        msg.setByte(i, frame.data[i]);
    }
    msg.setController(1);
    for (auto _ : state) {
        can_msg copy = msg;
        can.driver_handleRecvCanMsg(copy);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK_CAPTURE(throughDriver, heartbeat, heartbeatFrame());
BENCHMARK_CAPTURE(throughDriver, time, timeFrame());
BENCHMARK(socketPairOnly);
BENCHMARK_CAPTURE(interfaceOnly, heartbeat, heartbeatFrame());
BENCHMARK_CAPTURE(interfaceOnly, time, timeFrame());
