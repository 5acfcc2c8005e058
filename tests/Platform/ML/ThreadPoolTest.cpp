#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/ML/Runtime/Ops/Half.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "tests/Platform/ML/KernelPaths.h"

namespace platform::runtime {
namespace {

using Chunk = std::pair<size_t, size_t>;

// The chunks one loop hands out, by start; `slow` holds up the thread that takes the first
// chunk, as a core shared with a busy process does.
std::vector<Chunk> chunksOf(size_t count, size_t grain, bool slow) {
    std::mutex mutex;
    std::vector<Chunk> chunks;
    ThreadPool::parallelFor(count, grain, [&](size_t b, size_t e) {
        if (slow && b == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard lock(mutex);
        chunks.emplace_back(b, e);
    });
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

// Threads take chunks as they come free, so a slowed thread holds up the loop by what it has
// taken; whoever takes a chunk, its bounds are the same. Independent items (grain 1) come in
// shrinking shares, single items at the end; other grains in fixed chunks.
TEST(ThreadPool, ChunksHaveTheSameBoundsWhoeverTakesThemAndIndependentItemsEndOneByOne) {
    if (ThreadPool::threadCount() < 2) GTEST_SKIP() << "one thread: loops run on the caller alone";
    for (const auto& [count, grain] : {std::tuple<size_t, size_t>{1000, 1}, {37, 1}, {100000, 1}, {1000, 7}, {5000, 64}}) {
        SCOPED_TRACE(std::to_string(count) + " items, grain " + std::to_string(grain));
        const auto even = chunksOf(count, grain, false);
        const auto held = chunksOf(count, grain, true);
        EXPECT_EQ(even, held);
        size_t at = 0;
        for (const auto& [b, e] : even) {
            ASSERT_EQ(b, at);
            ASSERT_LT(b, e);
            at = e;
        }
        EXPECT_EQ(at, count);
        if (grain == 1) {
            for (size_t i = 1; i < even.size(); ++i)
                EXPECT_LE(even[i].second - even[i].first, even[i - 1].second - even[i - 1].first) << "chunk " << i;
            EXPECT_EQ(even.back().second - even.back().first, 1u);
        } else {
            const size_t size = even.front().second - even.front().first;
            EXPECT_GE(size, grain);
            for (size_t i = 0; i + 1 < even.size(); ++i) EXPECT_EQ(even[i].second - even[i].first, size) << "chunk " << i;
        }
    }
}

// A product's tiles are computed the same whatever thread takes them: the pool gives the bits
// of the whole product on one thread, with a thread held up or not.
class ThreadPoolProducts : public test::OnEachKernelPath {};

TEST_P(ThreadPoolProducts, GiveTheBitsOfOneThreadWhoeverComputesEachTile) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int64_t M = 300, N = 520, K = 256;
    Weight w(DType::Float16, {N, K});
    for (size_t i = 0; i < w.count(); ++i) w.mutableHalf()[i] = floatToHalf(u(rng));
    if (kernels::bf16(path())) w.packPanelsBf16();
    else w.packPanels();
    std::vector<float> x(static_cast<size_t>(M * K)), bias(static_cast<size_t>(N));
    for (float& v : x) v = u(rng);
    for (float& v : bias) v = u(rng);
    auto product = [&] {
        std::vector<float> y(static_cast<size_t>(M * N));
        ops::linearGelu(x.data(), M, K, w, bias.data(), y.data());
        return y;
    };
    std::vector<float> alone;
    {
        const ThreadPool::Serial serial;
        alone = product();
    }
    EXPECT_EQ(product(), alone);
    // A busy thread beside the pool, as another process on one of its cores.
    std::atomic<bool> stop{false};
    std::jthread busy([&] {
        while (!stop.load()) {
        }
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(product(), alone) << "run " << i;
    stop = true;
}

INSTANTIATE_ON_EACH_KERNEL_PATH(ThreadPoolProducts);

// What a thread works on reaches an observer: the caller's activity as it starts and ends,
// nested ones in turn, and the workers that run the caller's loops take it up while they do.
TEST(ThreadPool, ActivitiesReachTheObserverOnTheThreadsThatWorkOnThem) {
    struct Event {
        std::thread::id thread;
        std::string from, to;
    };
    // Kept for the whole process: a worker that took up the loop late may still tell that it
    // leaves it while the process exits.
    static std::mutex& mutex = *new std::mutex;
    static std::vector<Event>& events = *new std::vector<Event>;
    events.clear();
    EXPECT_EQ(ThreadPool::Activity::current(), "");
    {
        const ThreadPool::Activity unseen("before the observer");  // no observer: nothing to tell
        EXPECT_EQ(ThreadPool::Activity::current(), "");
    }
    ThreadPool::setActivityObserver([](int from, int to) {
        std::lock_guard lock(mutex);
        events.push_back({std::this_thread::get_id(), ThreadPool::activityName(from), ThreadPool::activityName(to)});
    });
    std::mutex seenMutex;
    std::vector<std::thread::id> loopThreads;
    {
        const ThreadPool::Activity outer("encoder");
        EXPECT_EQ(ThreadPool::Activity::current(), "encoder");
        {
            const ThreadPool::Activity inner("speakers");
            EXPECT_EQ(ThreadPool::Activity::current(), "speakers");
        }
        EXPECT_EQ(ThreadPool::Activity::current(), "encoder");
        ThreadPool::parallelFor(4000, 1, [&](size_t, size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard lock(seenMutex);
            loopThreads.push_back(std::this_thread::get_id());
        });
    }
    ThreadPool::setActivityObserver(nullptr);
    EXPECT_EQ(ThreadPool::Activity::current(), "");

    // A worker tells that it leaves the activity just after its last chunk, maybe after the
    // loop has returned: read the events once every thread that ran chunks has left.
    const auto me = std::this_thread::get_id();
    auto balanced = [&](const std::vector<Event>& all) {
        for (const auto& t : loopThreads) {
            if (t == me) continue;
            int up = 0, down = 0;
            for (const auto& e : all)
                if (e.thread == t) {
                    up += e.from.empty() && e.to == "encoder";
                    down += e.from == "encoder" && e.to.empty();
                }
            if (up < 1 || up != down) return false;
        }
        return true;
    };
    std::vector<Event> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mutex);
        all = events;
    } while (!balanced(all) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(balanced(all)) << "each thread that ran chunks takes up the caller's activity and leaves it";

    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& e : all)
        if (e.thread == me) mine.emplace_back(e.from, e.to);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", "encoder"}, {"encoder", "speakers"}, {"speakers", "encoder"}, {"encoder", ""}};
    EXPECT_EQ(mine, expected);
}

}  // namespace
}  // namespace platform::runtime
