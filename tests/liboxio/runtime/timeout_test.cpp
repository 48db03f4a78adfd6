/*
 * Tests Timeout on an Epoll loop. A TimeoutInternal owns the timer descriptor and is shared by
 * TimeoutCb objects, each holding one callback that can be rearmed. Timeout groups several
 * callbacks on one timer, and createTimeout makes a fire-and-forget callback. runFor runs the loop
 * for a bounded time and then sets it up again, so each test checks its counts afterwards.
 */
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/timeout.h"
#include "support/capture_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <vector>

namespace {

class TimeoutTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(loop.setup(nullptr)); }

    // Runs the loop until something stops it or `ms` have passed.
    void runFor(unsigned int ms)
    {
        // A separate timer bounds the run; a test callback may also stop the loop earlier.
        auto stop = Timeout::createTimeoutCb(ms, [this] { loop.stopLoop(); }, loop);
        oxtest::CaptureOutput quiet;
        loop.run();
        loop.reset();
        ASSERT_TRUE(loop.setup(nullptr)); // the stop descriptor stays signalled otherwise
    }

    Epoll loop;
};

bool fdIsOpen(int fd)
{
    // F_GETFD fails with -1 on a closed descriptor, so this tells whether the timer closed its
    // descriptor.
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST_F(TimeoutTest, FiresOncePerArming)
{
    int calls = 0;
    // After firing at 20 ms the callback is not rearmed, so a 300 ms run sees exactly one call.
    auto cb = Timeout::createTimeoutCb(20, [&] { ++calls; }, loop);
    runFor(300);
    EXPECT_EQ(calls, 1);
}

TEST_F(TimeoutTest, RearmingInsideTheCallbackGivesAPeriodicCall)
{
    int calls = 0;
    std::unique_ptr<TimeoutCb> cb;
    cb = Timeout::createTimeoutCb(5, [&] {
        if (++calls < 3) {
            // Trace: calls 1 and 2 each rearm for 5 ms more, and call 3 stops the loop about 15 ms
            // in, long before the 10 s guard.
            EXPECT_TRUE(cb->rearm(5));
        } else {
            loop.stopLoop();
        }
    }, loop);
    auto guard = Timeout::createTimeoutCb(10000, [&] {
        ADD_FAILURE() << "not periodic";
        loop.stopLoop();
    }, loop);
    oxtest::CaptureOutput quiet;
    loop.run();
    EXPECT_EQ(calls, 3);
}

TEST_F(TimeoutTest, RearmZeroDisarms)
{
    int calls = 0;
    auto cb = Timeout::createTimeoutCb(20, [&] { ++calls; }, loop);
    // rearm(0) disarms and returns true, so 200 ms pass with no call.
    EXPECT_TRUE(cb->rearm(0));
    runFor(200);
    EXPECT_EQ(calls, 0);
}

TEST_F(TimeoutTest, DestroyingTheOnlyCallbackCancelsAndClosesTheDescriptor)
{
    int calls = 0;
    auto timer = TimeoutInternal::createTimeoutInternal(loop);
    std::weak_ptr<TimeoutInternal> weak = timer;
    auto cb = std::make_unique<TimeoutCb>(timer, [&] { ++calls; }, 20);
    const int fd = timer->fd();
    ASSERT_TRUE(fdIsOpen(fd));
    // Dropping the test's reference leaves the callback as the last owner: the TimeoutInternal
    // lives on until the callback goes, and then its descriptor is closed.
    timer.reset();
    EXPECT_FALSE(weak.expired());
    cb.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(fdIsOpen(fd));
    runFor(100);
    EXPECT_EQ(calls, 0);
}

TEST_F(TimeoutTest, CallbacksOfOneTimeoutFireTogetherInAttachmentOrder)
{
    Timeout t(loop);
    std::vector<int> order;
    auto a = t.createTimeoutCb([&] { order.push_back(1); });
    auto b = t.createTimeoutCb([&] { order.push_back(2); });
    EXPECT_TRUE(t.start(20));
    // start on a running timeout returns true without moving the expiry, so both callbacks still
    // fire at 20 ms and not after 5 s.
    EXPECT_TRUE(t.start(5000)) << "a running timeout is not restarted";
    runFor(300);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(TimeoutTest, CallbackDestroyingItselfOrALaterOneIsSafe)
{
    Timeout t(loop);
    std::vector<int> order;
    std::unique_ptr<TimeoutCb> self, next, later;
    self = t.createTimeoutCb([&] {
        order.push_back(1);
        self.reset(); // the function being executed must stay valid
        order.push_back(11);
    });
    next = t.createTimeoutCb([&] {
        order.push_back(2);
        // Destroying a callback that comes later in the same firing removes it before its turn, so
        // 3 never appears.
        later.reset();
    });
    later = t.createTimeoutCb([&] { order.push_back(3); });
    ASSERT_TRUE(t.start(10));
    runFor(200);
    EXPECT_EQ(order, (std::vector<int>{1, 11, 2}));
}

TEST_F(TimeoutTest, FireAndForgetRunsOnceAndFreesEverything)
{
    // use_count tracks the owners: the callback's capture adds one to the local reference.
    auto token = std::make_shared<int>(0);
    int calls = 0;
    Timeout::createTimeout(10, [&calls, token] { ++calls; }, loop);
    EXPECT_EQ(token.use_count(), 2);
    runFor(200);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(token.use_count(), 1) << "callback and its timer were released";
}

TEST_F(TimeoutTest, StartFailureDetachesTheCallbacks)
{
    Epoll notSetUp;
    // A loop that was never set up makes start fail; the failure detaches the callback, so rearm
    // fails and the timer has no descriptor.
    auto timer = TimeoutInternal::createTimeoutInternal(notSetUp);
    TimeoutCb cb(timer, [] {});
    oxtest::CaptureOutput quiet;
    EXPECT_FALSE(timer->start(10));
    EXPECT_FALSE(cb.attached());
    EXPECT_FALSE(cb.rearm(10));
    EXPECT_EQ(timer->fd(), -1);
}
