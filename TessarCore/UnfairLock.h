#pragma once

#include <mutex>
#include <type_traits>

namespace tessar {

// A plain mutual-exclusion lock. Not re-entrant: a body must not take the same lock again.
class UnfairLock {
public:
    UnfairLock() = default;
    UnfairLock(const UnfairLock&) = delete;
    UnfairLock& operator=(const UnfairLock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

    // Runs the body under the lock and returns its result; the lock is released also when the
    // body throws, and the exception passes on.
    template <typename Body>
    decltype(auto) withLock(Body&& body) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::forward<Body>(body)();
    }

private:
    std::mutex mutex_;
};

}  // namespace tessar
