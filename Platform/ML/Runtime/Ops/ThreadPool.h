#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform::runtime {

// A process-wide pool of workers for data-parallel loops. Several threads may run loops at
// once (concurrent predictions); each caller also works on its own loop, so nested loops
// cannot deadlock.
class ThreadPool {
public:
    // Splits [0, count) into chunks and calls body(begin, end) for each, on the pool and on
    // the calling thread, each chunk taken by whichever thread comes free first; returns when
    // all chunks are done. The first exception thrown by a chunk is rethrown here. The bounds
    // of the chunks depend on count, grain and the thread count only. With grain 1 the items
    // must be independent (an item's result does not depend on the chunk it is in): chunks
    // shrink to single items towards the end, so a thread slowed by a busy core holds the loop
    // up by little. With a larger grain, chunks of one size, at least `grain` items.
    static void parallelFor(size_t count, size_t grain,
                            const std::function<void(size_t, size_t)>& body);

    // Threads taking part in a loop (workers + caller). Set once before heavy use; the
    // environment variable SONAVEL_THREADS overrides the default (the processors this process
    // may run on).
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

    // What a thread is working on, by name (a network's, a processing step's), for an observer
    // such as a profiler or a benchmark; the application installs none, and without one an
    // Activity costs a load. While an Activity lives on a thread, the loops that thread starts
    // carry it to the workers that run them; an inner Activity stands in for the outer one
    // until it ends.
    class Activity {
    public:
        explicit Activity(const std::string& name);
        ~Activity();
        // The activity of this thread ("" when none), for threads that work on its behalf.
        static std::string current();
        Activity(const Activity&) = delete;
        Activity& operator=(const Activity&) = delete;

    private:
        int previous_ = -1;
        bool active_ = false;
    };

    // Called on a thread each time its activity changes, with the ids of the one it leaves
    // and the one it takes up (-1: none); activityName gives their names. Install it before
    // the work to observe starts and remove it (nullptr) after that work has ended.
    using ActivityObserver = void (*)(int from, int to);
    static void setActivityObserver(ActivityObserver observer);
    static std::string activityName(int id);
};

}  // namespace platform::runtime
