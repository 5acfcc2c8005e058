#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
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
