/*
 * Runs posted jobs on worker threads that share one locked queue. Posting wakes a worker, which
 * takes the front job and runs it unlocked, so jobs may post more. Idle means an empty queue and
 * no job in progress. A scope tracks its closures through the reference count of a shared token.
 */
#include "Platform/Foundation/WorkQueue.h"

#include <system_error>

namespace platform {

namespace {
thread_local bool isCallbackThread = false;
}  // namespace

WorkQueue::WorkQueue(unsigned workers, Role role) : role_(role) {
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // Rethrowing happens only with no thread started: destroying a joinable std::thread
            // would end the process.
            if (!threads_.empty()) break;  // the ones running do the work
            throw;
        }
    }
}

WorkQueue::~WorkQueue() {
    {
        // Set under the lock, so no worker can miss it between its check and its sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkQueue::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && busy_ == 0; });
}

WorkQueue& WorkQueue::shared() {
    static WorkQueue queue(1, Role::callbacks);
    return queue;
}

bool WorkQueue::onCallbackThread() { return isCallbackThread; }

void WorkQueue::run() {
    isCallbackThread = role_ == Role::callbacks;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to run
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Counted under the same lock as the pop, so a waiter never sees the job as neither queued
        // nor running.
        ++busy_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A failing job must not take the worker down.
        }
        // The job's captures go before the queue may count as idle.
        job = nullptr;
        lock.lock();
        --busy_;
        if (jobs_.empty() && busy_ == 0) idle_.notify_all();
    }
}

WorkQueue::Scope::Scope() : state_(std::make_shared<State>()) {
    auto* state = state_.get();
    // The deleter runs when the last copy goes. Its own reference keeps the state alive even if
    // the scope has ended without waiting.
    token_ = std::shared_ptr<void>(state, [state = state_](void*) {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->released.notify_all();
    });
}

WorkQueue::Scope::~Scope() {
    // The scope's own copy must go first, or the wait would never end.
    token_.reset();
    if (onCallbackThread()) return;
    std::unique_lock lock(state_->mutex);
    state_->released.wait(lock, [&] { return state_->done; });
}

}  // namespace platform
