#pragma once
// CPU time by stage for the benchmarks, from the runtime's activities: the time a thread spends
// in an activity (and the pool workers' time on the loops it starts) is charged to its name; an
// inner activity pauses the outer one. Threads that work on another's behalf carry its activity.

#include <atomic>
#include <ctime>
#include <map>
#include <string>

#include "Platform/ML/Runtime/Ops/ThreadPool.h"

namespace sonavel::bench {

class StageClock {
public:
    // Starts charging; one clock at a time in a process.
    StageClock() {
        for (int i = 0; i < kMax; ++i) nanos()[i].store(0);
        platform::runtime::ThreadPool::setActivityObserver(&switched);
    }
    ~StageClock() { stop(); }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

    // Stops charging; call once the measured work has ended.
    void stop() { platform::runtime::ThreadPool::setActivityObserver(nullptr); }

    // CPU seconds by stage name.
    std::map<std::string, double> seconds() const {
        std::map<std::string, double> out;
        for (int i = 0; i < kMax; ++i)
            if (const int64_t n = nanos()[static_cast<size_t>(i)].load(); n > 0)
                out[platform::runtime::ThreadPool::activityName(i)] += static_cast<double>(n) * 1e-9;
        return out;
    }

private:
    static constexpr int kMax = 64;  // the runtime's bound on activity names

    static std::atomic<int64_t>* nanos() {
        static std::atomic<int64_t> n[kMax];
        return n;
    }

    static int64_t threadCpuNanos() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }

    // The thread's CPU clock when its current activity last started counting.
    static void switched(int from, int to) {
        thread_local int64_t since = 0;
        const int64_t now = threadCpuNanos();
        if (from >= 0 && from < kMax) nanos()[from].fetch_add(now - since, std::memory_order_relaxed);
        since = now;
        (void)to;
    }
};

}  // namespace sonavel::bench
