/*
 * Checks FdRegistration, which adds one descriptor and its handler to an Epoll loop, using real
 * eventfds and socket pairs. Each test registers through the constructor or reset(), makes the
 * descriptor ready with a write, and runs the loop until a handler calls stopLoop(). Together the
 * tests cover what release does under each Ownership, what happens when the kernel refuses a
 * descriptor, and how events already fetched in a batch behave after their registration is
 * released or forgotten. They also check that moves keep dispatching, how read and write interest
 * are switched, and that release still works once the loop is gone.
 */
#include "liboxio/runtime/fd_registration.h"

#include "liboxio/runtime/epoll.h"
#include "support/capture_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

bool isOpen(int fd)
{
    // Only a failure with EBADF counts as closed; any other failure counts as open. errno is read
    // only when fcntl returned -1.
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

void signal(int fd)
{
    uint64_t one = 1;
    // Adds 1 to the eventfd counter so the descriptor becomes readable. A failed ASSERT here
    // leaves only this helper, not the calling test.
    ASSERT_EQ(write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
}

// Records the descriptors it is called with and runs a test-supplied reaction.
struct Recorder : EventEpollCallback {
    // An empty reaction is allowed; the handler then only records.
    explicit Recorder(std::function<void(int)> react = {}) : m_react(std::move(react)) {}
    // Returns 0 for every event, so the loop keeps running until a reaction calls stopLoop().
    int handleFdEvent(int fd, bool, bool writable, bool, bool) override
    {
        // The descriptor is recorded as passed in, so a -1 for a forgotten descriptor shows up
        // here too.
        calls.push_back(fd);
        sawWritable = sawWritable || writable;
        if (m_react) {
            m_react(fd);
        }
        return 0;
    }
    std::vector<int> calls;
    bool sawWritable = false;
    std::function<void(int)> m_react;
};

class FdRegistrationTest : public ::testing::Test {
protected:
    // Every test needs a working loop; a failed setup ends the test here.
    void SetUp() override { ASSERT_TRUE(loop.setup(nullptr)); }

    // Runs the loop until a handler stopped it; the stop is seen one wait later, so a
    // whole batch is dispatched first. Once stopped, a loop stops at once: one run a test.
    void runOnce()
    {
        // Swallows whatever the loop prints while it runs.
        oxtest::CaptureOutput out;
        EXPECT_EQ(loop.run(), 0);
    }

    Epoll loop;
};

} // namespace

TEST_F(FdRegistrationTest, ReleaseClosesOnlyAnOwnedDescriptor)
{
    // Both ownerships take the same steps; only the state of the descriptor after release differs.
    for (auto ownership : {FdRegistration::Ownership::Owned, FdRegistration::Ownership::Borrowed}) {
        Recorder handler;
        int fd = eventfd(0, EFD_NONBLOCK);
        {
            FdRegistration registration(loop, fd, handler, ownership);
            EXPECT_TRUE(registration.registered());
            EXPECT_EQ(registration.fd(), fd);
        }
        // Owned means the destructor closed it. Borrowed means it was only taken out of the loop
        // and stays open.
        EXPECT_EQ(isOpen(fd), ownership == FdRegistration::Ownership::Borrowed);
        if (isOpen(fd)) {
            // Deregistered, so a second registration of the same descriptor is accepted.
            FdRegistration again(loop, fd, handler, FdRegistration::Ownership::Owned);
            // again is Owned, so leaving this block closes the borrowed descriptor and nothing
            // stays open after the loop.
            EXPECT_TRUE(again.registered());
        }
    }
}

TEST_F(FdRegistrationTest, RefusedDescriptorIsStillHeldAndClosedOnRelease)
{
    Recorder handler;
    int fd = eventfd(0, EFD_NONBLOCK);
    FdRegistration first(loop, fd, handler, FdRegistration::Ownership::Borrowed);
    // Keeps the refusal's output out of the test log.
    oxtest::CaptureOutput out;
    FdRegistration second;
    // A descriptor already in the set is refused by the kernel.
    ASSERT_FALSE(second.reset(loop, fd, handler, FdRegistration::Ownership::Owned));
    // Even when refused, the registration keeps the descriptor, so its ownership still decides who
    // closes it.
    EXPECT_EQ(second.fd(), fd);
    EXPECT_FALSE(second.registered());
    // Owned, so releasing the refused registration closes the descriptor even though it never
    // entered the set through this object.
    second.reset();
    EXPECT_EQ(second.fd(), -1);
    EXPECT_FALSE(isOpen(fd));
    first.forget(); // closing took it out of the set
}

TEST_F(FdRegistrationTest, ReleasedInTheSameBatchIsNotDispatched)
{
    // Both are ready; whichever comes first releases the other.
    std::unique_ptr<FdRegistration> a, b;
    // Each reaction drains its own counter so it does not stay readable, and it stops the loop.
    Recorder handlerA([&](int fd) {
        // Releasing the other registration also closes its Owned eventfd while that event may
        // already sit in the fetched batch.
        b.reset();
        uint64_t v;
        (void)!read(fd, &v, sizeof(v));
        loop.stopLoop();
    });
    Recorder handlerB([&](int fd) {
        a.reset();
        uint64_t v;
        (void)!read(fd, &v, sizeof(v));
        loop.stopLoop();
    });
    a = std::make_unique<FdRegistration>(loop, eventfd(0, EFD_NONBLOCK), handlerA, FdRegistration::Ownership::Owned);
    b = std::make_unique<FdRegistration>(loop, eventfd(0, EFD_NONBLOCK), handlerB, FdRegistration::Ownership::Owned);
    signal(a->fd());
    signal(b->fd());
    runOnce();
    // Exactly one handler ran, so the released registration's fetched event was dropped.
    EXPECT_EQ(handlerA.calls.size() + handlerB.calls.size(), 1u);
}

TEST_F(FdRegistrationTest, ForgottenDescriptorsFetchedEventReachesTheHandlerWithoutDescriptor)
{
    // The descriptor is closed behind the loop's back (its library did it) while its event
    // waits in the batch: the handler learns of the loss through fd -1.
    FdRegistration a, b;
    int fdA = eventfd(0, EFD_NONBLOCK);
    int fdB = eventfd(0, EFD_NONBLOCK);
    // Builds a reaction that, on its first real event, closes the other registration's descriptor
    // by hand and only then calls forget().
    auto closeOther = [&](FdRegistration& other, int otherFd) {
        return [&, otherFd](int fd) {
            // Once its descriptor was forgotten, the other fetched event arrives here as -1, with
            // nothing to read or close.
            if (fd == -1) {
                return;
            }
            uint64_t v;
            (void)!read(fd, &v, sizeof(v));
            // Closes only while the other registration still holds that descriptor, so it happens
            // at most once.
            if (other.fd() == otherFd) {
                close(otherFd);
                other.forget();
            }
            loop.stopLoop();
        };
    };
    Recorder handlerA(closeOther(b, fdB));
    Recorder handlerB(closeOther(a, fdA));
    ASSERT_TRUE(a.reset(loop, fdA, handlerA, FdRegistration::Ownership::Borrowed));
    ASSERT_TRUE(b.reset(loop, fdB, handlerB, FdRegistration::Ownership::Borrowed));
    signal(fdA);
    signal(fdB);
    runOnce();
    std::vector<int> calls = handlerA.calls;
    calls.insert(calls.end(), handlerB.calls.begin(), handlerB.calls.end());
    // There are two calls: the first with its real descriptor, the second with -1.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), -1), 1);
    // Only the forgotten registration left the set; the one whose handler ran first is still
    // registered.
    EXPECT_NE(a.registered(), b.registered());
    // Borrowed: the survivor's descriptor is closed here, not by the registration.
    a.reset();
    b.reset();
    for (int fd : {fdA, fdB}) {
        // Skips the descriptor the handler already closed.
        if (isOpen(fd)) {
            close(fd);
        }
    }
}

TEST_F(FdRegistrationTest, MovedRegistrationKeepsDispatchingToItsHandler)
{
    Recorder handler([&](int fd) {
        uint64_t v;
        (void)!read(fd, &v, sizeof(v));
        loop.stopLoop();
    });
    FdRegistration original(loop, eventfd(0, EFD_NONBLOCK), handler, FdRegistration::Ownership::Owned);
    int fd = original.fd();
    std::vector<FdRegistration> moved;
    // The moved-from registration is left empty.
    moved.push_back(std::move(original));
    moved.emplace_back(); // reallocates: the registration moves once more
    EXPECT_EQ(original.fd(), -1);
    EXPECT_FALSE(original.registered());
    // After two moves the registration is still in the set, and the event below still reaches
    // handler.
    ASSERT_TRUE(moved[0].registered());
    signal(fd);
    runOnce();
    // There is one call, with the real descriptor rather than -1.
    EXPECT_EQ(handler.calls, std::vector<int>{fd});

    FdRegistration target(loop, eventfd(0, EFD_NONBLOCK), handler, FdRegistration::Ownership::Owned);
    int replaced = target.fd();
    // Move assignment releases target's own Owned eventfd, closing it, before taking over the
    // moved registration.
    target = std::move(moved[0]);
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_EQ(target.fd(), fd);
}

TEST_F(FdRegistrationTest, WriteInterestCanBeArmedAndDisarmed)
{
    int pair[2];
    // pair[0] is registered as Owned and closed by the registration. pair[1] is the peer that the
    // handler writes to, and it is closed by hand.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    FdRegistration registration;
    struct Flags {
        bool readable;
        bool writable;
    };
    std::vector<Flags> seen;
    struct Socket : EventEpollCallback {
        std::function<void(bool, bool)> react;
        int handleFdEvent(int, bool readable, bool writable, bool, bool) override
        {
            react(readable, writable);
            return 0;
        }
    } handler;
    handler.react = [&](bool readable, bool writable) {
        seen.push_back({readable, writable});
        if (writable) {
            // Disarmed: the next event is the byte arriving, without writability.
            EXPECT_TRUE(registration.setWriteInterest(false));
            // A byte from the peer makes pair[0] readable, which produces the second event.
            ASSERT_EQ(write(pair[1], "x", 1), 1);
        } else {
            char c;
            (void)!read(pair[0], &c, 1);
            loop.stopLoop();
        }
    };
    // The last argument arms write interest from the start. An empty stream socket is writable at
    // once, so the first event is writability.
    ASSERT_TRUE(registration.reset(loop, pair[0], handler, FdRegistration::Ownership::Owned, true));
    runOnce();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].writable);
    EXPECT_TRUE(seen[1].readable);
    EXPECT_FALSE(seen[1].writable);
    close(pair[1]);

    FdRegistration empty;
    // A registration with no descriptor cannot change its interest and reports false.
    EXPECT_FALSE(empty.setWriteInterest(true));
}

// Unread input waits while reading is paused; writability is still reported, and changing
// the write interest alone does not resume reading.
TEST_F(FdRegistrationTest, ReadInterestCanBePausedWhileWriting)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    // The byte is queued before registering, so the first event is readability.
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    FdRegistration registration;
    std::vector<std::pair<bool, bool>> seen;
    struct Socket : EventEpollCallback {
        std::function<void(bool, bool)> react;
        int handleFdEvent(int, bool readable, bool writable, bool, bool) override
        {
            react(readable, writable);
            return 0;
        }
    } handler;
    handler.react = [&](bool readable, bool writable) {
        seen.emplace_back(readable, writable);
        if (seen.size() == 1) {
            // The byte is left unread. With only write interest armed, the next event reports
            // writability alone.
            EXPECT_TRUE(registration.setInterest(false, true));
        } else if (seen.size() == 2) {
            EXPECT_TRUE(registration.setWriteInterest(false));
            // Dropping write interest leaves read interest off as well.
            EXPECT_FALSE(registration.readInterest());
            // With read interest back on, the unread byte is reported again in the third event,
            // which reads it and stops the loop.
            EXPECT_TRUE(registration.setInterest(true, false));
        } else {
            char c;
            (void)!read(pair[0], &c, 1);
            loop.stopLoop();
        }
    };
    ASSERT_TRUE(registration.reset(loop, pair[0], handler, FdRegistration::Ownership::Owned));
    // reset() arms read interest by default.
    EXPECT_TRUE(registration.readInterest());
    runOnce();
    // The order is readable, then writable only, then readable again.
    EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}, {true, false}}));
    EXPECT_TRUE(registration.readInterest());
    close(pair[1]);
}

TEST(FdRegistrationLoopGone, ReleaseAfterTheLoopOnlyClosesTheDescriptor)
{
    Recorder handler;
    FdRegistration registration;
    int fd = eventfd(0, EFD_NONBLOCK);
    {
        Epoll loop;
        ASSERT_TRUE(loop.setup(nullptr));
        // The registration outlives the loop it was made on.
        ASSERT_TRUE(registration.reset(loop, fd, handler, FdRegistration::Ownership::Owned));
    }
    oxtest::CaptureOutput out;
    // With the loop destroyed, release only closes the Owned descriptor and prints nothing.
    registration.reset();
    EXPECT_FALSE(isOpen(fd));
    // With no loop left, interest can no longer be changed.
    EXPECT_FALSE(registration.setWriteInterest(true));
    EXPECT_EQ(out.text(), "");
}
