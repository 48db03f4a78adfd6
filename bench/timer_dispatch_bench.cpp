// Cost of one tick-source expiry dispatched to N registered callbacks.
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/timer_cb.h"
#include "liboxio/runtime/timer_fd.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <poll.h>
#include <sys/timerfd.h>
#include <vector>

namespace {

// Adds the tick count passed in to total and returns 0.
class CountingTick : public ITimeTick {
public:
    int timeTick(unsigned int ticks, const TimerFd*) override
    {
        total += ticks;
        return 0;
    }
    uint64_t total = 0;
};

// Registers the timer with the loop, created as a one-shot with both times zero.
void setupDisarmed(Epoll& loop, TimerFd& timer)
{
    timer.setup(TimerFd::createOneshot(0, 0), &loop);
}

// Outside the measured time: arm a one-shot expiry and wait until the kernel has it, so the
// measured part is exactly what the loop does for one expiry (read + dispatch).
void expireOnce(benchmark::State& state, TimerFd& timer)
{
    state.PauseTiming();
    // A 1 ns value with zero interval arms one expiry at once; an all-zero value would leave the
    // timer disarmed.
    itimerspec spec{};
    spec.it_value.tv_nsec = 1;
    timerfd_settime(timer.fd(), 0, &spec, nullptr);
    pollfd pfd{timer.fd(), POLLIN, 0};
    // Polls in 10 ms steps until the timer descriptor is readable.
    while (poll(&pfd, 1, 10) == 0) {
    }
    state.ResumeTiming();
}

void BM_TimerExpiryToCallbacks(benchmark::State& state)
{
    Epoll loop;
    loop.setup(nullptr);
    TimerFd timer;
    setupDisarmed(loop, timer);
    std::vector<std::unique_ptr<CountingTick>> callbacks;
    // range(0) gives the number of callbacks: 1, 10 or 100.
    for (int i = 0; i < state.range(0); ++i) {
        callbacks.push_back(std::make_unique<CountingTick>());
        callbacks.back()->regTimerCallback(timer);
    }
    for (auto _ : state) {
        expireOnce(state, timer);
        // The event handler is called directly with the readable flag set, not through the loop's
        // wait.
        benchmark::DoNotOptimize(timer.handleFdEvent(timer.fd(), true, false, false, false));
    }
    // Items are iterations × callbacks, e.g. 1000 iterations with 10 callbacks give 10000.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["callbacks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TimerExpiryToCallbacks)->Arg(1)->Arg(10)->Arg(100);

void BM_TimerExpiryToTimerCbs(benchmark::State& state)
{
    Epoll loop;
    loop.setup(nullptr);
    TimerFd timer;
    setupDisarmed(loop, timer);
    std::vector<std::unique_ptr<TimerCb>> callbacks;
    uint64_t fired = 0;
    for (int i = 0; i < state.range(0); ++i) {
        // Each callback counts into the shared fired and returns 1; it is built with 1 and the
        // timer.
        callbacks.push_back(std::make_unique<TimerCb>([&fired] {
            ++fired;
            return 1;
        }, 1, timer));
    }
    for (auto _ : state) {
        expireOnce(state, timer);
        benchmark::DoNotOptimize(timer.handleFdEvent(timer.fd(), true, false, false, false));
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TimerExpiryToTimerCbs)->Arg(1)->Arg(10)->Arg(100);

} // namespace
