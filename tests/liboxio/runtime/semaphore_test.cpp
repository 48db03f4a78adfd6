/*
 * Tests the semaphores: SemaphoreFd, a descriptor-based semaphore with a blocking acquire, and
 * SemaphoreFdAsync, whose waiters are SemaphoreCb objects or the SemaphoreCbAwait awaiter, queued
 * and called back on the thread that runs the loop. CondVar and FinalAction are tested here as
 * well. The async tests share LoopFixture, which gives each test its own Epoll loop and a 10 s
 * guard, and they release the semaphore from a helper thread after a delay or from a loop timeout.
 * The expected event orders show several rules: waiters are served in arrival order, one per
 * release; a waiter behind others is queued even when the counter is free; and timed-out,
 * cancelled or destroyed waiters are never called.
 */
#include "liboxio/runtime/cond_var.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/final_action.h"
#include "liboxio/runtime/semaphore_cb_await.h"
#include "liboxio/runtime/semaphore_fd.h"
#include "liboxio/runtime/semaphore_fd_async.h"
#include "liboxio/runtime/timeout.h"
#include "support/capture_output.h"
#include "support/loop_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A loop of its own per test, with a guard that ends a run that would otherwise hang.
class LoopFixture : public ::testing::Test {
protected:
    // Every timer and semaphore attaches to this loop, so a failed setup ends the test at once.
    void SetUp() override { ASSERT_TRUE(loop.setup(nullptr)); }

    // Runs the loop until stopLoop(); fails when it takes longer than 10 s.
    void runLoop()
    {
        bool expired = false;
        // Kept in a named variable so that it stays armed for the whole run and is dropped when
        // runLoop returns. If it fires first, the flag shows that the test's own stop never came.
        auto guard = Timeout::createTimeoutCb(10000, [&]() {
            expired = true;
            loop.stopLoop();
        }, loop);
        // stopLoop makes run return 0, whether the stop came from a test callback or from the
        // guard.
        EXPECT_EQ(loop.run(), 0);
        EXPECT_FALSE(expired) << "loop did not finish in time";
    }

    Epoll loop;
};

// The thread goes into the caller's vector, so the caller must join it; the semaphore is captured
// by reference and must outlive the thread.
void releaseLater(oxio::SemaphoreFd& semaphore, std::chrono::milliseconds delay, std::vector<std::thread>& threads)
{
    threads.emplace_back([&semaphore, delay]() {
        std::this_thread::sleep_for(delay);
        semaphore.release();
    });
}

} // namespace

TEST(SemaphoreFd, ReleaseFromAnotherThreadWakesBlockingAcquire)
{
    // Both values must wait for the release 30 ms later, so a time-out of 0 means waiting without
    // limit, not a poll.
    for (unsigned int timeoutMs : {0u, 10000u}) {
        SCOPED_TRACE(timeoutMs);
        oxio::SemaphoreFd semaphore(0);
        std::vector<std::thread> threads;
        releaseLater(semaphore, 30ms, threads);
        EXPECT_TRUE(semaphore.acquire(timeoutMs));
        threads[0].join();
        // The single release was used up by the acquire, so the counter is back at zero.
        EXPECT_FALSE(semaphore.try_acquire());
    }
}

TEST(SemaphoreFd, SeveralReleasesCountAsOne)
{
    oxio::SemaphoreFd semaphore(0);
    EXPECT_FALSE(semaphore.try_acquire());
    // Two releases before any acquire leave only one unit: the second acquire finds nothing, so
    // releases do not add up.
    EXPECT_TRUE(semaphore.release());
    EXPECT_TRUE(semaphore.release());
    EXPECT_TRUE(semaphore.acquire(0));
    EXPECT_FALSE(semaphore.try_acquire());

    oxio::SemaphoreFd initiallyFree(1);
    EXPECT_TRUE(initiallyFree.try_acquire());
    EXPECT_FALSE(initiallyFree.try_acquire());
}

TEST(SemaphoreFd, AcquireTimesOutWithMessage)
{
    oxio::SemaphoreFd semaphore(0);
    oxtest::CaptureOutput out(1);
    const auto start = std::chrono::steady_clock::now();
    // acquire(100) gives up only after about 100 ms and reports the time-out as one error line.
    EXPECT_FALSE(semaphore.acquire(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 99ms);
    EXPECT_EQ(out.finish(), "error in semaphore fd acquire poll not ready\n");
}

TEST(SemaphoreFd, ResetSemaphoreFailsInsteadOfBlocking)
{
    oxio::SemaphoreFd semaphore(1);
    // After reset the descriptor is -1, so acquire(0), which would otherwise wait without limit,
    // fails at once, and release fails too.
    semaphore.reset();
    EXPECT_EQ(semaphore.fd(), -1);
    oxtest::CaptureOutput out(1);
    EXPECT_FALSE(semaphore.acquire(0));
    EXPECT_FALSE(semaphore.release());
}

using SemaphoreFdAsyncTest = LoopFixture;

TEST_F(SemaphoreFdAsyncTest, AvailableSemaphoreIsTakenAtOnce)
{
    oxio::SemaphoreFdAsync semaphore(1);
    semaphore.setEventloopHandle(loop);
    std::vector<bool> results;
    // With a free counter the constructor calls the callback synchronously with true, so nothing
    // is queued and the semaphore does not watch its descriptor.
    oxio::SemaphoreCb waiter(semaphore, [&](bool ok) { results.push_back(ok); }, 100);
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_FALSE(waiter.pending());
    EXPECT_FALSE(semaphore.watching());
}

TEST_F(SemaphoreFdAsyncTest, WaitersAreServedInArrivalOrderOnePerRelease)
{
    oxio::SemaphoreFdAsync semaphore(0);
    semaphore.setEventloopHandle(loop);
    std::vector<std::string> events;
    // Callbacks must run on the thread that runs the loop, which here is the test thread.
    std::thread::id loopThread = std::this_thread::get_id();
    std::atomic<bool> wrongThread{false};
    std::vector<std::thread> threads;

    oxio::SemaphoreCb first;
    oxio::SemaphoreCb second;
    // Chain: the first release serves first, whose callback starts a second release 20 ms later;
    // that release serves second, which stops the loop.
    first.acquireAsync(semaphore, [&](bool ok) {
        wrongThread = wrongThread || std::this_thread::get_id() != loopThread;
        events.push_back(std::string("first ") + (ok ? "true" : "false"));
        // Only the first is served; the second stays queued until the next release.
        EXPECT_TRUE(second.pending());
        // The served waiter has already left the queue when its callback runs, so only second is
        // counted.
        EXPECT_EQ(semaphore.waiterCount(), 1u);
        releaseLater(semaphore, 20ms, threads);
    }, 0);
    second.acquireAsync(semaphore, [&](bool ok) {
        events.push_back(std::string("second ") + (ok ? "true" : "false"));
        loop.stopLoop();
    }, 0);
    // The counter starts at zero, so both waiters are queued before the loop runs.
    EXPECT_EQ(semaphore.waiterCount(), 2u);
    releaseLater(semaphore, 20ms, threads);
    runLoop();
    // Joined after the loop so that the thread started from inside first's callback has finished
    // too.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(wrongThread);
    EXPECT_EQ(events, (std::vector<std::string>{"first true", "second true"}));
    EXPECT_EQ(semaphore.waiterCount(), 0u);
    // With no waiters left, the semaphore stops watching its descriptor.
    EXPECT_FALSE(semaphore.watching());
}

TEST_F(SemaphoreFdAsyncTest, TimedOutWaiterIsToldFalseAndNeverGetsTheSemaphore)
{
    oxio::SemaphoreFdAsync semaphore(0);
    semaphore.setEventloopHandle(loop);
    std::vector<std::string> events;
    oxio::SemaphoreCb a;
    oxio::SemaphoreCb b;
    oxio::SemaphoreCb c;
    // Trace: nothing is released at first, so b's 50 ms time-out comes first and b is told false.
    // b's release serves a, the head of the queue, and a's release serves c, which stops the loop.
    a.acquireAsync(semaphore, [&](bool ok) {
        events.push_back(std::string("a ") + (ok ? "true" : "false"));
        semaphore.release();
    }, 0);
    b.acquireAsync(semaphore, [&](bool ok) {
        events.push_back(std::string("b ") + (ok ? "true" : "false"));
        // The release after b's time-out goes to a, the one before it.
        semaphore.release();
    }, 50);
    c.acquireAsync(semaphore, [&](bool ok) {
        events.push_back(std::string("c ") + (ok ? "true" : "false"));
        loop.stopLoop();
    }, 0);
    runLoop();
    EXPECT_EQ(events, (std::vector<std::string>{"b false", "a true", "c true"}));
    // A waiter that timed out is no longer pending.
    EXPECT_FALSE(b.pending());
}

TEST_F(SemaphoreFdAsyncTest, WaiterArrivingBehindOthersIsQueuedEvenWhenFree)
{
    oxio::SemaphoreFdAsync semaphore(0);
    semaphore.setEventloopHandle(loop);
    std::vector<std::string> events;
    oxio::SemaphoreCb a(semaphore, [&](bool ok) { events.push_back(std::string("a ") + (ok ? "true" : "false")); }, 0);
    semaphore.release();
    // The release above left a unit free, yet b is queued because a waits ahead of it.
    oxio::SemaphoreCb b(semaphore, [&](bool ok) {
        events.push_back(std::string("b ") + (ok ? "true" : "false"));
        loop.stopLoop();
    }, 0);
    // release only signals the descriptor; waiters are served from the loop, so no callback has
    // run yet.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(semaphore.waiterCount(), 2u);
    // The second unit comes 30 ms later from a loop timer, so b is served after a has taken the
    // first one.
    Timeout::createTimeout(30, [&]() { semaphore.release(); }, loop);
    runLoop();
    EXPECT_EQ(events, (std::vector<std::string>{"a true", "b true"}));
}

TEST_F(SemaphoreFdAsyncTest, CancelledAndDestroyedWaitersAreNotCalled)
{
    oxio::SemaphoreFdAsync semaphore(0);
    semaphore.setEventloopHandle(loop);
    std::vector<std::string> events;
    // acquireAsync returns the owning pointer, and resetting it takes the waiter out. gone and
    // cancelled have 20 ms time-outs, so if they were still queued they would be called with false
    // well before the release at 60 ms.
    auto gone = semaphore.acquireAsync([&](bool) { events.push_back("gone"); }, 20);
    oxio::SemaphoreCb cancelled(semaphore, [&](bool) { events.push_back("cancelled"); }, 20);
    oxio::SemaphoreCb last(semaphore, [&](bool ok) {
        events.push_back(std::string("last ") + (ok ? "true" : "false"));
        loop.stopLoop();
    }, 0);
    gone.reset();
    cancelled.cancle();
    // Only last is still queued.
    EXPECT_EQ(semaphore.waiterCount(), 1u);
    Timeout::createTimeout(60, [&]() { semaphore.release(); }, loop);
    runLoop();
    EXPECT_EQ(events, (std::vector<std::string>{"last true"}));
}

TEST_F(SemaphoreFdAsyncTest, WaiterMayDestroyItselfInItsCallback)
{
    oxio::SemaphoreFdAsync semaphore(0);
    semaphore.setEventloopHandle(loop);
    int calls = 0;
    std::unique_ptr<oxio::SemaphoreCb> waiter;
    // The callback resets the unique_ptr that owns the waiter running it, so the semaphore must
    // not touch the waiter after the call returns.
    waiter = semaphore.acquireAsync([&](bool ok) {
        ++calls;
        EXPECT_TRUE(ok);
        waiter.reset();
        loop.stopLoop();
    }, 5000);
    // Released before the loop runs; the waiter is served from inside run.
    semaphore.release();
    runLoop();
    EXPECT_EQ(calls, 1);
}

namespace {

// Records whether the awaiter suspends, whether it got the lock and on which thread it resumed;
// stop is null when the lock is free and no loop is run.
oxtest::LoopTask awaitSemaphore(oxio::SemaphoreFdAsync& semaphore, unsigned int timeoutMs, bool& suspended,
    bool& haveLock, std::thread::id& resumedOn, Epoll* stop)
{
    oxio::SemaphoreCbAwait lock(semaphore, timeoutMs);
    // Asked before co_await, to tell an immediate acquire from a suspending one.
    suspended = !lock.await_ready();
    co_await lock;
    haveLock = lock.haveLock();
    resumedOn = std::this_thread::get_id();
    if (stop != nullptr) {
        stop->stopLoop();
    }
}

} // namespace

using SemaphoreCbAwaitTest = LoopFixture;

TEST_F(SemaphoreCbAwaitTest, CoroutineResumesOnLoopThreadAfterRelease)
{
    oxio::SemaphoreFdAsync semaphore(0);
    semaphore.setEventloopHandle(loop);
    bool suspended = false;
    bool haveLock = false;
    std::thread::id resumedOn;
    // The counter is zero, so the coroutine runs up to its co_await, suspends here and is resumed
    // from the loop.
    awaitSemaphore(semaphore, 0, suspended, haveLock, resumedOn, &loop);
    EXPECT_TRUE(suspended);
    std::vector<std::thread> threads;
    releaseLater(semaphore, 30ms, threads);
    runLoop();
    threads[0].join();
    EXPECT_TRUE(haveLock);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST_F(SemaphoreCbAwaitTest, CoroutineResumesWithoutLockAfterTimeout)
{
    oxio::SemaphoreFdAsync semaphore(0);
    semaphore.setEventloopHandle(loop);
    bool suspended = false;
    bool haveLock = true;
    std::thread::id resumedOn;
    // With a 50 ms limit and no release, the awaiter resumes without the lock and leaves the
    // queue.
    awaitSemaphore(semaphore, 50, suspended, haveLock, resumedOn, &loop);
    EXPECT_TRUE(suspended);
    runLoop();
    EXPECT_FALSE(haveLock);
    EXPECT_EQ(semaphore.waiterCount(), 0u);
}

TEST_F(SemaphoreCbAwaitTest, AvailableSemaphoreDoesNotSuspend)
{
    oxio::SemaphoreFdAsync semaphore(1);
    semaphore.setEventloopHandle(loop);
    bool suspended = true;
    bool haveLock = false;
    std::thread::id resumedOn;
    // With a free counter the coroutine runs to its end inside this call, without the loop.
    awaitSemaphore(semaphore, 0, suspended, haveLock, resumedOn, nullptr);
    EXPECT_FALSE(suspended);
    EXPECT_TRUE(haveLock);
}

TEST(CondVar, NotifyReleasesEveryWaiterUntilReset)
{
    auto cond = oxio::CondVar::createSharedCondVar();
    std::atomic<int> woken{0};
    // One thread uses wait and the other waitFor; a single notify must wake both.
    std::thread t1([&]() { cond->wait(); ++woken; });
    std::thread t2([&]() { EXPECT_TRUE(cond->waitFor(10000)); ++woken; });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(woken, 0);
    cond->notify();
    t1.join();
    t2.join();
    EXPECT_EQ(woken, 2);

    // Stays set: later waits return at once.
    cond->wait();
    EXPECT_TRUE(cond->waitFor(0));
    cond->reset();
    // After reset the state is cleared, so waitFor(20) times out and returns false.
    EXPECT_FALSE(cond->waitFor(20));
}

TEST(CondVar, WaitForSeesNotifyFromAnotherThread)
{
    oxio::CondVar cond;
    std::thread t([&]() {
        std::this_thread::sleep_for(20ms);
        cond.notify();
    });
    EXPECT_TRUE(cond.waitFor(10000));
    t.join();
}

TEST(FinalAction, RunsOnceAtScopeEnd)
{
    int runs = 0;
    {
        // Moving hands the action on: the moved-to object runs it at the end of its scope, and the
        // moved-from one must not run it again.
        oxio::final::FinalAction action([&]() { ++runs; });
        EXPECT_EQ(runs, 0);
        {
            auto moved = std::move(action);
        }
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);
}

TEST_F(SemaphoreFdAsyncTest, DirectlyQueuedWaiterIsServedAndLeavesTheListWhenDestroyed)
{
    oxio::SemaphoreFdAsync semaphore(1);
    semaphore.setEventloopHandle(loop);
    {
        oxio::SemaphoreCb waiter;
        // true forces the waiter into the queue although the counter is free; destroying it at the
        // end of the block must also take it off the list.
        semaphore.acquireAsync(waiter, true); // queued although the counter is free
        EXPECT_TRUE(waiter.pending());
        EXPECT_EQ(semaphore.waiterCount(), 1u);
    }
    EXPECT_EQ(semaphore.waiterCount(), 0u);
    EXPECT_FALSE(semaphore.watching());

    bool told = false;
    oxio::SemaphoreCb served;
    // The destroyed waiter never used the free unit, so a new waiter still gets true.
    served.acquireAsync(semaphore, [&](bool ok) {
        told = ok;
        loop.stopLoop();
    }, 0);
    runLoop();
    EXPECT_TRUE(told);
}

TEST_F(SemaphoreFdAsyncTest, WaiterMayOutliveItsSemaphore)
{
    int calls = 0;
    oxio::SemaphoreCb waiter;
    {
        oxio::SemaphoreFdAsync semaphore(0);
        semaphore.setEventloopHandle(loop);
        // The 20 ms time-out is tied to the semaphore: destroying the semaphore at the end of the
        // block detaches the waiter and drops the timer, so nothing is called during the 60 ms
        // run.
        waiter.acquireAsync(semaphore, [&](bool) { ++calls; }, 20);
        EXPECT_TRUE(waiter.pending());
    }
    EXPECT_FALSE(waiter.pending());
    // Its time-out went with the semaphore: nothing is called later.
    Timeout::createTimeout(60, [&]() { loop.stopLoop(); }, loop);
    runLoop();
    EXPECT_EQ(calls, 0);
}
