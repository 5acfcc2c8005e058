/*
 * Tracks work as completed units out of a total, where a child progress can stand for some of its
 * parent's units. Reading a parent asks its children while the parent's lock is held, so locks are
 * taken from parent to child and children must never lead back to an ancestor.
 */
#include "Platform/Foundation/Progress.h"

#include <algorithm>

namespace platform {

std::shared_ptr<Progress> Progress::make(int64_t totalUnitCount) {
    return std::shared_ptr<Progress>(new Progress(totalUnitCount));
}

int64_t Progress::totalUnitCount() const {
    std::lock_guard l(lock_);
    return total_;
}

void Progress::setTotalUnitCount(int64_t total) {
    std::lock_guard l(lock_);
    total_ = total;
}

int64_t Progress::completedUnitCount() const {
    std::lock_guard l(lock_);
    int64_t done = completed_;
    // A child's units count here only once it is finished, whereas fractionCompleted counts them
    // in part.
    for (const auto& [child, pending] : children_) {
        if (child->isFinished()) done += pending;
    }
    return done;
}

void Progress::setCompletedUnitCount(int64_t completed) {
    std::lock_guard l(lock_);
    completed_ = completed;
}

// With a total of 10, 2 units completed and a half-done child worth 4, this is (2 + 0.5 * 4) / 10
// = 0.4. An unset total gives 0 rather than a division by zero.
double Progress::fractionCompleted() const {
    std::lock_guard l(lock_);
    if (total_ <= 0) return 0.0;
    double done = static_cast<double>(completed_);
    for (const auto& [child, pending] : children_) {
        done += std::clamp(child->fractionCompleted(), 0.0, 1.0) * static_cast<double>(pending);
    }
    return std::min(1.0, done / static_cast<double>(total_));
}

bool Progress::isFinished() const {
    std::lock_guard l(lock_);
    return total_ > 0 && completed_ >= total_;
}

// The share is not checked against the total; fractionCompleted caps the sum at 1.
void Progress::addChild(const std::shared_ptr<Progress>& child, int64_t pendingUnitCount) {
    std::lock_guard l(lock_);
    children_.emplace_back(child, pendingUnitCount);
}

std::optional<double> Progress::throughput() const {
    std::lock_guard l(lock_);
    return throughput_;
}

void Progress::setThroughput(std::optional<double> bytesPerSecond) {
    std::lock_guard l(lock_);
    throughput_ = bytesPerSecond;
}

}  // namespace platform
