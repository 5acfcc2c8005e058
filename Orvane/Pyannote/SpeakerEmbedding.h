#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvane {

// The embedding of one active local speaker of one segmenter window.
struct SpeakerEmbedding {
    // The embedder's row for this window and local speaker.
    std::vector<float> embedding;
    // Its PLDA projection (128 values), when a projection was made.
    std::optional<std::vector<float>> pldaEmbedding;
    // The speaker's frame activity in its window (one value per window frame).
    std::vector<float> activeFrames;
    // The window's start in whole seconds on the whole audio's timeline.
    int64_t windowIndex = 0;
    // The local speaker slot inside the window.
    int64_t speakerIndex = 0;
    // -1 until the clusterer assigns one.
    int64_t clusterId = -1;
    // Share of the window's frames where this speaker is active without overlapped speech.
    float nonOverlappedFrameRatio = 0;
};

}  // namespace orvane
