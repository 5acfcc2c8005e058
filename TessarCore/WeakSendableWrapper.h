#pragma once

#include <atomic>
#include <memory>

namespace tessar {

// Refers to an object without keeping it alive, so a task on another thread can reach it only
// while its owner still holds it. Loads and stores are atomic.
template <typename Object>
class WeakSendableWrapper {
public:
    explicit WeakSendableWrapper(const std::shared_ptr<Object>& object = nullptr) : value_(object) {}
    WeakSendableWrapper(const WeakSendableWrapper& other) : value_(other.value_.load()) {}
    WeakSendableWrapper& operator=(const WeakSendableWrapper& other) {
        value_.store(other.value_.load());
        return *this;
    }

    // The object while it is alive, else null.
    std::shared_ptr<Object> value() const { return value_.load().lock(); }
    void setValue(const std::shared_ptr<Object>& object) { value_.store(object); }

private:
    std::atomic<std::weak_ptr<Object>> value_;
};

}  // namespace tessar
