/*
 * Checks IoUring as driven by an Epoll loop. Reads on eventfds are queued with prepRead() and sent
 * with submit(), and each completion reaches its IoUringCallback when the loop wakes the ring.
 * CountingRing counts those wake-ups, Reader logs each completion as name, result and value read,
 * and runLoop() bounds every run with a 10 s timeout. Further tests cover a callback result of -1
 * ending the loop, refused operations, a ring whose setup failed, and SemaphoreFd with its
 * coroutine await. Every test keeps the order setup, prepRead, submit, then run.
 */
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/io_uring.h"
#include "liboxio/runtime/timeout.h"
#include "liboxio/runtime/uring_semaphore.h"
#include "support/capture_output.h"
#include "support/loop_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Counts the loop's wake-ups of the ring.
class CountingRing : public IoUring {
public:
    int handleFdEvent(int fd, bool readable, bool writable, bool error, bool hangup) override
    {
        // Counts only dispatches through the loop; the real handling is left to IoUring.
        ++wakeups;
        return IoUring::handleFdEvent(fd, readable, writable, error, hangup);
    }
    int wakeups = 0;
};

// One eventfd with a read queued on the ring.
class Reader : public IoUringCallback {
public:
    Reader(IoUring& ring, std::string name, std::vector<std::string>& log)
        : IoUringCallback(&ring), m_name(std::move(name)), m_log(log)
    {
        // A blocking eventfd, so a read queued before any data arrives stays pending in the ring.
        fd = eventfd(0, 0);
        op.callback = this;
        op.fd = fd;
    }
    ~Reader() { close(fd); }

    int handleFdEventComplete(int completedFd, int operation, int result) override
    {
        EXPECT_EQ(completedFd, fd);
        EXPECT_EQ(operation, EventIoUring::OPERATION_READ);
        // For an eventfd read, "first 8 5" means a result of 8 bytes and a counter value of 5.
        m_log.push_back(m_name + " " + std::to_string(result) + " " + std::to_string(value));
        // Without onComplete the callback returns 0 and the loop runs on.
        return onComplete ? onComplete() : 0;
    }

    int fd = -1;
    uint64_t value = 0;
    EventIoUring op;
    std::function<int()> onComplete;

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

class IoUringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(loop.setup(nullptr));
        // Captures standard error, so the reason for a failed setup becomes the skip message.
        oxtest::CaptureOutput err(2);
        // A ring of 8 entries that is woken through loop.
        if (!ring.setup(8, &loop)) {
            // A kernel may forbid io_uring; the message says why.
            GTEST_SKIP() << "io_uring not available: " << err.finish();
        }
    }

    int runLoop()
    {
        bool expired = false;
        // Fires after 10000 ms and stops the loop, so a lost completion fails the test instead of
        // hanging it.
        auto guard = Timeout::createTimeoutCb(10000, [&]() {
            expired = true;
            loop.stopLoop();
        }, loop);
        int rc = loop.run();
        EXPECT_FALSE(expired) << "loop did not finish in time";
        return rc;
    }

    Epoll loop;
    CountingRing ring;
};

void writeValue(int fd, uint64_t value)
{
    ASSERT_EQ(::write(fd, &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
}

} // namespace

TEST_F(IoUringTest, TwoCompletionsBeforeWakeUpAreDispatchedTogether)
{
    std::vector<std::string> log;
    Reader first(ring, "first", log);
    Reader second(ring, "second", log);
    // Both counters are set before the reads are queued, so both reads can complete at once.
    writeValue(first.fd, 5);
    writeValue(second.fd, 7);
    ASSERT_EQ(ring.prepRead(first.op, &first.value, sizeof(first.value)), 0);
    ASSERT_EQ(ring.prepRead(second.op, &second.value, sizeof(second.value)), 0);
    // submit() returns the number of operations sent, here both.
    ASSERT_EQ(ring.submit(), 2);
    // Both reads find their data at once; give the kernel a moment to post any deferred one.
    std::this_thread::sleep_for(20ms);
    // Only the second completion stops the loop, so the log holds both only if the first was
    // dispatched in the same wake-up.
    second.onComplete = [&]() {
        loop.stopLoop();
        return 0;
    };
    oxtest::CaptureOutput err(2);
    EXPECT_EQ(runLoop(), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"first 8 5", "second 8 7"}));
    // A single wake-up delivered both completions.
    EXPECT_EQ(ring.wakeups, 1);
    EXPECT_EQ(err.finish(), "");
}

TEST_F(IoUringTest, PendingReadCompletesWhenDataArrivesFromAnotherThread)
{
    std::vector<std::string> log;
    Reader reader(ring, "reader", log);
    ASSERT_EQ(ring.prepRead(reader.op, &reader.value, sizeof(reader.value)), 0);
    ASSERT_EQ(ring.submit(), 1);
    reader.onComplete = [&]() {
        loop.stopLoop();
        return 0;
    };
    std::thread writer([&]() {
        std::this_thread::sleep_for(30ms);
        // Writes after the loop has started waiting; the pending read then completes with the
        // value 3.
        writeValue(reader.fd, 3);
    });
    EXPECT_EQ(runLoop(), 0);
    writer.join();
    EXPECT_EQ(log, (std::vector<std::string>{"reader 8 3"}));
}

TEST_F(IoUringTest, FatalCallbackResultEndsTheLoop)
{
    std::vector<std::string> log;
    Reader reader(ring, "reader", log);
    writeValue(reader.fd, 1);
    // A negative callback result is passed on as the value returned by run().
    reader.onComplete = []() { return -1; };
    ASSERT_EQ(ring.prepRead(reader.op, &reader.value, sizeof(reader.value)), 0);
    ASSERT_EQ(ring.submit(), 1);
    oxtest::CaptureOutput out(1);
    EXPECT_EQ(runLoop(), -1);
    // The callback ran once before the loop ended.
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(IoUringTest, PrepReadRefusesOperationWithoutDescriptorOrBuffer)
{
    std::vector<std::string> log;
    Reader reader(ring, "reader", log);
    EventIoUring noFd;
    noFd.callback = &reader;
    uint64_t value = 0;
    // noFd keeps its default descriptor, and prepRead refuses it.
    EXPECT_EQ(ring.prepRead(noFd, &value, sizeof(value)), -1);
    // After the refusal, operation is -1.
    EXPECT_EQ(noFd.operation, -1);
    EXPECT_EQ(ring.prepRead(reader.op, nullptr, 8), -1);
    EXPECT_EQ(ring.submit(), 0); // nothing was queued
}

TEST(IoUringSetup, UnusableRingFailsCleanly)
{
    Epoll loop;
    ASSERT_TRUE(loop.setup(nullptr));
    IoUring ring;
    oxtest::CaptureOutput err(2);
    // An entry count the kernel refuses.
    EXPECT_FALSE(ring.setup(0, &loop));
    // rfind at position 0 checks that the captured error starts with this prefix.
    EXPECT_EQ(err.finish().rfind("IoUring::setup::io_uring_queue_init error, errno: ", 0), 0u);
    EventIoUring op;
    op.fd = 0;
    uint64_t value = 0;
    // A ring whose setup failed refuses both to queue and to submit, each with -1.
    EXPECT_EQ(ring.prepRead(op, &value, sizeof(value)), -1);
    EXPECT_EQ(ring.submit(), -1);
}

TEST(UringSemaphoreFd, EachAcquireTakesOneUnit)
{
    // Starts with no units.
    SemaphoreFd semaphore(0);
    semaphore.release();
    semaphore.release();
    // The two releases pay for these two acquires, so neither blocks.
    semaphore.acquire();
    semaphore.acquire();
    std::thread releaser([&]() {
        std::this_thread::sleep_for(20ms);
        semaphore.release();
    });
    semaphore.acquire(); // blocks until the release
    releaser.join();
}

namespace {

oxtest::LoopTask awaitUringSemaphore(SemaphoreFdAsync& semaphore, IoUring& ring, Epoll& loop, std::thread::id& resumedOn)
{
    // The lines after this run only once the semaphore has been released; the test checks which
    // thread runs them.
    co_await SemaphoreFdAsyncAwait(semaphore, &ring);
    resumedOn = std::this_thread::get_id();
    loop.stopLoop();
}

} // namespace

TEST_F(IoUringTest, UringSemaphoreAwaitResumesOnLoopThread)
{
    SemaphoreFdAsync semaphore(0);
    std::thread::id resumedOn;
    // Started before the loop runs; once resumed, it stops the loop itself.
    awaitUringSemaphore(semaphore, ring, loop, resumedOn);
    std::thread releaser([&]() {
        std::this_thread::sleep_for(30ms);
        // The release comes from another thread, yet the waiter must resume on the loop's thread.
        semaphore.semaphore().release();
    });
    EXPECT_EQ(runLoop(), 0);
    releaser.join();
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}
