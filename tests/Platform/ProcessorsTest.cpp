#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/Foundation/Processors.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace {

// Holds this process to one processor and checks what the pool makes of it; ends the process.
[[noreturn]] void countOnOneProcessor(int processor) {
    unsetenv("SONAVEL_THREADS");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::fprintf(stderr, "affinity not set\n");
        std::_Exit(2);
    }
    if (const std::size_t n = platform::usableProcessors(); n != 1) {
        std::fprintf(stderr, "%zu usable processors counted\n", n);
        std::_Exit(3);
    }
    if (const std::size_t n = platform::runtime::ThreadPool::threadCount(); n != 1) {
        std::fprintf(stderr, "a pool of %zu threads\n", n);
        std::_Exit(4);
    }
    std::_Exit(0);
}

// A process held to fewer processors (taskset, a container's cpuset) runs its loops on that many
// threads: more would only take turns on the same cores.
TEST(Processors, AProcessHeldToOneProcessorRunsItsLoopsOnOneThread) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::usableProcessors(), static_cast<std::size_t>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;

    // In a process started afresh, so that the pool it makes is its own: a forked child would
    // inherit the pool earlier tests of this binary made.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(countOnOneProcessor(first), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
