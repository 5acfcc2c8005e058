#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

namespace narvox {

// Limits how many chunks of an incremental load are out with the consumer at once. The producer takes a
// slot before each delivery and waits, first come first served, while all are taken; the consumer's
// completion signal frees one. Once terminated, nothing waits any more.
class IncrementalLoadController {
public:
    explicit IncrementalLoadController(int64_t maxBufferedChunks) : maxBufferedChunks_(maxBufferedChunks) {}

    // Returns with a slot taken, or at once without one when terminated or when `stop` is requested.
    void requestChunkSlot(std::stop_token stop = {});
    void signalChunkConsumed();
    void resumeWaitingProducers();

    int64_t activeChunks() const;
    // Producers waiting for a slot.
    std::size_t waitingProducers() const;
    bool isTerminated() const;

private:
    struct Waiter {
        bool resumed = false;
    };

    const int64_t maxBufferedChunks_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    int64_t activeChunks_ = 0;
    std::deque<std::shared_ptr<Waiter>> waitingProducers_;
    bool isTerminated_ = false;
};

}  // namespace narvox
