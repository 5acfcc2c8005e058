/*
 * Jobs go from post() through one mutex-guarded queue to threads looping in run(); with several
 * workers, a later job can finish before an earlier one.
 */
#include "Sonavel/Support/WorkQueue.h"

namespace sonavel {

WorkQueue::WorkQueue(unsigned workers) {
    if (workers == 0) workers = 1;
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkQueue::post(std::function<void()> job) {
    {
        std::lock_guard guard(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkQueue::run() {
    for (;;) {
        // Declared outside the locked block so that the job runs without the mutex and may itself
        // call post().
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue here means stopping_ is set.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
        }
    }
}

}  // namespace sonavel
