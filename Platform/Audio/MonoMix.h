#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Mixes the channels of a stream into one: their sum divided by the number of channels that have
// carried sound so far. A channel that has delivered nothing but exact zeros (a dead side of a
// stereo input, the unused channels of a microphone array) does not dilute the others, so a voice
// on one channel keeps its level; channels that all carry it are averaged as before. Which
// channels count is decided sample by sample, so the mix does not depend on how the stream is cut
// into blocks.
class MonoMix {
public:
    explicit MonoMix(uint32_t channels = 0) : live_(channels, false) {}

    // Starts a block of n frames, mixed into `out`.
    void begin(float* out, size_t n);
    // Adds one channel's n samples of the block.
    void add(uint32_t channel, const float* samples);
    // Scales the block; `out` then holds the mix.
    void end();

private:
    std::vector<bool> live_;       // the channel has carried a non-zero sample
    std::vector<uint32_t> joins_;  // per frame of the block: channels that first carry sound there
    uint32_t liveCount_ = 0;       // channels live before the block
    float* out_ = nullptr;
    size_t n_ = 0;
};

}  // namespace platform
