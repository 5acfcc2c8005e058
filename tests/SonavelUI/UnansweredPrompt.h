#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace sonavel::test {

// The keyring's password prompt, up with nobody to answer it: every call that meets it waits until
// the test answers. Calls run on threads the views start, which may outlive the test's objects:
// they hold this by a shared pointer.
struct UnansweredPrompt {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool gaveUp = false;  // a call waited so long that the window surely waited with it
    int calls = 0;

    // Waits for the answer. Bounded only so that a window that waits on it ends the test instead of
    // hanging it. True once answered.
    bool wait() {
        std::unique_lock lock(mutex);
        ++calls;
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered; })) gaveUp = true;
        return answered;
    }
    void answer() {
        std::lock_guard lock(mutex);
        answered = true;
        cv.notify_all();
    }
    bool waitedOut() {
        std::lock_guard lock(mutex);
        return gaveUp;
    }
    int callCount() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

inline std::shared_ptr<UnansweredPrompt> unansweredPrompt() { return std::make_shared<UnansweredPrompt>(); }

}  // namespace sonavel::test
