/*
 * Tests the small helpers that guard values shared between threads, along with the error type and
 * the processor count. The main contrast is in copying: a copied PropertyLock has a value of its
 * own, while copies of Protected refer to one value. Both go through appendConcurrently, which
 * loses elements if modify is not atomic. The other tests cover release of a lock after an
 * exception, a weak reference, and stop flags kept per UUID.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TessarCore/ConcurrencyUtilities.h"
#include "TessarCore/EarlyStopActor.h"
#include "TessarCore/PropertyLock.h"
#include "TessarCore/Protected.h"
#include "TessarCore/TessarCoreError.h"
#include "TessarCore/UnfairLock.h"
#include "TessarCore/WeakSendableWrapper.h"

using namespace tessar;

TEST(TessarCoreError, DescribesItselfWithItsMessage) {
    auto e = TessarCoreError::invalidConfiguration("bad value: ü");
    EXPECT_EQ(e.kind(), TessarCoreError::Case::invalidConfiguration);
    EXPECT_STREQ(e.what(), "bad value: ü");
    EXPECT_EQ(e.errorDescription(), "bad value: ü");
}

TEST(UnfairLock, ReturnsTheResultAndIsFreeAfterAThrow) {
    UnfairLock lock;
    EXPECT_EQ(lock.withLock([] { return 42; }), 42);
    EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // try_lock would return false if the exception had left the lock held. Once it succeeds it has
    // to be paired with unlock, or the withLock below would wait forever.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    EXPECT_EQ(lock.withLock([] { return 1; }), 1);
}

namespace {

// Four threads append 500 numbers each, so callers expect 2000 elements. The index t is captured
// by value because the loop changes it while threads run. All threads are joined before returning,
// so the caller reads a finished vector.
template <typename Holder>
void appendConcurrently(Holder& holder) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&holder, t] {
            for (int i = 0; i < 500; ++i)
                holder.modify([&](std::vector<int>& v) { v.push_back(t * 1000 + i); });
        });
    for (auto& th : threads) th.join();
}

}  // namespace

TEST(PropertyLock, CopiesHaveTheirOwnValue) {
    PropertyLock<std::string> a(std::string("one"));
    PropertyLock<std::string> b = a;
    b.set("two");
    EXPECT_EQ(a.get(), "one");
    EXPECT_EQ(b.get(), "two");
    PropertyLock<std::string> c = std::move(b);
    EXPECT_EQ(b.get(), "two");  // still usable after a move
    EXPECT_EQ(c.get(), "two");
}

TEST(PropertyLock, ModifyIsAtomicSoNoAppendIsLost) {
    PropertyLock<std::vector<int>> holder;
    appendConcurrently(holder);
    EXPECT_EQ(holder.get().size(), 2000u);
}

struct Result {
    PropertyLock<std::string> text;
    PropertyLock<std::vector<int>> segments;
};
// The locks are handed over as they are, so this compiles only if PropertyLock has a JSON
// conversion of its own.
void to_json(nlohmann::json& j, const Result& r) {
    j = {{"text", r.text}, {"segments", r.segments}};
}
void from_json(const nlohmann::json& j, Result& r) {
    j.at("text").get_to(r.text);
    j.at("segments").get_to(r.segments);
}

TEST(PropertyLock, EncodesAsItsBareValue) {
    Result r;
    r.text = std::string("hello");
    r.segments = std::vector<int>{1, 2, 3};
    nlohmann::json j = r;
    // nlohmann::json sorts object keys, which puts "segments" before "text" whatever the order in
    // to_json.
    EXPECT_EQ(j.dump(), R"({"segments":[1,2,3],"text":"hello"})");
    Result back = nlohmann::json::parse(R"({"text":"x","segments":[4,5]})").get<Result>();
    EXPECT_EQ(back.text.get(), "x");
    EXPECT_EQ(back.segments.get(), (std::vector<int>{4, 5}));
    EXPECT_THROW(nlohmann::json::parse(R"({"text":1,"segments":[]})").get<Result>(),
                 nlohmann::json::exception);
}

TEST(Protected, CopiesShareTheValue) {
    Protected<std::optional<int>> empty;
    EXPECT_FALSE(empty.get().has_value());
    Protected<std::optional<int>> shared = empty;
    // Set through the copy and read through the original, which shows that they share one value.
    shared.set(5);
    EXPECT_EQ(empty.get(), 5);
    Protected<std::vector<int>> holder;
    appendConcurrently(holder);
    EXPECT_EQ(holder.get().size(), 2000u);
    EXPECT_EQ(holder.modify([](std::vector<int>& v) { return v.size(); }), 2000u);
}

TEST(WeakSendableWrapper, DoesNotKeepItsObjectAlive) {
    auto object = std::make_shared<int>(7);
    WeakSendableWrapper<int> wrapper(object);
    std::thread([&] { EXPECT_EQ(*wrapper.value(), 7); }).join();
    // The pointer obtained in the thread was a temporary and is gone after join, so this drops the
    // last owner and value() must turn null.
    object.reset();
    EXPECT_EQ(wrapper.value(), nullptr);
    EXPECT_EQ(WeakSendableWrapper<int>().value(), nullptr);
}

TEST(EarlyStopActor, FlagsPerWindow) {
    EarlyStopActor actor;
    platform::UUID a, b;
    EXPECT_FALSE(actor.get(a));
    // get reports false for an unknown window, while remove tells "never set" (nullopt) from a
    // stored false, as the last line shows.
    EXPECT_EQ(actor.remove(a), std::nullopt);
    actor.set(true, a);
    actor.set(false, a);
    EXPECT_FALSE(actor.get(a));
    actor.set(true, b);
    EXPECT_TRUE(actor.get(b));
    EXPECT_EQ(actor.remove(b), std::optional<bool>(true));
    EXPECT_FALSE(actor.get(b));
    EXPECT_EQ(actor.remove(a), std::optional<bool>(false));
}

TEST(ConcurrencyUtilities, CountsProcessors) {
    EXPECT_GE(ConcurrencyUtilities::activeProcessorCount(), 1);
}
