#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace platform::runtime {

// A process-wide pool of workers for data-parallel loops. Several threads may run loops at
// once (concurrent predictions); each caller also works on its own loop, so nested loops
// cannot deadlock.
class ThreadPool {
public:
    // Splits [0, count) into chunks of at least `grain` items and calls body(begin, end) for
    // each, on the pool and on the calling thread; returns when all chunks are done. The
    // first exception thrown by a chunk is rethrown here.
    static void parallelFor(size_t count, size_t grain,
                            const std::function<void(size_t, size_t)>& body);

    // Threads taking part in a loop (workers + caller). Set once before heavy use; the
    // environment variable SONAVEL_THREADS overrides the default (the hardware's count).
    static size_t threadCount();
    static void setThreadCount(size_t count);

    // While one lives on a thread, the loops that thread starts run on it alone (a measurement
    // of one thread's speed).
    class Serial {
    public:
        Serial();
        ~Serial();
        Serial(const Serial&) = delete;
        Serial& operator=(const Serial&) = delete;

    private:
        bool previous_;
    };

    // CPU time by stage, for benchmarks (off unless switched on): while a Stage lives on a
    // thread, that thread's CPU time and the pool workers' time on the loops it starts are
    // charged to the stage's name; an inner Stage pauses the outer one.
    static void setAccounting(bool on);
    static std::map<std::string, double> stageSeconds();
    class Stage {
    public:
        explicit Stage(const std::string& name);
        ~Stage();
        // The stage of this thread ("" when none), for threads that work on its behalf.
        static std::string current();
        Stage(const Stage&) = delete;
        Stage& operator=(const Stage&) = delete;

    private:
        int previous_ = -1;
        bool active_ = false;
    };
};

}  // namespace platform::runtime
