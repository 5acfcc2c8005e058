/*
 * Runs posted callbacks one at a time, in posting order, on a single worker thread. Posting and
 * taking work share one mutex, and draining waits until the queue is empty and no callback is
 * running. A Scope lets its owner wait at destruction until all copies of its token are released.
 */
#include "Narvox/Utilities/CallbackQueue.h"

namespace narvox {

namespace {
thread_local bool isWorkerThread = false;
}  // namespace

// The thread may enter run() at once, so the members it uses must be constructed before `worker_`.
CallbackQueue::CallbackQueue() : worker_([this](std::stop_token stop) { run(stop); }) {}

CallbackQueue::~CallbackQueue() {
    drain();
    worker_.request_stop();
    wake_.notify_all();
}

void CallbackQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake_.notify_one();
}

// Must not be called from a callback: `busy_` stays true while that callback runs, so the wait
// could not end.
void CallbackQueue::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return work_.empty() && !busy_; });
}

CallbackQueue& CallbackQueue::shared() {
    static CallbackQueue queue;
    return queue;
}

bool CallbackQueue::onWorkerThread() { return isWorkerThread; }

CallbackQueue::Scope::Scope() : state_(std::make_shared<State>()) {
    auto* state = state_.get();
    // The deleter frees nothing; it runs when the last token copy goes and marks the state done.
    // Its captured shared pointer keeps the state alive even after the Scope is gone.
    token_ = std::shared_ptr<void>(state, [state = state_](void*) {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->released.notify_all();
    });
}

CallbackQueue::Scope::~Scope() {
    token_.reset();
    // On the worker, the running callback may itself hold a token copy, so waiting here could
    // block forever.
    if (onWorkerThread()) return;
    std::unique_lock lock(state_->mutex);
    state_->released.wait(lock, [&] { return state_->done; });
}

void CallbackQueue::run(std::stop_token stop) {
    isWorkerThread = true;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, stop, [&] { return !work_.empty(); });
        if (work_.empty()) return;  // stop requested with nothing left
        auto work = std::move(work_.front());
        work_.pop_front();
        // Set before unlocking, so drain() does not take an emptied queue for an idle one. The
        // lock is released during the call so that callbacks can post more work.
        busy_ = true;
        lock.unlock();
        try {
            work();
        } catch (...) {
            // A failing callback must not take the worker down.
        }
        lock.lock();
        busy_ = false;
        if (work_.empty()) idle_.notify_all();
    }
}

}  // namespace narvox
