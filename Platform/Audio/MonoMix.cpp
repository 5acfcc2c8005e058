/*
 * Sums channels into the caller's buffer, then scales each frame; a block runs begin(), add() per
 * channel, end().
 */
#include "Platform/Audio/MonoMix.h"

#include <algorithm>

namespace platform {

void MonoMix::begin(float* out, size_t n) {
    out_ = out;
    n_ = n;
    std::fill(out, out + n, 0.0f);
    joins_.assign(n, 0);
}

void MonoMix::add(uint32_t channel, const float* samples) {
    for (size_t i = 0; i < n_; ++i) out_[i] += samples[i];
    if (channel >= live_.size() || live_[channel]) return;
    for (size_t i = 0; i < n_; ++i) {
        if (samples[i] != 0.0f) {
            live_[channel] = true;
            ++joins_[i];
            return;
        }
    }
}

void MonoMix::end() {
    uint32_t live = liveCount_;
    // With one channel live before the block and a second joining at frame 3, frames 0 to 2 stay
    // unscaled and later ones are halved.
    for (size_t i = 0; i < n_; ++i) {
        live += joins_[i];
        if (live > 1) out_[i] *= 1.0f / float(live);
    }
    liveCount_ = live;
    out_ = nullptr;
    n_ = 0;
}

}  // namespace platform
