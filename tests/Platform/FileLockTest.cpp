#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Platform/Foundation/CancellationError.h"
#include "Platform/Foundation/FileLock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Threads.h"

using platform::FileLock;
namespace fs = std::filesystem;

TEST(FileLock, HoldersInOneProcessExcludeEachOtherAndSharedHoldersCoexist) {
    sonavel::test::TempDir dir;
    auto file = dir / "a.lock";
    {
        FileLock held(file);
        EXPECT_TRUE(held.ownsLock());
        EXPECT_FALSE(FileLock::tryLock(file));
        EXPECT_FALSE(FileLock::tryLock(file, FileLock::Mode::shared));
        EXPECT_FALSE(FileLock::tryLock(file, std::chrono::milliseconds(30)));

        // Moving keeps one holder; the moved-from object releases nothing.
        FileLock moved(std::move(held));
        EXPECT_FALSE(held.ownsLock());
        held.unlock();
        EXPECT_FALSE(FileLock::tryLock(file));
        moved.unlock();
        EXPECT_TRUE(FileLock::tryLock(file));
    }
    auto reader1 = FileLock::tryLock(file, FileLock::Mode::shared);
    auto reader2 = FileLock::tryLock(file, FileLock::Mode::shared);
    ASSERT_TRUE(reader1 && reader2);
    EXPECT_FALSE(FileLock::tryLock(file));
    reader1.reset();
    reader2.reset();
    EXPECT_TRUE(FileLock::tryLock(file));

    // The file stays for the next holder, readable by its owner only.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileLock, WaiterTakesTheLockWhenReleasedOrStopsWhenAsked) {
    sonavel::test::TempDir dir;
    auto file = dir / "b.lock";
    std::optional<FileLock> held(std::in_place, file);

    std::atomic<bool> taken{false};
    std::jthread waiter([&] {
        FileLock lock(file);
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken);
    held.reset();
    waiter.join();
    EXPECT_TRUE(taken);

    // A bounded wait ends when the holder lets go within it.
    held.emplace(file);
    std::jthread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        held.reset();
    });
    EXPECT_TRUE(FileLock::tryLock(file, std::chrono::seconds(20)));
    releaser.join();

    held.emplace(file);
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_THROW(FileLock(file, stop.get_token()), platform::CancellationError);
    stopper.join();
    held.reset();
    // A free lock is taken even when the stop came first.
    EXPECT_TRUE(FileLock(file, stop.get_token()).ownsLock());
}

TEST(FileLock, AnotherProcessHoldsItUntilItDies) {
    // The child goes on after the fork and allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    sonavel::test::TempDir dir;
    auto file = dir / "c.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileLock lock(file);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(FileLock::tryLock(file));
    EXPECT_FALSE(FileLock::tryLock(file, FileLock::Mode::shared));

    // A killed holder cannot leave the lock taken.
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(FileLock::tryLock(file, std::chrono::seconds(20)));
}

TEST(FileLock, RefusesALinkAndAMissingFolder) {
    sonavel::test::TempDir dir;
    fs::create_symlink(dir / "elsewhere", dir / "link.lock");
    EXPECT_THROW(FileLock(dir / "link.lock"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_THROW(FileLock::tryLock(dir / "missing" / "x.lock"), fs::filesystem_error);
}
