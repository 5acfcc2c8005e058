#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sonavel {

// A few worker threads running posted jobs, for blocking work the main thread must not wait for
// (model preparation, processing, exports, sync). The destructor runs what is still queued, then
// stops the workers. A job that throws is dropped.
class WorkQueue {
public:
    explicit WorkQueue(unsigned workers);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void post(std::function<void()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace sonavel
