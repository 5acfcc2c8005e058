#include "Platform/ML/Runtime/Ops/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Processors.h"

namespace platform::runtime {
namespace {

// ---- Activities ----

constexpr int kMaxActivities = 64;
std::atomic<ThreadPool::ActivityObserver> observer{nullptr};
std::mutex activityMutex;
std::vector<std::string> activityNames;  // index = activity id

int activityId(const std::string& name) {
    std::lock_guard lock(activityMutex);
    for (size_t i = 0; i < activityNames.size(); ++i)
        if (activityNames[i] == name) return static_cast<int>(i);
    if (activityNames.size() >= kMaxActivities) return -1;
    activityNames.push_back(name);
    return static_cast<int>(activityNames.size() - 1);
}

// The activity of this thread.
thread_local int currentActivity = -1;

// One loop. Threads take chunks from the front as they come free, so a thread slowed by a busy
// core (another process on it, a preemption) takes fewer, and the loop ends with the work spread
// over the threads that ran. Chunk boundaries depend only on the loop, never on which thread
// takes a chunk or when: a body gives the same bits whoever runs it.
struct Job {
    int activity = -1;  // the caller's, taken up by the workers while they run its chunks
    const std::function<void(size_t, size_t)>* body = nullptr;
    size_t count = 0;
    // Fixed chunks of `chunk` items; or, when `shrinking`, chunks of a share of what is left
    // (remaining / divisor, at least one item): large at first for little traffic, single items
    // at the end, so the last chunk a slowed thread holds is small.
    size_t chunk = 1;
    bool shrinking = false;
    size_t divisor = 1;
    size_t expectedChunks = 0;
    std::atomic<size_t> next{0};  // the first item not yet handed out
    std::atomic<size_t> done{0};  // items finished
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;

    bool exhausted() const { return next.load(std::memory_order_relaxed) >= count; }

    // Hands out the next chunk [begin, end); false when none is left.
    bool take(size_t& begin, size_t& end) {
        if (!shrinking) {
            begin = next.fetch_add(chunk);
            if (begin >= count) return false;
            end = std::min(count, begin + chunk);
            return true;
        }
        size_t at = next.load();
        while (at < count) {
            const size_t size = std::max<size_t>(1, (count - at) / divisor);
            if (next.compare_exchange_weak(at, at + size)) {
                begin = at;
                end = at + size;
                return true;
            }
        }
        return false;
    }

    // Runs one chunk; false when none is left to take.
    bool runOne() {
        size_t begin = 0, end = 0;
        if (!take(begin, end)) return false;
        try {
            (*body)(begin, end);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
        }
        if (done.fetch_add(end - begin) + (end - begin) == count) {
            std::lock_guard lock(mutex);
            finished.notify_all();
        }
        return true;
    }
};

size_t defaultThreads() {
    if (const char* env = std::getenv("SONAVEL_THREADS")) {
        const long v = std::strtol(env, nullptr, 10);
        if (v > 0 && v < 1024) return static_cast<size_t>(v);
    }
    return platform::usableProcessors();
}

class Pool {
public:
    explicit Pool(size_t threads) : threads_(threads) {
        for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this](std::stop_token st) { work(st); });
    }
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& w : workers_) w.request_stop();
        wake_.notify_all();
        workers_.clear();
    }

    size_t threads() const { return threads_; }

    void run(const std::shared_ptr<Job>& job) {
        const bool shared = job->expectedChunks > 1 && !workers_.empty();
        if (shared) {
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(job);
                queued_.fetch_add(1);
            }
            // Workers that are still spinning pick the loop up without a wake-up.
            if (sleeping_.load() > 0) {
                if (job->expectedChunks == 2) wake_.notify_one();
                else wake_.notify_all();
            }
        }
        while (job->runOne()) {
        }
        {
            std::unique_lock lock(job->mutex);
            job->finished.wait(lock, [&] { return job->done.load() == job->count; });
        }
        if (shared) {
            std::lock_guard lock(mutex_);
            queued_.fetch_sub(static_cast<size_t>(std::erase(queue_, job)));
        }
        if (job->error) std::rethrow_exception(job->error);
    }

private:
    // A decoder step runs dozens of short loops back to back; a worker that has just finished
    // one spins briefly for the next instead of paying a sleep and wake-up for each. It yields
    // now and then, so that on a machine with more runnable threads than cores the spinning
    // does not keep the thread with the serial part of the work (the caller) off a core.
    void spinForWork(std::stop_token& st) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        for (unsigned i = 0; queued_.load(std::memory_order_relaxed) == 0 && !st.stop_requested(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if ((i & 63) == 0) {
                if (std::chrono::steady_clock::now() > until) return;
                std::this_thread::yield();
            }
        }
    }

    void work(std::stop_token st) {
        while (true) {
            spinForWork(st);
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                sleeping_.fetch_add(1);
                wake_.wait(lock, [&] { return stopping_ || st.stop_requested() || !queue_.empty(); });
                sleeping_.fetch_sub(1);
                if (stopping_ || st.stop_requested()) return;
                // Drop loops that have no chunks left to hand out.
                while (!queue_.empty() && queue_.front()->exhausted()) {
                    queue_.pop_front();
                    queued_.fetch_sub(1);
                }
                if (queue_.empty()) continue;
                job = queue_.front();
            }
            const ThreadPool::ActivityObserver seen = job->activity >= 0 ? observer.load(std::memory_order_relaxed) : nullptr;
            if (seen) seen(-1, job->activity);
            while (job->runOne()) {
            }
            if (seen) seen(job->activity, -1);
        }
    }

    size_t threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    bool stopping_ = false;
    std::atomic<size_t> queued_{0};
    std::atomic<int> sleeping_{0};
    std::vector<std::jthread> workers_;
};

std::mutex poolMutex;
std::shared_ptr<Pool> pool;
size_t wantedThreads = 0;

std::shared_ptr<Pool> currentPool() {
    std::lock_guard lock(poolMutex);
    if (!pool) pool = std::make_shared<Pool>(wantedThreads ? wantedThreads : defaultThreads());
    return pool;
}

}  // namespace

namespace {
thread_local bool serialHere = false;
}

ThreadPool::Serial::Serial() : previous_(serialHere) { serialHere = true; }
ThreadPool::Serial::~Serial() { serialHere = previous_; }

void ThreadPool::parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (count == 0) return;
    if (serialHere) {
        body(0, count);
        return;
    }
    grain = std::max<size_t>(1, grain);
    auto p = currentPool();
    const size_t threads = p->threads();
    if (threads <= 1 || count <= grain) {
        body(0, count);
        return;
    }
    auto job = std::make_shared<Job>();
    job->activity = currentActivity;
    job->body = &body;
    job->count = count;
    if (grain == 1) {
        // Independent items: shares of a quarter of each thread's part of what is left.
        job->shrinking = true;
        job->divisor = threads * 4;
        job->expectedChunks = std::min(count, threads * 4);
    } else {
        // Items whose results depend on where a chunk starts (vector groups over rows): fixed
        // chunks, a few per thread.
        job->chunk = std::max(grain, (count + threads * 4 - 1) / (threads * 4));
        job->expectedChunks = (count + job->chunk - 1) / job->chunk;
    }
    p->run(job);
}

size_t ThreadPool::threadCount() { return currentPool()->threads(); }

void ThreadPool::setActivityObserver(ActivityObserver o) { observer.store(o); }

std::string ThreadPool::activityName(int id) {
    std::lock_guard lock(activityMutex);
    return id >= 0 && static_cast<size_t>(id) < activityNames.size() ? activityNames[static_cast<size_t>(id)] : std::string();
}

ThreadPool::Activity::Activity(const std::string& name) {
    const ActivityObserver seen = observer.load(std::memory_order_relaxed);
    if (!seen) return;
    const int id = activityId(name);
    if (id < 0) return;
    active_ = true;
    previous_ = currentActivity;
    currentActivity = id;
    seen(previous_, id);
}

ThreadPool::Activity::~Activity() {
    if (!active_) return;
    const int id = currentActivity;
    currentActivity = previous_;
    if (const ActivityObserver seen = observer.load(std::memory_order_relaxed)) seen(id, previous_);
}

std::string ThreadPool::Activity::current() { return activityName(currentActivity); }

void ThreadPool::setThreadCount(size_t count) {
    std::lock_guard lock(poolMutex);
    wantedThreads = std::max<size_t>(1, count);
    if (!pool || pool->threads() != wantedThreads) pool = std::make_shared<Pool>(wantedThreads);
}

}  // namespace platform::runtime
