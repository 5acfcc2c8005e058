#pragma once

#include <memory>
#include <utility>

#include "TessarCore/UnfairLock.h"

namespace tessar {

// A value kept beside a lock of its own. Copies share the lock but each has its own value.
// Each get or set is one lock hold; modify() changes the value in one hold, so concurrent
// read-modify-writes (appends, counters) are not lost.
//
// In JSON the holder is invisible: it encodes as its value and decodes from one.
template <typename Value>
class PropertyLock {
public:
    PropertyLock() : lock_(std::make_shared<UnfairLock>()), value_() {}
    PropertyLock(Value value) : lock_(std::make_shared<UnfairLock>()), value_(std::move(value)) {}

    PropertyLock(const PropertyLock& other) : lock_(other.lock_), value_(other.get()) {}
    // A moved-from holder stays usable: moving is copying.
    PropertyLock(PropertyLock&& other) : PropertyLock(static_cast<const PropertyLock&>(other)) {}
    PropertyLock& operator=(const PropertyLock& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    PropertyLock& operator=(PropertyLock&& other) { return *this = static_cast<const PropertyLock&>(other); }
    PropertyLock& operator=(Value value) {
        set(std::move(value));
        return *this;
    }

    Value get() const {
        return lock_->withLock([&] { return value_; });
    }
    void set(Value value) {
        lock_->withLock([&] { value_ = std::move(value); });
    }
    // Calls body(Value&) under the lock and returns what it returns. The body must not use this
    // holder again.
    template <typename Body>
    decltype(auto) modify(Body&& body) {
        return lock_->withLock([&]() -> decltype(auto) { return std::forward<Body>(body)(value_); });
    }
    // Calls body(const Value&) under the lock without copying the value.
    template <typename Body>
    decltype(auto) read(Body&& body) const {
        return lock_->withLock(
            [&]() -> decltype(auto) { return std::forward<Body>(body)(std::as_const(value_)); });
    }

private:
    std::shared_ptr<UnfairLock> lock_;
    Value value_;
};

// JSON (nlohmann) conversion, found by argument-dependent lookup. The lock is held for the whole
// encoding of the value.
template <typename BasicJson, typename Value>
void to_json(BasicJson& json, const PropertyLock<Value>& holder) {
    holder.read([&](const Value& value) { json = value; });
}

template <typename BasicJson, typename Value>
void from_json(const BasicJson& json, PropertyLock<Value>& holder) {
    holder = PropertyLock<Value>(json.template get<Value>());
}

}  // namespace tessar
