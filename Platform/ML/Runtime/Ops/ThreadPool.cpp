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
#include <ctime>
#include <vector>

namespace platform::runtime {
namespace {

// ---- Stage accounting ----

constexpr int kMaxStages = 64;
std::atomic<bool> accounting{false};
std::atomic<int64_t> stageNanos[kMaxStages];
std::mutex stageMutex;
std::vector<std::string> stageNames;  // index = stage id

int stageId(const std::string& name) {
    std::lock_guard lock(stageMutex);
    for (size_t i = 0; i < stageNames.size(); ++i)
        if (stageNames[i] == name) return static_cast<int>(i);
    if (stageNames.size() >= kMaxStages) return -1;
    stageNames.push_back(name);
    return static_cast<int>(stageNames.size() - 1);
}

int64_t threadCpuNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The stage running on this thread and its CPU clock when it last started counting.
thread_local int currentStage = -1;
thread_local int64_t stageStart = 0;

void charge(int stage, int64_t nanos) {
    if (stage >= 0) stageNanos[stage].fetch_add(nanos, std::memory_order_relaxed);
}

struct Job {
    int stage = -1;  // charged for the workers' time on it
    const std::function<void(size_t, size_t)>* body = nullptr;
    size_t count = 0;
    size_t chunk = 1;
    size_t chunks = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr error;

    // Runs one chunk; false when none is left to take.
    bool runOne() {
        const size_t c = next.fetch_add(1);
        if (c >= chunks) return false;
        const size_t begin = c * chunk;
        const size_t end = std::min(count, begin + chunk);
        try {
            (*body)(begin, end);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
        }
        if (done.fetch_add(1) + 1 == chunks) {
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
    return std::max(1u, std::thread::hardware_concurrency());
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
        if (job->chunks > 1 && !workers_.empty()) {
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(job);
                queued_.fetch_add(1);
            }
            // Workers that are still spinning pick the loop up without a wake-up.
            if (sleeping_.load() > 0) {
                if (job->chunks == 2) wake_.notify_one();
                else wake_.notify_all();
            }
        }
        while (job->runOne()) {
        }
        {
            std::unique_lock lock(job->mutex);
            job->finished.wait(lock, [&] { return job->done.load() == job->chunks; });
        }
        if (job->chunks > 1 && !workers_.empty()) {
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
                while (!queue_.empty() && queue_.front()->next.load() >= queue_.front()->chunks) {
                    queue_.pop_front();
                    queued_.fetch_sub(1);
                }
                if (queue_.empty()) continue;
                job = queue_.front();
            }
            const bool account = job->stage >= 0 && accounting.load(std::memory_order_relaxed);
            const int64_t start = account ? threadCpuNanos() : 0;
            while (job->runOne()) {
            }
            if (account) charge(job->stage, threadCpuNanos() - start);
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
    // A few chunks per thread balance uneven work without much queue traffic.
    size_t chunk = std::max(grain, (count + threads * 4 - 1) / (threads * 4));
    auto job = std::make_shared<Job>();
    job->stage = currentStage;
    job->body = &body;
    job->count = count;
    job->chunk = chunk;
    job->chunks = (count + chunk - 1) / chunk;
    p->run(job);
}

size_t ThreadPool::threadCount() { return currentPool()->threads(); }

void ThreadPool::setAccounting(bool on) { accounting.store(on); }

std::map<std::string, double> ThreadPool::stageSeconds() {
    std::lock_guard lock(stageMutex);
    std::map<std::string, double> out;
    for (size_t i = 0; i < stageNames.size(); ++i) out[stageNames[i]] += static_cast<double>(stageNanos[i].load()) * 1e-9;
    return out;
}

ThreadPool::Stage::Stage(const std::string& name) {
    if (!accounting.load(std::memory_order_relaxed)) return;
    const int id = stageId(name);
    if (id < 0) return;
    active_ = true;
    const int64_t now = threadCpuNanos();
    if (currentStage >= 0) charge(currentStage, now - stageStart);
    previous_ = currentStage;
    currentStage = id;
    stageStart = now;
}

std::string ThreadPool::Stage::current() {
    if (currentStage < 0) return {};
    std::lock_guard lock(stageMutex);
    return stageNames[static_cast<size_t>(currentStage)];
}

ThreadPool::Stage::~Stage() {
    if (!active_) return;
    const int64_t now = threadCpuNanos();
    charge(currentStage, now - stageStart);
    currentStage = previous_;
    stageStart = now;
}

void ThreadPool::setThreadCount(size_t count) {
    std::lock_guard lock(poolMutex);
    wantedThreads = std::max<size_t>(1, count);
    if (!pool || pool->threads() != wantedThreads) pool = std::make_shared<Pool>(wantedThreads);
}

}  // namespace platform::runtime
