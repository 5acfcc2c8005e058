#pragma once

#include <memory>
#include <utility>

#include "TessarCore/UnfairLock.h"

namespace tessar {

// A value kept inside the lock that guards it. Copies share the lock and the value.
// Each get or set is one lock hold; modify() changes the value in one hold.
template <typename Value>
class Protected {
public:
    Protected() : state_(std::make_shared<State>()) {}
    Protected(Value value) : state_(std::make_shared<State>(std::move(value))) {}

    Protected(const Protected&) = default;
    // A moved-from holder stays usable: moving shares, like copying.
    Protected(Protected&& other) : state_(other.state_) {}
    Protected& operator=(const Protected&) = default;
    Protected& operator=(Protected&& other) {
        state_ = other.state_;
        return *this;
    }

    Value get() const {
        return state_->lock.withLock([&] { return state_->value; });
    }
    void set(Value value) {
        // The old value is destroyed after the lock is released.
        [[maybe_unused]] Value old =
            state_->lock.withLock([&] { return std::exchange(state_->value, std::move(value)); });
    }
    // Calls body(Value&) under the lock and returns what it returns. The body must not use this
    // holder again.
    template <typename Body>
    decltype(auto) modify(Body&& body) {
        return state_->lock.withLock(
            [&]() -> decltype(auto) { return std::forward<Body>(body)(state_->value); });
    }

private:
    struct State {
        State() = default;
        explicit State(Value v) : value(std::move(v)) {}
        UnfairLock lock;
        Value value{};
    };
    std::shared_ptr<State> state_;
};

}  // namespace tessar
