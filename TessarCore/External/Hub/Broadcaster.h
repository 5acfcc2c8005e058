#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessar {

// Fans every broadcast state out to any number of subscribers, each with its own unbounded queue.
// A new subscriber first receives the latest state, or the initial state when nothing was broadcast.
// Streams stay open until the subscriber drops its subscription or the broadcaster goes away; a
// subscriber decides itself which state is final.
template <typename T>
class Broadcaster {
    struct Channel {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<T> queue;
        bool closed = false;

        void push(const T& value) {
            {
                std::lock_guard l(lock);
                if (closed) return;
                queue.push_back(value);
            }
            ready.notify_all();
        }
        void close() {
            {
                std::lock_guard l(lock);
                closed = true;
            }
            ready.notify_all();
        }
    };

    struct Core {
        std::mutex lock;
        std::function<std::optional<T>()> initialState;
        std::optional<T> latestState;
        std::map<uint64_t, std::shared_ptr<Channel>> continuations;
        uint64_t nextId = 0;
    };

public:
    // One subscriber's stream. Dropping it removes the subscriber.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept { *this = std::move(other); }
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                release();
                channel_ = std::move(other.channel_);
                core_ = std::move(other.core_);
                id_ = other.id_;
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { release(); }

        // The next state, waiting for it; nothing once the stream has ended.
        std::optional<T> next() {
            if (!channel_) return std::nullopt;
            std::unique_lock l(channel_->lock);
            channel_->ready.wait(l, [&] { return !channel_->queue.empty() || channel_->closed; });
            if (channel_->queue.empty()) return std::nullopt;
            T value = std::move(channel_->queue.front());
            channel_->queue.pop_front();
            return value;
        }

        // As next(), giving up after the timeout (also nothing then).
        std::optional<T> next(std::chrono::milliseconds timeout) {
            if (!channel_) return std::nullopt;
            std::unique_lock l(channel_->lock);
            if (!channel_->ready.wait_for(l, timeout,
                                          [&] { return !channel_->queue.empty() || channel_->closed; }))
                return std::nullopt;
            if (channel_->queue.empty()) return std::nullopt;
            T value = std::move(channel_->queue.front());
            channel_->queue.pop_front();
            return value;
        }

    private:
        friend class Broadcaster;
        void release() {
            if (auto core = core_.lock()) {
                std::lock_guard l(core->lock);
                core->continuations.erase(id_);
            }
            core_.reset();
            channel_.reset();
        }

        std::shared_ptr<Channel> channel_;
        std::weak_ptr<Core> core_;
        uint64_t id_ = 0;
    };

    explicit Broadcaster(std::function<std::optional<T>()> initialState = {})
        : core_(std::make_shared<Core>()) {
        core_->initialState = std::move(initialState);
    }

    ~Broadcaster() {
        std::lock_guard l(core_->lock);
        for (auto& [id, channel] : core_->continuations) channel->close();
        core_->continuations.clear();
    }

    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;

    // Registration and the replay of the first state happen together, so a subscriber never sees a
    // state twice nor misses one broadcast after it subscribed.
    Subscription subscribe() {
        Subscription s;
        s.channel_ = std::make_shared<Channel>();
        s.core_ = core_;
        std::lock_guard l(core_->lock);
        s.id_ = core_->nextId++;
        core_->continuations.emplace(s.id_, s.channel_);
        if (core_->latestState) {
            s.channel_->push(*core_->latestState);
        } else if (core_->initialState) {
            if (auto first = core_->initialState()) s.channel_->push(*first);
        }
        return s;
    }

    void broadcast(const T& state) {
        std::lock_guard l(core_->lock);
        core_->latestState = state;
        for (auto& [id, channel] : core_->continuations) channel->push(state);
    }

    // Forgets the latest state, so the next subscriber starts from the initial state again.
    void resetLatestState() {
        std::lock_guard l(core_->lock);
        core_->latestState.reset();
    }

    std::optional<T> latestState() const {
        std::lock_guard l(core_->lock);
        return core_->latestState;
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace tessar
