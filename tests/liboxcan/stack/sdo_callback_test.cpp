#include "liboxcan/stack/sdo_callback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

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
    EXPECT_FALSE(callback.extractIfFinished(info));
    EXPECT_EQ(info.state, SDO_IN_PROGRESS);
    EXPECT_EQ(info.done, 350u);
    EXPECT_EQ(info.total, 1402u);
    callback.finish(SDO_TIMEOUT, 0, nullptr);
    EXPECT_TRUE(callback.extractIfFinished(info));
    EXPECT_EQ(info.state, SDO_TIMEOUT);
    callback.setStatus(SDO_REQUEST_INVALID);
    EXPECT_EQ(callback.wait().state, SDO_REQUEST_INVALID);
}

TEST(SdoCallbackFd, FinishReleasesTheSemaphore)
{
    SdoCallbackFd callback;
    EXPECT_FALSE(callback.semaphore().try_acquire());
    callback.finish(SDO_FINISHED, 3, copyOf("abc"));
    EXPECT_TRUE(callback.semaphore().try_acquire());
    SdoCallbackInfo info = callback.getCallbackInfo();
    EXPECT_EQ(info.state, SDO_FINISHED);
    EXPECT_EQ(info.done, 3u);
    ASSERT_NE(info.data, nullptr);
}

} // namespace
