#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform {

// Worker threads running posted jobs, off the caller's path. With one worker the jobs run one at a
// time in the order posted. The destructor runs what is still queued, then stops the workers. A job
// that throws is dropped; its worker goes on.
class WorkQueue {
public:
    // What the workers run. A queue of callbacks runs closures that report to a caller (progress,
    // events): a Scope on one of its workers does not wait (see Scope).
    enum class Role { work, callbacks };

    // Starts `workers` threads (at least one). When the system gives fewer, the queue runs on those
    // it got; when it gives none, std::system_error.
    explicit WorkQueue(unsigned workers = 1, Role role = Role::work);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void post(std::function<void()> job);

    // Runs `job` on the queue; its result, or what it threw, comes through the future. Waiting for
    // the future from a job of a one-worker queue never ends.
    template <class Job>
    std::future<std::invoke_result_t<Job&>> submit(Job job) {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<Job&>()>>(std::move(job));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result;
    }

    // Blocks until every job posted before the call has run. Must not be called from a job.
    void waitUntilIdle();

    // How many threads run the jobs.
    std::size_t workers() const { return threads_.size(); }

    // The process-wide queue of callbacks: one worker, for short closures that must not hold up
    // the work that posts them.
    static WorkQueue& shared();
    // True on a worker of any queue of callbacks: waiting there for queued callbacks would never end.
    static bool onCallbackThread();

    // Keeps a call's queued callbacks from outliving the call. Every closure the call posts holds a
    // copy of token(); the destructor waits until all copies are gone, that is until each such
    // closure has run or been dropped. On a callback thread it does not wait (see onCallbackThread).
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
    void run();

    const Role role_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // last: started once the rest is in place
};

}  // namespace platform
