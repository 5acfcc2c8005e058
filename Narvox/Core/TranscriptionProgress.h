#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Narvox/Core/TranscriptionTimings.h"

namespace narvox {

// What the per-token progress callback receives.
struct TranscriptionProgress {
    TranscriptionTimings timings;
    std::string text;
    std::vector<int64_t> tokens;
    std::optional<float> temperature;
    std::optional<float> avgLogprob;
    std::optional<float> compressionRatio;
    int64_t windowId = 0;
};

// The progress callback: false asks the decoder to stop the current window early.
using TranscriptionCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

// The coarse state the speech facade reports.
enum class TranscriptionState { convertingAudio, transcribing, finished };

inline std::string description(TranscriptionState state) {
    switch (state) {
        case TranscriptionState::convertingAudio:
            return "Converting Audio";
        case TranscriptionState::transcribing:
            return "Transcribing";
        case TranscriptionState::finished:
            return "Finished";
    }
    return {};
}

}  // namespace narvox
