#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Foundation/WorkQueue.h"

using platform::WorkQueue;
using namespace std::chrono_literals;

namespace {

// Generous: the machine may be loaded.
constexpr auto kDeadline = 60s;

TEST(WorkQueue, OneWorkerRunsJobsInOrderAndGoesOnAfterAThrow) {
    std::vector<int> seen;  // touched by the worker only, read after waitUntilIdle
    std::thread::id workerThread;
    WorkQueue queue;
    EXPECT_EQ(queue.workers(), 1u);
    for (int i = 0; i < 500; ++i) {
        queue.post([&seen, &workerThread, i] {
            if (seen.empty()) workerThread = std::this_thread::get_id();
            EXPECT_EQ(std::this_thread::get_id(), workerThread);
            seen.push_back(i);
            if (i % 7 == 0) throw std::runtime_error("dropped");
        });
    }
    queue.waitUntilIdle();
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_NE(workerThread, std::this_thread::get_id());
}

TEST(WorkQueue, DestroyingRunsWhatIsStillQueued) {
    std::atomic<int> ran{0};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto queue = std::make_unique<WorkQueue>();
    queue->post([opened] { opened.wait(); });
    for (int i = 0; i < 100; ++i) queue->post([&ran] { ++ran; });
    // Opened while the destructor waits (or, on a slow machine, just before it starts: the count
    // is the same either way).
    std::thread opener([&gate] {
        std::this_thread::sleep_for(50ms);
        gate.set_value();
    });
    queue.reset();
    EXPECT_EQ(ran.load(), 100);
    opener.join();
}

TEST(WorkQueue, SeveralWorkersRunAtOnce) {
    constexpr int kWorkers = 4;
    WorkQueue queue(kWorkers);
    ASSERT_EQ(queue.workers(), static_cast<std::size_t>(kWorkers));
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    std::atomic<int> metAll{0};
    for (int i = 0; i < kWorkers; ++i) {
        queue.post([&] {
            // Each job waits for all the others: with fewer workers than jobs they never meet.
            std::unique_lock lock(mutex);
            ++waiting;
            arrived.notify_all();
            if (arrived.wait_for(lock, kDeadline, [&] { return waiting == kWorkers; })) ++metAll;
        });
    }
    queue.waitUntilIdle();
    EXPECT_EQ(metAll.load(), kWorkers);
}

TEST(WorkQueue, SubmitGivesTheResultOrTheError) {
    WorkQueue queue;
    auto answer = queue.submit([] { return 42; });
    auto failure = queue.submit([]() -> int { throw std::runtime_error("no"); });
    EXPECT_EQ(answer.get(), 42);
    EXPECT_THROW(failure.get(), std::runtime_error);
}

TEST(WorkQueue, ScopeWaitsForItsCallbacksExceptOnACallbackThread) {
    WorkQueue callbacks(1, WorkQueue::Role::callbacks);
    WorkQueue work;

    // From an ordinary thread (the test's or a work queue's), the scope waits until every
    // callback holding its token has run.
    for (WorkQueue* from : {static_cast<WorkQueue*>(nullptr), &work}) {
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto body = [&callbacks, ran] {
            EXPECT_FALSE(WorkQueue::onCallbackThread());
            WorkQueue::Scope scope;
            callbacks.post([token = scope.token(), ran] {
                EXPECT_TRUE(WorkQueue::onCallbackThread());
                std::this_thread::sleep_for(20ms);
                *ran = true;
            });
        };
        if (from)
            from->submit(body).get();
        else
            body();
        EXPECT_TRUE(*ran);
    }

    // On the callback thread itself the callback cannot run before the scope ends: it does not wait.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto done = callbacks.submit([&callbacks, ran] {
        WorkQueue::Scope scope;
        callbacks.post([token = scope.token(), ran] { *ran = true; });
    });
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    callbacks.waitUntilIdle();
    EXPECT_TRUE(*ran);
}

}  // namespace
