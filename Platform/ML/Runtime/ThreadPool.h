#pragma once

#include <cstddef>
#include <functional>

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
};

}  // namespace platform::runtime
