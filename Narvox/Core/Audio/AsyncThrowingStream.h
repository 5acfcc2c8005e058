#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace narvox {

// A channel from one producer to one consumer that buffers without limit, or up to a capacity given
// at its making (a yield then waits for room, or for the stream's end). The producer yields elements and
// finishes the stream, optionally with an error; the consumer takes elements in order and may cancel. The
// termination handler runs once, on whichever side ends the stream first.
template <typename T>
class AsyncThrowingStream {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::condition_variable room;  // an element was taken, or the stream ended
        std::deque<T> elements;
        size_t capacity = 0;           // 0: without limit
        bool finished = false;    // no more elements will come
        bool terminated = false;  // termination handler has been claimed
        std::exception_ptr error;
        std::function<void()> onTermination;

        // Claims the handler under the lock; the caller runs it outside.
        std::function<void()> claimTermination() {
            if (terminated) return nullptr;
            terminated = true;
            return std::exchange(onTermination, nullptr);
        }
    };

public:
    enum class YieldResult { enqueued, terminated };

    class Continuation {
    public:
        Continuation() = default;

        YieldResult yield(T element) const {
            std::unique_lock lock(state_->mutex);
            if (state_->capacity > 0) {
                state_->room.wait(lock, [&] { return state_->finished || state_->elements.size() < state_->capacity; });
            }
            if (state_->finished) return YieldResult::terminated;
            state_->elements.push_back(std::move(element));
            state_->changed.notify_all();
            return YieldResult::enqueued;
        }

        // Ends the stream: the consumer sees the elements already yielded, then the end or the error.
        void finish(std::exception_ptr error = nullptr) const {
            std::function<void()> handler;
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->finished) {
                    state_->finished = true;
                    state_->error = std::move(error);
                }
                handler = state_->claimTermination();
                state_->changed.notify_all();
                state_->room.notify_all();
            }
            if (handler) handler();
        }

        // Runs once when the stream ends, from either side. Set before the stream can end.
        void setOnTermination(std::function<void()> handler) const {
            bool runNow = false;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->terminated) {
                    runNow = true;
                } else {
                    state_->onTermination = std::move(handler);
                }
            }
            if (runNow && handler) handler();
        }

        bool isTerminated() const {
            std::lock_guard lock(state_->mutex);
            return state_->terminated;
        }

    private:
        friend class AsyncThrowingStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // capacity 0 buffers without limit.
    static std::pair<AsyncThrowingStream, Continuation> makeStream(size_t capacity = 0) {
        auto state = std::make_shared<State>();
        state->capacity = capacity;
        return {AsyncThrowingStream(state), Continuation(state)};
    }

    AsyncThrowingStream(AsyncThrowingStream&&) noexcept = default;
    AsyncThrowingStream& operator=(AsyncThrowingStream&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            producer_ = std::move(other.producer_);
        }
        return *this;
    }
    ~AsyncThrowingStream() { release(); }

    // The next element; nothing at the end of the stream; throws the error the producer finished with.
    std::optional<T> next() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->elements.empty() || state_->finished; });
        if (!state_->elements.empty()) {
            T element = std::move(state_->elements.front());
            state_->elements.pop_front();
            state_->room.notify_one();
            return element;
        }
        if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
        return std::nullopt;
    }

    // The consumer stops: no more elements are accepted and the termination handler runs.
    void cancel() {
        if (!state_) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(state_->mutex);
            state_->finished = true;
            handler = state_->claimTermination();
            state_->changed.notify_all();
            state_->room.notify_all();
        }
        if (handler) handler();
    }

    // The thread producing into this stream; it is joined when the stream goes away.
    void adoptProducer(std::jthread producer) { producer_ = std::move(producer); }

private:
    explicit AsyncThrowingStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
        cancel();
        if (producer_.joinable()) {
            producer_.request_stop();
            producer_.join();
        }
        state_.reset();
    }

    std::shared_ptr<State> state_;
    std::jthread producer_;
};

}  // namespace narvox
