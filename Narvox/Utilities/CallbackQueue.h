#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace narvox {

// One background worker that runs posted closures in order, off the caller's path. Progress
// callbacks go here so that decoding never waits for them.
class CallbackQueue {
public:
    CallbackQueue();
    ~CallbackQueue();  // runs what is queued, then stops
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;

    void post(std::function<void()> work);
    // Blocks until everything posted before the call has run.
    void drain();

    // The process-wide low-priority queue.
    static CallbackQueue& shared();
    // True on the worker thread of any queue: waiting there for queued work would never end.
    static bool onWorkerThread();

    // Keeps a call's queued callbacks from outliving the call. Every closure the call posts holds a
    // copy of token(); the destructor waits until all copies are gone, that is until each such
    // closure has run or been dropped. On a worker thread it does not wait (see onWorkerThread).
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        const std::shared_ptr<void>& token() const { return token_; }

    private:
        struct State {
            std::mutex mutex;
            std::condition_variable released;
            bool done = false;
        };
        std::shared_ptr<State> state_;
        std::shared_ptr<void> token_;
    };

private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> work_;
    bool busy_ = false;
    std::jthread worker_;
};

}  // namespace narvox
