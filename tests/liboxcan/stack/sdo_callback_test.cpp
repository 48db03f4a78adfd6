/*
 * Tests the hand-over of a finished transfer's result: a moved-from SdoCallbackInfo goes back to
 * its defaults, SdoCallback::wait blocks one thread until another calls finish, and
 * extractIfFinished polls progress without blocking. SdoCallbackFd also releases a semaphore on
 * finish. With that semaphore bound to an Epoll loop, a coroutine that awaits it resumes on the
 * loop when a separate thread ends the transfer.
 */
#include "liboxcan/stack/sdo_callback.h"
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/timeout.h"
#include "support/loop_task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Returns a heap copy of the characters of `text` without a terminating zero, ready for
// data.reset() or finish() to take; every check compares only as many bytes as the text has.
unsigned char* copyOf(const char* text)
{
    auto* buffer = static_cast<unsigned char*>(std::malloc(std::strlen(text)));
    std::memcpy(buffer, text, std::strlen(text));
    return buffer;
}

TEST(SdoCallbackInfo, MovingOutLeavesTheDefault)
{
    SdoCallbackInfo info;
    info.state = SDO_FINISHED;
    info.data.reset(copyOf("abc"));
    info.done = 3;
    info.total = 3;
    SdoCallbackInfo moved = std::move(info);
    EXPECT_EQ(moved.state, SDO_FINISHED);
    EXPECT_EQ(moved.done, 3u);
    ASSERT_NE(moved.data, nullptr);
    EXPECT_EQ(info.state, SDO_IN_PROGRESS); // NOLINT(bugprone-use-after-move): the reset is the point
    EXPECT_EQ(info.data, nullptr);
    EXPECT_EQ(info.done, 0u);
    EXPECT_EQ(info.total, 0u);
}

TEST(SdoCallback, WaitBlocksUntilFinish)
{
    SdoCallback callback;
    // done ends up as 3, the count given to finish, while total keeps the 14 from setProgress, so
    // the two values come from different calls.
    std::thread finisher([&] {
        callback.setProgress(7, 14);
        callback.finish(SDO_FINISHED, 3, copyOf("xyz"));
    });
    SdoCallbackInfo info = callback.wait();
    finisher.join();
    EXPECT_EQ(info.state, SDO_FINISHED);
    EXPECT_EQ(info.done, 3u);
    EXPECT_EQ(info.total, 14u);
    ASSERT_NE(info.data, nullptr);
    EXPECT_EQ(std::memcmp(info.data.get(), "xyz", 3), 0);
}

TEST(SdoCallback, ExtractIfFinishedCopiesProgressWhileRunning)
{
    SdoCallback callback;
    SdoCallbackInfo info;
    callback.setProgress(350, 1402);
    // While the transfer runs, the call returns false but still copies the progress so far, 350 of
    // 1402 bytes, into info.
    EXPECT_FALSE(callback.extractIfFinished(info));
    EXPECT_EQ(info.state, SDO_IN_PROGRESS);
    EXPECT_EQ(info.done, 350u);
    EXPECT_EQ(info.total, 1402u);
    callback.finish(SDO_TIMEOUT, 0, nullptr);
    EXPECT_TRUE(callback.extractIfFinished(info));
    EXPECT_EQ(info.state, SDO_TIMEOUT);
    // The transfer has already finished, so wait returns at once and shows the state set after
    // finish.
    callback.setStatus(SDO_REQUEST_INVALID);
    EXPECT_EQ(callback.wait().state, SDO_REQUEST_INVALID);
}

TEST(SdoCallbackFd, FinishReleasesTheSemaphore)
{
    SdoCallbackFd callback;
    // The semaphore has no count until finish releases it.
    EXPECT_FALSE(callback.semaphore().try_acquire());
    callback.finish(SDO_FINISHED, 3, copyOf("abc"));
    EXPECT_TRUE(callback.semaphore().try_acquire());
    SdoCallbackInfo info = callback.getCallbackInfo();
    EXPECT_EQ(info.state, SDO_FINISHED);
    EXPECT_EQ(info.done, 3u);
    ASSERT_NE(info.data, nullptr);
}

// Suspends at co_await until finish releases the semaphore, then stores the result and stops the
// loop so that run() returns.
oxtest::LoopTask awaitResult(SdoCallbackFd& callback, SdoCallbackInfo& result, Epoll& loop)
{
    co_await callback.wait();
    result = callback.getCallbackInfo();
    loop.stopLoop();
}

TEST(SdoCallbackFd, CoroutineOnALoopResumesWhenTheTransferEnds)
{
    Epoll loop;
    ASSERT_TRUE(loop.setup(nullptr));
    SdoCallbackFd callback;
    callback.semaphore().setEventloopHandle(loop);
    SdoCallbackInfo result;
    // The coroutine runs only up to its first suspension, so result still holds its default state.
    awaitResult(callback, result, loop);
    EXPECT_EQ(result.state, SDO_IN_PROGRESS) << "suspended until finish";
    std::thread canThread([&] { callback.finish(SDO_ABORTED_BY_PEER, 0, nullptr); });
    bool expired = false;
    // Stops the loop if the coroutine is never woken; expired stays false when the coroutine's own
    // stopLoop comes first.
    auto guard = Timeout::createTimeoutCb(10000, [&] {
        expired = true;
        loop.stopLoop();
    }, loop);
    EXPECT_EQ(loop.run(), 0);
    canThread.join();
    EXPECT_FALSE(expired);
    EXPECT_EQ(result.state, SDO_ABORTED_BY_PEER);
}

} // namespace
