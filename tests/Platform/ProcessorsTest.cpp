#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "Platform/Foundation/Processors.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace {

// A process held to fewer processors (taskset, a container's cpuset) runs its loops on that many
// threads: more would only take turns on the same cores.
TEST(Processors, AProcessHeldToOneProcessorRunsItsLoopsOnOneThread) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::usableProcessors(), static_cast<std::size_t>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;

    // In a child, so that the pool it makes is its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("SONAVEL_THREADS");
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
        if (platform::usableProcessors() != 1) _exit(3);
        if (platform::runtime::ThreadPool::threadCount() != 1) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: affinity not set, 3: processors miscounted, 4: pool too large";
}

}  // namespace
