/*
 * Tests TimerFd, a periodic timer descriptor whose expiries the Epoll loop dispatches by walking a
 * list of registered callbacks, and the helpers built on it. ITimeTick callbacks are registered
 * with one timer, while ITimeTickMulti callbacks get one entry per registration, possibly on
 * several timers. TimerCb counts ticks down to a budget, and TimeAwait is a coroutine awaiter.
 * Most tests sleep briefly and then call handleFdEvent directly, so they can check the walk when a
 * callback unregisters, destroys or adds callbacks or returns non-zero. The last tests cover ticks
 * on demand: an idle source is disarmed, and the ticks it missed are delivered in one catch-up
 * when the loop wakes for something else.
 */
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/time_await.h"
#include "liboxio/runtime/timeout.h"
#include "liboxio/runtime/timer_cb.h"
#include "liboxio/runtime/timer_fd.h"
#include "support/capture_output.h"
#include "support/loop_task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Records every tick it receives and runs an optional action from inside the dispatch.
class Recorder : public ITimeTick {
public:
    // Returns the action's result, so a test can make one callback end the dispatch.
    int timeTick(unsigned int ticks, const TimerFd*) override
    {
        received.push_back(ticks);
        return action ? action() : 0;
    }
    std::vector<unsigned int> received;
    std::function<int()> action;
};

class MultiRecorder : public ITimeTickMulti {
public:
    int timeTick(unsigned int ticks, const TimerFd* timer) override
    {
        received.emplace_back(timer, ticks);
        return 0;
    }
    std::vector<std::pair<const TimerFd*, unsigned int>> received;
};

// Waits until the timer's descriptor has expired at least once, then dispatches it the way
// the loop would.
int dispatchAfterExpiry(TimerFd& timer, int sleepMs = 5)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    // Calls the handler the loop would call, with the timer's own descriptor and only the second
    // event flag set.
    return timer.handleFdEvent(timer.fd(), true, false, false, false);
}

class TimerFdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop.setup(nullptr));
        // 1 ms period: a short sleep guarantees an expiry before a direct dispatch.
        ASSERT_TRUE(timer.setup(TimerFd::createInterval(0, 1), &loop));
    }
    Epoll loop;
    TimerFd timer;
};

} // namespace

TEST(TimerSpec, IntervalsAndOneshotsCarryMillisecondsIntoSeconds)
{
    struct Case {
        unsigned int s, ms;
        time_t wantSec;
        long wantNsec;
    };
    // Trace: 2500 ms is 2 s plus 500 ms, giving tv_sec 2 and tv_nsec 500000000; 2 s with 1500 ms
    // gives 3 s and the same nanoseconds.
    const Case cases[] = {
        {0, 1, 0, 1000000}, {1, 0, 1, 0}, {0, 1000, 1, 0}, {0, 2500, 2, 500000000}, {2, 1500, 3, 500000000},
    };
    for (const Case& c : cases) {
        itimerspec i = TimerFd::createInterval(c.s, c.ms);
        EXPECT_EQ(i.it_interval.tv_sec, c.wantSec) << c.s << "/" << c.ms;
        EXPECT_EQ(i.it_interval.tv_nsec, c.wantNsec) << c.s << "/" << c.ms;
        EXPECT_EQ(i.it_value.tv_sec, c.wantSec);
        EXPECT_EQ(i.it_value.tv_nsec, c.wantNsec);
        // A one-shot has the same first expiry but a zero interval.
        itimerspec o = TimerFd::createOneshot(c.s, c.ms);
        EXPECT_EQ(o.it_interval.tv_sec, 0);
        EXPECT_EQ(o.it_interval.tv_nsec, 0);
        EXPECT_EQ(o.it_value.tv_sec, c.wantSec);
        EXPECT_EQ(o.it_value.tv_nsec, c.wantNsec);
    }
    // All fields zero; under timerfd_settime a zero it_value leaves the timer disarmed.
    itimerspec zero = TimerFd::createOneshot(0, 0);
    EXPECT_EQ(zero.it_value.tv_sec | zero.it_value.tv_nsec | zero.it_interval.tv_sec | zero.it_interval.tv_nsec, 0);
}

TEST(TimerSetup, RearmWithoutSetupFailsAndSetupTwiceKeepsTheDescriptor)
{
    Epoll loop;
    ASSERT_TRUE(loop.setup(nullptr));
    TimerFd t;
    // With no descriptor, rearm has nothing to set and fails.
    EXPECT_FALSE(t.rearm(TimerFd::createInterval(1, 0)));
    EXPECT_EQ(t.fd(), -1);
    ASSERT_TRUE(t.setup(TimerFd::createInterval(1, 0), &loop));
    int fd = t.fd();
    // A second setup returns true but keeps the descriptor and the first 1 s interval.
    EXPECT_TRUE(t.setup(TimerFd::createInterval(0, 1), &loop));
    EXPECT_EQ(t.fd(), fd);
    EXPECT_EQ(t.getTickInterval().it_interval.tv_sec, 1);
}

TEST(DefaultTimers, CreatedLazilyOnTheDefaultLoop)
{
    Epoll loop;
    ASSERT_TRUE(loop.setup(nullptr));
    ASSERT_EQ(Epoll::getDefaultHandle(), &loop);
    // Both statics must still be null, so no earlier test in this process may have asked for the
    // defaults.
    ASSERT_EQ(TimerFd::defaultHighPrecTimer, nullptr);
    ASSERT_EQ(TimerFd::defaultLowPrecTimer, nullptr);

    // The getters create the timers on the default loop with a 1 ms period for high and a 1 s
    // period for low, and mark them as allocated by the library.
    TimerFd* high = TimerFd::getDefHighPrecTimer();
    TimerFd* low = TimerFd::getDefLowPrecTimer();
    ASSERT_NE(high, nullptr);
    ASSERT_NE(low, nullptr);
    EXPECT_EQ(TimerFd::getDefHighPrecTimer(), high) << "created once";
    EXPECT_TRUE(TimerFd::defaultHighPrecTimerDynAlloc);
    EXPECT_EQ(high->getEpollHandle(), &loop);
    EXPECT_EQ(low->getEpollHandle(), &loop);
    EXPECT_EQ(high->getTickInterval().it_interval.tv_nsec, 1000000);
    EXPECT_EQ(high->getTickInterval().it_interval.tv_sec, 0);
    EXPECT_EQ(low->getTickInterval().it_interval.tv_sec, 1);
    EXPECT_EQ(low->getTickInterval().it_interval.tv_nsec, 0);

    // Replacing a library default deletes it; its callbacks are told and stay safe.
    Recorder onOldDefault;
    // Registered with the library-made default, so the replacement below shows what happens to its
    // callbacks.
    onOldDefault.regTimerCallback(*high);
    {
        TimerFd ownHigh, ownLow;
        ASSERT_TRUE(ownHigh.setup(TimerFd::createInterval(0, 1), &loop));
        ASSERT_TRUE(ownLow.setup(TimerFd::createInterval(1, 0), &loop));
        // Replacing the dynamic default deletes it, which unregisters onOldDefault, and clears the
        // dynamic flag.
        TimerFd::setDefaultHighPrecTimer(ownHigh);
        TimerFd::setDefaultLowPrecTimer(ownLow);
        EXPECT_EQ(TimerFd::getDefHighPrecTimer(), &ownHigh);
        EXPECT_FALSE(TimerFd::defaultHighPrecTimerDynAlloc);
        EXPECT_EQ(onOldDefault.registeredTimer(), nullptr);
    }
    // A caller-owned default that is destroyed is not handed out any more.
    EXPECT_EQ(TimerFd::defaultHighPrecTimer, nullptr);
    EXPECT_EQ(TimerFd::defaultLowPrecTimer, nullptr);
}

TEST_F(TimerFdTest, MissedExpiriesArriveAsOneCallWithTheirCount)
{
    Recorder a, b;
    a.regTimerCallback(timer);
    b.regTimerCallback(timer);
    // A 20 ms sleep on a 1 ms period lets several expiries pile up; one read returns their count,
    // so each callback gets a single call with at least 2.
    ASSERT_EQ(dispatchAfterExpiry(timer, 20), 0);
    ASSERT_EQ(a.received.size(), 1u);
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_GE(a.received[0], 2u);
    EXPECT_EQ(a.received[0], b.received[0]) << "every callback sees the same count";
}

TEST_F(TimerFdTest, MissedExpiriesThroughTheLoop)
{
    Recorder r;
    // Stops the loop on the first tick, which carries the expiries piled up during the 20 ms
    // sleep.
    r.action = [this] {
        loop.stopLoop();
        return 0;
    };
    r.regTimerCallback(timer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        oxtest::CaptureOutput out;
        EXPECT_EQ(loop.run(), 0);
    }
    // The 1 ms timer may be dispatched once more in the batch that carries the stop.
    ASSERT_GE(r.received.size(), 1u);
    EXPECT_GE(r.received[0], 2u);
}

TEST_F(TimerFdTest, TimerCbCountsItsBudgetAndFiresOnceForATooLargeTickCount)
{
    int calls = 0;
    int result = 1;
    TimerCb cb([&] {
        ++calls;
        return result;
    }, 5, timer);

    // Trace: 4 ticks leave a budget of 1; the next tick brings it to 0, the callback fires and the
    // budget restarts at 5.
    cb.timeTick(4, &timer);
    EXPECT_EQ(calls, 0);
    cb.timeTick(1, &timer);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cb.remainingTicks(), 5u) << "restarts with the full interval";

    cb.timeTick(2, &timer); // budget now 3
    // With a budget of 3 and 7 ticks, reaching zero fires once and resets the budget to 5; the
    // extra 4 ticks are not carried into another call.
    cb.timeTick(7, &timer); // more than the budget: fires once, not twice
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(cb.remainingTicks(), 5u);

    // Any result other than 1 stops it for good and unregisters it.
    for (int stop : {0, 2, -1}) {
        // Each result other than 1 unregisters the callback and zeroes its budget.
        TimerCb other([&, stop] { return stop; }, 1, timer);
        ASSERT_NE(other.registeredTimer(), nullptr);
        other.timeTick(1, &timer);
        EXPECT_EQ(other.registeredTimer(), nullptr) << stop;
        EXPECT_EQ(other.remainingTicks(), 0u);
    }
    result = 0;
    // Result 0 makes this cb's third call its last, so even 50 more ticks cause no call.
    cb.timeTick(5, &timer);
    EXPECT_EQ(calls, 3);
    cb.timeTick(50, &timer);
    EXPECT_EQ(calls, 3);
}

TEST_F(TimerFdTest, TimerCbMayDeleteItselfFromItsCallback)
{
    Recorder after;
    int calls = 0;
    TimerCb* self = nullptr;
    // Both results: the object is gone either way and must not be touched afterwards.
    for (int result : {1, 0}) {
        // The lambda deletes the TimerCb that holds it and then returns; the dispatcher must not
        // read the deleted object after the call, whatever the result.
        self = TimerCb::createTimerCb([&, result] {
            ++calls;
            delete self;
            return result;
        }, 1, timer);
        // Registered behind the self-deleting callback, to show that the walk goes on past the
        // deletion.
        after.regTimerCallback(timer);
        ASSERT_EQ(dispatchAfterExpiry(timer), 0);
        // Unregistered after each round, so it is appended again behind the next self-deleting
        // callback.
        after.unregTimerCallback();
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(after.received.size(), 2u) << "the dispatch goes on after the deletion";
    EXPECT_EQ(timer.callbackCount(), 0u);
}

TEST_F(TimerFdTest, CallbackUnregisteringItselfIsNotCalledAgainButOthersAre)
{
    Recorder first, self, last;
    // self unregisters during its own call: the first dispatch still reaches last, and the second
    // skips self.
    self.action = [&] {
        self.unregTimerCallback();
        return 0;
    };
    first.regTimerCallback(timer);
    self.regTimerCallback(timer);
    last.regTimerCallback(timer);
    ASSERT_EQ(dispatchAfterExpiry(timer), 0);
    ASSERT_EQ(dispatchAfterExpiry(timer), 0);
    EXPECT_EQ(first.received.size(), 2u);
    EXPECT_EQ(self.received.size(), 1u);
    EXPECT_EQ(last.received.size(), 2u);
    EXPECT_EQ(timer.callbackCount(), 2u);
}

TEST_F(TimerFdTest, CallbackUnregisteringALaterOneStopsItInTheSameDispatch)
{
    Recorder first, later;
    // first removes later before later's turn in the same walk, so later gets nothing.
    first.action = [&] {
        later.unregTimerCallback();
        return 0;
    };
    first.regTimerCallback(timer);
    later.regTimerCallback(timer);
    ASSERT_EQ(dispatchAfterExpiry(timer), 0);
    EXPECT_EQ(first.received.size(), 1u);
    EXPECT_TRUE(later.received.empty());
}

TEST_F(TimerFdTest, CallbackDestroyingALaterOneAndCallbacksAddedDuringDispatch)
{
    Recorder first;
    auto later = std::make_unique<Recorder>();
    Recorder added;
    // Destroying later in the middle of the walk must unlink it safely, and added is appended
    // during the walk.
    first.action = [&] {
        later.reset();
        added.regTimerCallback(timer);
        return 0;
    };
    first.regTimerCallback(timer);
    later->regTimerCallback(timer);
    ASSERT_EQ(dispatchAfterExpiry(timer), 0);
    EXPECT_EQ(added.received.size(), 1u) << "appended during the dispatch, reached in it";
}

TEST_F(TimerFdTest, NonZeroResultEndsTheDispatch)
{
    Recorder first, second;
    // A non-zero result stops the walk and becomes handleFdEvent's result, so second is never
    // called.
    first.action = [] { return 3; };
    first.regTimerCallback(timer);
    second.regTimerCallback(timer);
    EXPECT_EQ(dispatchAfterExpiry(timer), 3);
    EXPECT_TRUE(second.received.empty());
}

// A caller keeping its own time ticks without an expiry: the same walk, with its count.
TEST_F(TimerFdTest, DispatchWithoutExpiryGivesTheCountAndEndsOnNonZero)
{
    Recorder first, second, third;
    second.action = [] { return 5; };
    first.regTimerCallback(timer);
    second.regTimerCallback(timer);
    third.regTimerCallback(timer);
    // dispatch(7) passes 7 to each callback without reading the descriptor; second's 5 stops the
    // walk before third.
    EXPECT_EQ(timer.dispatch(7), 5);
    ASSERT_EQ(first.received.size(), 1u);
    EXPECT_EQ(first.received[0], 7u);
    ASSERT_EQ(second.received.size(), 1u);
    EXPECT_TRUE(third.received.empty());

    second.action = nullptr;
    // Clearing the action makes second return 0 if called, and unregistering takes it out, so the
    // walk now reaches third with a count of 1.
    second.unregTimerCallback();
    EXPECT_EQ(timer.dispatch(1), 0);
    EXPECT_EQ(first.received.size(), 2u);
    EXPECT_EQ(second.received.size(), 1u) << "unregistered";
    ASSERT_EQ(third.received.size(), 1u);
    EXPECT_EQ(third.received[0], 1u);
}

TEST_F(TimerFdTest, RegisteringWithASecondTimerKeepsTheFirst)
{
    TimerFd other;
    ASSERT_TRUE(other.setup(TimerFd::createInterval(0, 1), &loop));
    Recorder r;
    r.regTimerCallback(timer);
    // A single-timer callback that is already registered ignores the second registration: it stays
    // with the first timer, and other gets no callback.
    r.regTimerCallback(other);
    EXPECT_EQ(r.registeredTimer(), &timer);
    EXPECT_EQ(other.callbackCount(), 0u);
}

TEST_F(TimerFdTest, MultiCallbackTicksOncePerRegistration)
{
    TimerFd other;
    ASSERT_TRUE(other.setup(TimerFd::createInterval(0, 1), &loop));
    MultiRecorder m;
    // Two registrations with the same timer make two entries, so one expiry gives two calls; the
    // entry on other is separate.
    m.regTimerCallback(timer);
    m.regTimerCallback(timer);
    m.regTimerCallback(other);
    ASSERT_EQ(dispatchAfterExpiry(timer), 0);
    EXPECT_EQ(m.received.size(), 2u);
    // One unregister for a timer removes every entry on that timer, leaving its count at 0, while
    // the entry on other still gets its tick.
    m.unregTimerCallback(timer);
    EXPECT_EQ(timer.callbackCount(), 0u);
    ASSERT_EQ(dispatchAfterExpiry(other), 0);
    EXPECT_EQ(m.received.size(), 3u);
    EXPECT_EQ(m.received.back().first, &other);
}

TEST(TimerFdLifetime, DestroyedTimerLeavesItsCallbacksSafe)
{
    Epoll loop;
    ASSERT_TRUE(loop.setup(nullptr));
    auto timer = std::make_unique<TimerFd>();
    ASSERT_TRUE(timer->setup(TimerFd::createInterval(0, 1), &loop));
    auto single = std::make_unique<Recorder>();
    auto multi = std::make_unique<MultiRecorder>();
    auto cb = std::make_unique<TimerCb>([] { return 1; }, 3, *timer);
    single->regTimerCallback(*timer);
    multi->regTimerCallback(*timer);
    // Destroying the timer first must detach all three callbacks, so that their later unregister
    // and destruction never reach it.
    timer.reset();
    // None of these may touch the destroyed timer (the sanitizer would report it).
    EXPECT_EQ(single->registeredTimer(), nullptr);
    single->unregTimerCallback();
    single.reset();
    multi.reset();
    cb.reset();
}

TEST_F(TimerFdTest, TimeAwaitResumesAfterItsTicksOnTheLoopThread)
{
    const auto loopThread = std::this_thread::get_id();
    std::thread::id resumedOn;
    bool done = false;
    Recorder counter; // counts the expiries seen by the timer meanwhile
    // Registered before the awaiter, so it comes first in the list and sees each expiry before the
    // awaiter does.
    counter.regTimerCallback(timer);
    auto coro = [&]() -> oxtest::LoopTask {
        // The awaiter registers with timer and resumes the coroutine from inside the dispatch, on
        // the loop thread, once 200 ticks are counted.
        co_await TimeAwait(200, timer);
        resumedOn = std::this_thread::get_id();
        done = true;
        loop.stopLoop();
    };
    // The coroutine runs up to its co_await here and finishes only while the loop runs.
    coro();
    EXPECT_FALSE(done);
    auto guard = Timeout::createTimeoutCb(20000, [&] { loop.stopLoop(); }, loop);
    oxtest::CaptureOutput out;
    loop.run();
    ASSERT_TRUE(done);
    EXPECT_EQ(resumedOn, loopThread);
    unsigned int total = 0;
    for (unsigned int t : counter.received) {
        total += t;
    }
    // counter saw every tick the awaiter counted, so the total must be at least 200.
    EXPECT_GE(total, 200u);
}

TEST_F(TimerFdTest, TimeAwaitOfZeroTicksDoesNotSuspend)
{
    bool done = false;
    auto coro = [&]() -> oxtest::LoopTask {
        // Zero ticks make the awaiter ready at once, so the coroutine finishes inside coro().
        co_await TimeAwait(0, timer);
        done = true;
    };
    coro();
    EXPECT_TRUE(done);
}

TEST_F(TimerFdTest, CallbackReRegisteringItselfDuringItsDispatchStaysRegistered)
{
    Recorder restarting, other;
    // On its first call restarting unregisters and registers again, which appends it; the same
    // expiry must not reach it a second time.
    restarting.action = [&] {
        if (restarting.received.size() == 1) {
            restarting.unregTimerCallback();
            restarting.regTimerCallback(timer);
        }
        return 0;
    };
    restarting.regTimerCallback(timer);
    other.regTimerCallback(timer);
    ASSERT_EQ(dispatchAfterExpiry(timer), 0);
    EXPECT_EQ(restarting.registeredTimer(), &timer);
    EXPECT_EQ(restarting.received.size(), 1u) << "not ticked twice by one expiry";
    // The re-registration is kept: both callbacks remain, and both get the next expiry.
    EXPECT_EQ(timer.callbackCount(), 2u);
    ASSERT_EQ(dispatchAfterExpiry(timer), 0);
    EXPECT_EQ(restarting.received.size(), 2u);
    EXPECT_EQ(other.received.size(), 2u);
}

TEST_F(TimerFdTest, TimeAwaitInALoopWaitsItsTicksEveryRound)
{
    // The awaiter of every round lives at the same place in the coroutine frame and
    // registers while the previous one is still being dispatched.
    Recorder counter;
    counter.regTimerCallback(timer);
    int rounds = 0;
    unsigned int ticksAtRound[3] = {};
    auto coro = [&]() -> oxtest::LoopTask {
        // Each round's awaiter registers while the walk that resumed the previous round is still
        // going.
        for (int i = 0; i < 3; ++i) {
            co_await TimeAwait(5, timer);
            unsigned int total = 0;
            for (unsigned int t : counter.received) {
                total += t;
            }
            // The number of ticks counter has seen when round i resumes.
            ticksAtRound[i] = total;
            ++rounds;
        }
        loop.stopLoop();
    };
    coro();
    bool expired = false;
    auto guard = Timeout::createTimeoutCb(20000, [&] {
        expired = true;
        loop.stopLoop();
    }, loop);
    oxtest::CaptureOutput out;
    loop.run();
    EXPECT_FALSE(expired) << "a later round never resumed";
    EXPECT_EQ(rounds, 3);
    // The counter comes first in the list, so it has seen the expiry that resumes a round.
    EXPECT_GE(ticksAtRound[0], 5u);
    // Each round needs 5 more ticks than the one before, so a round that ended at once on the old
    // expiry would fail here.
    EXPECT_GE(ticksAtRound[1], ticksAtRound[0] + 5);
    EXPECT_GE(ticksAtRound[2], ticksAtRound[1] + 5);
}

TEST_F(TimerFdTest, MultiCallbackUnregisteringInItsDispatchIsNotCalledForItsOtherEntries)
{
    struct Leaving : ITimeTickMulti {
        int timeTick(unsigned int, const TimerFd* t) override
        {
            ++calls;
            // Unregistering from this timer removes both entries, so the second entry is not
            // called in the same walk.
            unregTimerCallback(*const_cast<TimerFd*>(t));
            return 0;
        }
        int calls = 0;
    } leaving;
    leaving.regTimerCallback(timer);
    leaving.regTimerCallback(timer);
    ASSERT_EQ(dispatchAfterExpiry(timer), 0);
    EXPECT_EQ(leaving.calls, 1);
    EXPECT_EQ(timer.callbackCount(), 0u);
}

namespace {

int64_t monotonicNowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds on the monotonic clock; only differences between two readings are used.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A callback that says whether it wants ticks, and adds up the ones it gets.
class DemandRecorder : public ITimeTick {
public:
    int timeTick(unsigned int ticks, const TimerFd*) override
    {
        total += ticks;
        counts.push_back(ticks);
        if (onTick) {
            onTick();
        }
        return 0;
    }
    // The on-demand source asks this to decide whether it must stay armed.
    bool wantsTicks(const TimerFd*) const override { return want; }
    bool want = false;
    uint64_t total = 0;
    std::vector<unsigned int> counts;
    std::function<void()> onTick;
};

} // namespace

// A 1 ms source nobody needs leaves the loop asleep; when something else wakes the loop,
// every tick of the pause is delivered before that wake-up's handlers run, none lost and
// none twice.
TEST_F(TimerFdTest, SourceOnDemandSleepsWhileIdleAndCatchesUpEveryTick)
{
    DemandRecorder idle;
    idle.regTimerCallback(timer);
    const int64_t before = monotonicNowNs();
    // before and after bracket the switch to on-demand, from which the idle ticks are counted.
    ASSERT_TRUE(timer.setTicksOnDemand(true));
    const int64_t after = monotonicNowNs();

    uint64_t totalAtHandler = 0;
    int64_t handlerNs = 0;
    TimerFd other;
    // The 80 ms one-shot on a second timer wakes the loop, while the idle source stays disarmed
    // because idle wants no ticks.
    ASSERT_TRUE(other.setup(TimerFd::createOneshot(0, 80), &loop));
    Recorder stopper;
    stopper.action = [&] {
        // Records idle's total when the one-shot's handler runs, after the catch-up.
        totalAtHandler = idle.total;
        handlerNs = monotonicNowNs();
        loop.stopLoop();
        return 0;
    };
    stopper.regTimerCallback(other);

    const uint64_t wakeUps = loop.wakeUps();
    {
        oxtest::CaptureOutput out;
        EXPECT_EQ(loop.run(), 0);
    }
    EXPECT_EQ(timer.expirations(), 0u) << "the idle source's descriptor never expired";
    EXPECT_FALSE(timer.armed());
    EXPECT_LE(loop.wakeUps() - wakeUps, 2u) << "the one-shot and the stop, not one per millisecond";

    // The catch-up ran before the one-shot's handler: everything up to it was delivered.
    EXPECT_GE(totalAtHandler, 80u);
    // Trace: the ticks delivered may not exceed the whole milliseconds since before, and may lag
    // the milliseconds since after by at most one.
    EXPECT_LE(static_cast<int64_t>(totalAtHandler), (handlerNs - before) / 1000000);
    EXPECT_GE(static_cast<int64_t>(totalAtHandler), (handlerNs - after) / 1000000 - 1);
    // ticksDelivered counts every tick handed out, catch-up included, and must match idle's sum.
    EXPECT_EQ(idle.total, timer.ticksDelivered());
}

// Work that starts inside a handler is counted from then: the pause before it is caught up
// first, and the source ticks every period from the next tick on.
TEST_F(TimerFdTest, SourceOnDemandArmsWhenACallbackWantsTicks)
{
    DemandRecorder r;
    r.regTimerCallback(timer);
    ASSERT_TRUE(timer.setTicksOnDemand(true));

    uint64_t totalAtStart = 0;
    TimerFd starter;
    ASSERT_TRUE(starter.setup(TimerFd::createOneshot(0, 30), &loop));
    Recorder start;
    start.action = [&] {
        totalAtStart = r.total;
        r.counts.clear();
        // At 30 ms the handler turns demand on so the source arms itself; counts is cleared so
        // that its first entry is the first tick of the work.
        r.want = true;
        return 0;
    };
    start.regTimerCallback(starter);
    r.onTick = [&] {
        // Stops after 20 ticks counted from the start of the work, and clears want so the source
        // may disarm again.
        if (r.want && r.total - totalAtStart >= 20) {
            r.want = false;
            loop.stopLoop();
        }
    };
    {
        oxtest::CaptureOutput out;
        EXPECT_EQ(loop.run(), 0);
    }
    EXPECT_GE(totalAtStart, 30u) << "the pause was delivered before the handler that starts the work";
    ASSERT_FALSE(r.counts.empty());
    EXPECT_LT(r.counts.front(), 30u) << "the first tick of the work does not carry the pause";
    EXPECT_GE(timer.expirations(), 1u) << "armed, the source woke the loop itself";
    EXPECT_EQ(r.total, timer.ticksDelivered());

    // Off again: a plain periodic source that expires without anyone asking.
    ASSERT_TRUE(timer.setTicksOnDemand(false));
    EXPECT_TRUE(timer.armed());
}
