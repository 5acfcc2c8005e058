#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

// A hierarchical progress report: own units plus children that each count for a number of the
// parent's units in proportion to their own fraction. Safe to use from any thread.
class Progress : public std::enable_shared_from_this<Progress> {
public:
    static std::shared_ptr<Progress> make(int64_t totalUnitCount);

    int64_t totalUnitCount() const;
    void setTotalUnitCount(int64_t total);
    // Own units plus the pending units of every finished child.
    int64_t completedUnitCount() const;
    void setCompletedUnitCount(int64_t completed);
    double fractionCompleted() const;
    bool isFinished() const;

    void addChild(const std::shared_ptr<Progress>& child, int64_t pendingUnitCount);

    // The throughput entry of the user information, in bytes per second.
    std::optional<double> throughput() const;
    void setThroughput(std::optional<double> bytesPerSecond);

private:
    explicit Progress(int64_t total) : total_(total) {}

    mutable std::recursive_mutex lock_;
    int64_t total_ = 0;
    int64_t completed_ = 0;
    std::optional<double> throughput_;
    std::vector<std::pair<std::shared_ptr<Progress>, int64_t>> children_;
};

}  // namespace platform
