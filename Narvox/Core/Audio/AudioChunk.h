#pragma once

#include <cstdint>
#include <vector>

namespace narvox {

// A slice of a longer 16 kHz mono sample array, with the index of its first sample in the whole audio.
struct AudioChunk {
    int64_t seekOffsetIndex = 0;
    std::vector<float> audioSamples;

    AudioChunk() = default;
    AudioChunk(int64_t seekOffsetIndex, std::vector<float> audioSamples)
        : seekOffsetIndex(seekOffsetIndex), audioSamples(std::move(audioSamples)) {}
};

}  // namespace narvox
