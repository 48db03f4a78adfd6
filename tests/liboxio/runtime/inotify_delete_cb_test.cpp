/*
 * Checks InotifyDeleteCb, which calls back when a watched file or directory disappears. Each test
 * builds a tree in a temporary directory and creates a watch bound to a fresh Epoll loop. It then
 * runs the loop while a queued change removes or renames something. The callback counts calls and
 * stops the loop; otherwise a 10 s timeout stops it and fails the run. A path that does not exist
 * yields no watch and a printed error.
 */
#include "liboxio/runtime/epoll.h"
#include "liboxio/runtime/inotify_delete_cb.h"
#include "liboxio/runtime/timeout.h"
#include "support/capture_output.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

class InotifyDeleteCbTest : public ::testing::Test {
protected:
    void SetUp() override { freshLoop(); }

    // A stopped loop stays stopped; every run needs a loop of its own.
    void freshLoop()
    {
        // The old loop is destroyed before the new one is built, so only one exists at a time.
        loopHolder.reset();
        loopHolder = std::make_unique<Epoll>();
        ASSERT_TRUE(loopHolder->setup(nullptr));
    }

    // Runs `change` on the loop and waits for the watch to fire (at most 10 s).
    void runUntilCalled(std::function<void()> change)
    {
        bool expired = false;
        auto guard = Timeout::createTimeoutCb(10000, [&]() {
            expired = true;
            loop().stopLoop();
        }, loop());
        // The change is queued as work, so it happens only once the loop is running and can read
        // the watch.
        loop().pushWork(change);
        EXPECT_EQ(loop().run(), 0);
        EXPECT_FALSE(expired) << "no deletion reported";
    }

    std::unique_ptr<oxio::InotifyDeleteCb> watch(const std::string& path)
    {
        return oxio::InotifyDeleteCb::create(path, [this]() {
            ++calls;
            // Stopping here is what ends runUntilCalled early; without it only the timeout would.
            loop().stopLoop();
        }, &loop());
    }

    Epoll& loop() { return *loopHolder; }

    std::unique_ptr<Epoll> loopHolder;
    oxtest::TempDir dir;
    int calls = 0;
};

} // namespace

TEST_F(InotifyDeleteCbTest, RemovingWatchedDirectoryCallsBack)
{
    // The same directory is given both with and without a trailing slash.
    for (const std::string suffix : {"", "/"}) {
        SCOPED_TRACE("path suffix '" + suffix + "'");
        calls = 0;
        // Each pass needs a fresh loop, since the previous pass stopped its own.
        freshLoop();
        fs::create_directories(dir.file("watched/inner"));
        auto w = watch(dir.file("watched") + suffix);
        ASSERT_TRUE(w);
        runUntilCalled([&]() { fs::remove_all(dir.file("watched")); });
        // At least one call, because one removal can raise several events.
        EXPECT_GE(calls, 1);
    }
}

TEST_F(InotifyDeleteCbTest, MovingDirectoryAboveWatchedFileCallsBack)
{
    std::string file = dir.write("a/b/settings.json", "{}");
    auto w = watch(file);
    ASSERT_TRUE(w);
    // Renaming an ancestor two levels up counts as losing the file.
    runUntilCalled([&]() { fs::rename(dir.file("a"), dir.file("moved")); });
    EXPECT_GE(calls, 1);
}

TEST_F(InotifyDeleteCbTest, DeletingWatchedFileCallsBack)
{
    std::string file = dir.write("settings.json", "{}");
    auto w = watch(file);
    ASSERT_TRUE(w);
    runUntilCalled([&]() { fs::remove(file); });
    EXPECT_GE(calls, 1);
}

TEST_F(InotifyDeleteCbTest, UnrelatedChangesDoNotCallBack)
{
    fs::create_directories(dir.file("watched"));
    dir.write("sibling.txt", "x");
    auto w = watch(dir.file("watched"));
    ASSERT_TRUE(w);
    // These changes happen before the loop runs, so their events wait to be read at its first
    // wake-up.
    fs::remove(dir.file("sibling.txt"));
    dir.write("watched/new.txt", "x");
    fs::remove(dir.file("watched/new.txt"));
    // A later real removal proves the earlier events were read and ignored.
    runUntilCalled([&]() { fs::remove_all(dir.file("watched")); });
    EXPECT_GE(calls, 1);
}

TEST_F(InotifyDeleteCbTest, WatchMayBeDestroyedFromItsCallback)
{
    fs::create_directories(dir.file("watched"));
    std::unique_ptr<oxio::InotifyDeleteCb> w;
    w = oxio::InotifyDeleteCb::create(dir.file("watched"), [&]() {
        ++calls;
        // The watch is destroyed inside its own callback. A count of exactly one shows nothing
        // fired afterwards.
        w.reset();
        loop().stopLoop();
    }, &loop());
    ASSERT_TRUE(w);
    runUntilCalled([&]() { fs::remove_all(dir.file("watched")); });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(w);
}

TEST_F(InotifyDeleteCbTest, MissingPathGivesNoWatch)
{
    // The error prints the path in weakly canonical form, so the expected text is built the same
    // way.
    std::string missing = fs::weakly_canonical(dir.file("missing")).string();
    // Captures standard output, where the watch failure is printed.
    oxtest::CaptureOutput out(1);
    auto w = watch(dir.file("missing"));
    EXPECT_FALSE(w);
    EXPECT_EQ(out.finish(), "error in inotify add watch (" + missing + ")\n");
}
