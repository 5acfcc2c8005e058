#include "Sonavel/Audio/Chunker.h"

#include <cmath>
#include <limits>

namespace sonavel {

Chunker::Chunker(Channel channel, std::size_t maxBacklog)
    : channel_(channel), maxBacklog_(std::max(maxBacklog, searchLimit)) {}

void Chunker::append(const std::vector<float>& samples) {
    std::lock_guard guard(lock_);
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    if (buffer_.size() > maxBacklog_) {
        // Drop down to one chunk below the limit, so the drop happens in large, rare steps.
        const std::size_t drop = buffer_.size() - (maxBacklog_ - searchLimit);
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(drop));
        handedOut_ += std::int64_t(drop);
        dropped_ += std::int64_t(drop);
    }
}

std::optional<Chunker::Chunk> Chunker::take(bool force) {
    std::lock_guard guard(lock_);
    const std::size_t count = buffer_.size();
    std::size_t cut = count;
    if (force) {
        if (count < minForced) return std::nullopt;
    } else {
        if (count < minNormal) return std::nullopt;
        const std::size_t limit = std::min(count, searchLimit);
        float best = std::numeric_limits<float>::max();
        for (std::size_t s = searchFrom;; s += step) {
            float energy = 0;
            const float* w = buffer_.data() + s;
            for (std::size_t i = 0; i < window; ++i) energy += w[i] * w[i];
            // A window that is not a number or infinite never wins: its comparison is false, or it
            // is not below the largest finite value.
            if (energy < best) {
                best = energy;
                cut = s + step;
            }
            if (s + step + window > limit) break;
        }
    }
    Chunk chunk;
    chunk.samples.assign(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(cut));
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(cut));
    chunk.start = offset_ + double(handedOut_) / 16000.0;
    handedOut_ += std::int64_t(cut);
    return chunk;
}

std::size_t Chunker::buffered() const {
    std::lock_guard guard(lock_);
    return buffer_.size();
}

std::int64_t Chunker::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

}  // namespace sonavel
