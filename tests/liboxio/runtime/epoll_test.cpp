/*
 * Tests the event loop and its eventfd wrapper. They cover how ready descriptors reach their
 * callbacks with the right flags, what happens when a handler removes another registration or
 * returns a fatal result in the middle of a batch, stopping from another thread, and the order of
 * work queued from other threads. They also cover eventfd reads with time-outs and in semaphore
 * mode. FdHandler wraps a nonblocking eventfd whose handler forwards to a test lambda, and
 * EpollTest sets up a fresh loop for each test. The captured output checks the log lines the loop
 * prints when it stops or exits.
 */
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/event_fd.h"
#include "liboxio/runtime/timeout.h"
#include "support/capture_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A registered eventfd whose handler runs a test-supplied function.
class FdHandler : public EventEpollCallback {
public:
    // The eventfd starts at zero and is not watched until add() is called, so creating a handler
    // alone never dispatches anything.
    FdHandler(Epoll& loop, std::function<int(FdHandler&, bool, bool, bool, bool)> fn)
        : EventEpollCallback(&loop), m_fn(std::move(fn))
    {
        m_reg = EventEpoll(this, eventfd(0, EFD_NONBLOCK));
    }
    // The registration is removed only while m_added is set, so a handler that another handler
    // already removed through remove() is not removed a second time.
    virtual ~FdHandler()
    {
        if (m_added) {
            getEpollHandle()->eventsRemoveFd(m_reg);
        }
        close(m_reg.fd);
    }
    // Registers for reading only, and m_added records whether registration succeeded.
    bool add() { return m_added = getEpollHandle()->eventAddFd(m_reg, true, false, false); }
    bool remove()
    {
        // Cleared before the removal call, so the destructor skips removal even when this call
        // fails.
        m_added = false;
        return getEpollHandle()->eventsRemoveFd(m_reg);
    }
    void signal()
    {
        uint64_t one = 1;
        // eventfd accepts only 8-byte writes; adding 1 to the counter makes the descriptor
        // readable.
        ASSERT_EQ(write(m_reg.fd, &one, 8), 8);
    }
    void drain()
    {
        // Reading a non-semaphore eventfd resets its counter to zero, so the descriptor stops
        // being reported as readable.
        uint64_t v;
        (void)!read(m_reg.fd, &v, 8);
    }
    // Each dispatch is counted, so tests can check how many handlers a batch really reached.
    int handleFdEvent(int fd, bool r, bool w, bool e, bool h) override
    {
        EXPECT_EQ(fd, m_reg.fd);
        ++calls;
        return m_fn(*this, r, w, e, h);
    }
    int calls = 0;

private:
    std::function<int(FdHandler&, bool, bool, bool, bool)> m_fn;
    EventEpoll m_reg;
    bool m_added = false;
};

class EpollTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop.setup(nullptr)); }

    // Ends a run that would otherwise hang when the code under test misbehaves.
    std::unique_ptr<TimeoutCb> guard(unsigned int ms = 10000)
    {
        // If the run is still going after `ms` milliseconds, this records a failure and stops the
        // loop, so a broken loop fails the test instead of hanging it.
        return Timeout::createTimeoutCb(ms, [this] {
            ADD_FAILURE() << "guard time-out expired";
            loop.stopLoop();
        }, loop);
    }

    Epoll loop;
};

} // namespace

TEST_F(EpollTest, FirstLoopBecomesDefault)
{
    EXPECT_EQ(Epoll::getDefaultHandle(), &loop);
    // A second Epoll that is never set up does not take over as the default handle.
    Epoll second;
    EXPECT_EQ(Epoll::getDefaultHandle(), &loop);
}

TEST_F(EpollTest, ReadyDescriptorIsDispatchedWithItsFlags)
{
    oxtest::CaptureOutput out;
    bool readable = false;
    FdHandler h(loop, [&](FdHandler& self, bool r, bool, bool, bool) {
        readable = r;
        self.drain();
        loop.stopLoop();
        return 0;
    });
    ASSERT_TRUE(h.add());
    h.signal();
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(h.calls, 1);
    EXPECT_TRUE(readable);
    // A stop requested from inside a handler goes through the stop descriptor, which the loop
    // reports before exiting.
    EXPECT_EQ(out.text(), "EventLoop, stopped via stop fd\nEventLoop exits\n");
}

TEST_F(EpollTest, HangupWithoutRdhupSetsHangupFlag)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct PipeReader : EventEpollCallback {
        explicit PipeReader(Epoll* l) : EventEpollCallback(l) {}
        int handleFdEvent(int, bool, bool, bool, bool hangup) override
        {
            sawHangup = hangup;
            getEpollHandle()->stopLoop();
            return 0;
        }
        bool sawHangup = false;
    } reader(&loop);
    EventEpoll reg(&reader, p[0]);
    ASSERT_TRUE(loop.eventAddFd(reg, true, false, false));
    // Closing the only write end makes the read end report a hangup, which must reach the handler
    // as its fourth flag.
    close(p[1]);
    oxtest::CaptureOutput out;
    EXPECT_EQ(loop.run(), 0);
    EXPECT_TRUE(reader.sawHangup);
    loop.eventsRemoveFd(reg);
    close(p[0]);
}

TEST_F(EpollTest, HandlerRemovingAnotherRegistrationOfTheSameBatchPreventsItsDispatch)
{
    std::unique_ptr<FdHandler> a, b;
    // Whichever the kernel reports first removes the other one; both are ready.
    a = std::make_unique<FdHandler>(loop, [&](FdHandler& self, bool, bool, bool, bool) {
        self.drain();
        b->remove();
        loop.stopLoop();
        return 0;
    });
    b = std::make_unique<FdHandler>(loop, [&](FdHandler& self, bool, bool, bool, bool) {
        self.drain();
        a->remove();
        loop.stopLoop();
        return 0;
    });
    ASSERT_TRUE(a->add());
    ASSERT_TRUE(b->add());
    a->signal();
    b->signal();
    oxtest::CaptureOutput out;
    EXPECT_EQ(loop.run(), 0);
    // Both eventfds are ready in the same batch, yet exactly one handler runs, because whichever
    // runs first unregisters the other before its turn.
    EXPECT_EQ(a->calls + b->calls, 1);
}

TEST_F(EpollTest, FatalHandlerResultEndsRunWithoutDispatchingTheRestOfTheBatch)
{
    FdHandler a(loop, [](FdHandler&, bool, bool, bool, bool) { return -1; });
    FdHandler b(loop, [](FdHandler&, bool, bool, bool, bool) { return -1; });
    ASSERT_TRUE(a.add());
    ASSERT_TRUE(b.add());
    a.signal();
    b.signal();
    oxtest::CaptureOutput out;
    EXPECT_EQ(loop.run(), -1);
    // A handler result of -1 ends run() with -1 right away, so the second ready handler is never
    // called.
    EXPECT_EQ(a.calls + b.calls, 1);
    EXPECT_EQ(out.text(), "EventLoop, error in handler detected\nEventLoop exits\n");
}

TEST_F(EpollTest, StopLoopFromAnotherThreadEndsRunAndLaterRunsStopAtOnce)
{
    oxtest::CaptureOutput out;
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.stopLoop();
    });
    EXPECT_EQ(loop.run(), 0);
    stopper.join();
    // The second run also returns 0 and logs its stop, as the expected output shows.
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(out.text(), "EventLoop, stopped via stop fd\nEventLoop exits\n"
                          "EventLoop, stopped via stop fd\nEventLoop exits\n");
}

TEST_F(EpollTest, WorkFromOtherThreadsRunsOnTheLoopThreadInFifoOrder)
{
    const std::thread::id loopThread = std::this_thread::get_id();
    std::vector<int> order;
    bool allOnLoopThread = true;
    auto item = [&](int i) {
        return [&, i] {
            allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
            order.push_back(i);
            if (i == 1) {
                // Work pushed by a work item runs too.
                loop.pushWork([&] {
                    order.push_back(1000);
                });
            }
            if (i == 199) {
                // Queued after itself, so the stop runs only after items 0 to 199 have run in
                // order.
                loop.pushWork([&] { loop.stopLoop(); });
            }
        };
    };
    // Three items queued before the loop runs, the rest while it runs.
    std::thread early([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(loop.pushWork(item(i)));
        }
    });
    early.join();
    std::thread late([&] {
        for (int i = 3; i < 200; ++i) {
            EXPECT_TRUE(loop.pushWork(item(i)));
        }
    });
    auto g = guard();
    oxtest::CaptureOutput out;
    EXPECT_EQ(loop.run(), 0);
    late.join();
    EXPECT_TRUE(allOnLoopThread);
    std::vector<int> numbered;
    for (int v : order) {
        if (v != 1000) {
            numbered.push_back(v);
        }
    }
    ASSERT_EQ(numbered.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(numbered[i], i);
    }
    // The item queued by item 1 runs exactly once, somewhere after item 1.
    EXPECT_EQ(std::count(order.begin(), order.end(), 1000), 1);
}

TEST(EpollNotSetUp, PushWorkIsRefused)
{
    Epoll loop;
    // A loop that was never set up rejects queued work.
    EXPECT_FALSE(loop.pushWork([] {}));
}

TEST(EventFdTest, ReadForWithZeroTimeoutPollsOnce)
{
    oxio::EventFd fd(0, false, true);
    uint64_t v = 99;
    oxtest::CaptureOutput out;
    // A zero time-out polls once; with the counter at zero the read fails and logs "not ready".
    EXPECT_FALSE(fd.readFor(v, 0));
    EXPECT_EQ(out.text(), "eventFd: error in poll, not ready\n");
}

TEST(EventFdTest, ReadForReturnsAValueWrittenByAnotherThread)
{
    oxio::EventFd fd(0, false, true);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fd.write(7);
    });
    uint64_t v = 0;
    // readFor waits up to 5000 ms, long enough for the write made after 50 ms.
    EXPECT_TRUE(fd.readFor(v, 5000));
    EXPECT_EQ(v, 7u);
    writer.join();
}

TEST(EventFdTest, SemaphoreModeReadsOneUnitAtATime)
{
    // In semaphore mode a count of 2 gives two reads of 1 each; the third read finds the counter
    // empty, fails without blocking and leaves v at 0.
    oxio::EventFd fd(2, true, true);
    uint64_t v = 0;
    EXPECT_TRUE(fd.read(v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(fd.read(v));
    EXPECT_FALSE(fd.read(v)) << "empty non-blocking eventfd";
    EXPECT_EQ(v, 0u);
}
