#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Foundation/FreedMemory.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Threads.h"

namespace {

// Meetings whose processing ends together hand their memory back together. Each round is a fresh
// process that has not yet done it, as the app is when its first runs end (under the sanitizers
// the C library's own allocator is then still untouched).
TEST(FreedMemory, FirstReleasesOnManyThreadsAtOnceEndWell) {
    // The child goes on after the fork and allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    constexpr int rounds = 20;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(sonavel::test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
        const pid_t pid = ::fork();
        if (pid == 0) {
            constexpr int threads = 8;
            std::atomic<int> ready{0};
            std::vector<std::thread> all;
            for (int i = 0; i < threads; ++i)
                all.emplace_back([&] {
                    ++ready;
                    while (ready.load() < threads) std::this_thread::yield();
                    platform::releaseFreedMemory();
                });
            for (auto& t : all) t.join();
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failed, 0) << "of " << rounds << " processes";
}

}  // namespace
