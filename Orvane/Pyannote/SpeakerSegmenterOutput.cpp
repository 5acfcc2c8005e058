/*
 * Holds what the segmentation model returned for one chunk, together with the chunk's place and
 * rates. Lookups go through featureValue to the wrapped provider, and a null provider makes them
 * all come back empty, so a failed chunk can be read like any other. Window count and length are
 * taken from the predicted array itself, not from the model's declared shapes.
 */
#include "Orvane/Pyannote/SpeakerSegmenterOutput.h"

#include <utility>

namespace orvane {

// The separator goes before each element but the first, so an empty shape gives "[]".
std::string shapeDescription(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

SpeakerSegmenterOutput::SpeakerSegmenterOutput() = default;

// Index, stride and length are kept even when features is null, so a failed chunk still has its
// place in the sequence.
SpeakerSegmenterOutput::SpeakerSegmenterOutput(std::shared_ptr<const platform::MLFeatureProvider> features,
                                               int64_t chunkIndex, platform::MLMultiArray audioChunk,
                                               int64_t chunkStride, float waveformLength, float modelSampleRate,
                                               float audioSampleRate)
    : provider_(std::move(features)),
      chunkIndex_(chunkIndex),
      audioChunk_(std::move(audioChunk)),
      chunkStride_(chunkStride),
      waveformLength_(waveformLength),
      modelSampleRate_(modelSampleRate),
      audioSampleRate_(audioSampleRate) {}

std::set<std::string> SpeakerSegmenterOutput::featureNames() const {
    return provider_ ? provider_->featureNames() : std::set<std::string>{};
}

std::optional<platform::MLFeatureValue> SpeakerSegmenterOutput::featureValue(const std::string& name) const {
    return provider_ ? provider_->featureValue(name) : std::nullopt;
}

std::string SpeakerSegmenterOutput::debugDescription() const {
    std::string text = "[SpeakerSegmenterOutput: chunkIndex=" + std::to_string(chunkIndex_) + ", features=";
    bool first = true;
    for (const auto& name : featureNames()) {
        auto value = array(name);
        if (!value) continue;
        // A separate flag is needed because skipped features would make a position test leave a
        // stray comma.
        if (!first) text += ", ";
        first = false;
        text += name + ": " + shapeDescription(value->shape());
    }
    return text + "]";
}

// Shared by the named accessors and debugDescription; a name without a feature gives nothing.
std::optional<platform::MLMultiArray> SpeakerSegmenterOutput::array(const std::string& name) const {
    auto value = featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

std::optional<platform::MLMultiArray> SpeakerSegmenterOutput::speakerActivity() const {
    return array("speaker_activity");
}
std::optional<platform::MLMultiArray> SpeakerSegmenterOutput::overlappingSpeakerActivity() const {
    return array("overlapped_speaker_activity");
}
std::optional<platform::MLMultiArray> SpeakerSegmenterOutput::speakerIDs() const { return array("speaker_ids"); }
std::optional<platform::MLMultiArray> SpeakerSegmenterOutput::slidingWindowWaveform() const {
    return array("sliding_window_waveform");
}

int64_t SpeakerSegmenterOutput::windowsCount() const {
    auto windows = slidingWindowWaveform();
    // The shape may have no dimensions, so this is tested before reading dimension 0.
    if (!windows || windows->shape().empty()) return 0;
    return windows->shape()[0];
}

float SpeakerSegmenterOutput::secondsPerWindow() const {
    auto windows = slidingWindowWaveform();
    // A default-built output has rate 0, which must not become a divisor. With 160,000 samples at
    // 16,000 per second the result is 10.
    if (!windows || windows->shape().size() < 3 || audioSampleRate_ == 0) return 0;
    return float(windows->shape()[2]) / audioSampleRate_;
}

}  // namespace orvane
