/*
 * Counts the chunks in the consumer's hands and parks producers in a queue once the limit is
 * reached. Each waiter has its own flag, and one mutex guards the count, the queue and the
 * termination mark. A freed slot goes to the oldest waiter, which counts it itself on waking.
 */
#include "Narvox/Core/Audio/IncrementalLoadController.h"

#include <algorithm>

namespace narvox {

void IncrementalLoadController::requestChunkSlot(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (isTerminated_) return;
    if (activeChunks_ < maxBufferedChunks_) {
        ++activeChunks_;
        return;
    }
    auto waiter = std::make_shared<Waiter>();
    waitingProducers_.push_back(waiter);
    // The waiter's own flag, not the count, ends the wait, so a spurious wakeup or another
    // producer's turn changes nothing.
    changed_.wait(lock, stop, [&] { return waiter->resumed; });
    if (!waiter->resumed) {
        // Cancelled while waiting: leave the queue without a slot.
        std::erase(waitingProducers_, waiter);
        return;
    }
    // A resumed producer takes its slot without testing the limit again.
    if (!isTerminated_) ++activeChunks_;
}

void IncrementalLoadController::signalChunkConsumed() {
    std::lock_guard lock(mutex_);
    if (activeChunks_ < 1) return;
    --activeChunks_;
    if (!waitingProducers_.empty() && activeChunks_ < maxBufferedChunks_) {
        waitingProducers_.front()->resumed = true;
        waitingProducers_.pop_front();
        // All waiters share one condition variable, so notify_one could wake the wrong one and
        // leave the chosen producer asleep.
        changed_.notify_all();
    }
}

void IncrementalLoadController::resumeWaitingProducers() {
    std::lock_guard lock(mutex_);
    isTerminated_ = true;
    for (auto& waiter : waitingProducers_) waiter->resumed = true;
    waitingProducers_.clear();
    changed_.notify_all();
}

int64_t IncrementalLoadController::activeChunks() const {
    std::lock_guard lock(mutex_);
    return activeChunks_;
}

std::size_t IncrementalLoadController::waitingProducers() const {
    std::lock_guard lock(mutex_);
    return waitingProducers_.size();
}

bool IncrementalLoadController::isTerminated() const {
    std::lock_guard lock(mutex_);
    return isTerminated_;
}

}  // namespace narvox
