#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/MLFeatureProvider.h"
#include "Platform/ML/MLMultiArray.h"

namespace orvane {

// The segmentation model's result for one 30-second chunk, with where the chunk lies. A copy
// shares the model's arrays (multi-arrays are handles).
class SpeakerSegmenterOutput : public platform::MLFeatureProvider {
public:
    // An empty output: no features, chunk index -1, no audio, zero stride, length and rates.
    SpeakerSegmenterOutput();
    // `features` is the prediction result; null stands for a failed chunk (no features).
    SpeakerSegmenterOutput(std::shared_ptr<const platform::MLFeatureProvider> features, int64_t chunkIndex,
                           platform::MLMultiArray audioChunk, int64_t chunkStride, float waveformLength,
                           float modelSampleRate, float audioSampleRate);

    int64_t chunkIndex() const { return chunkIndex_; }
    void setChunkIndex(int64_t index) { chunkIndex_ = index; }
    // The padded model input (float32 [480000]); a placeholder array for a failed chunk.
    const platform::MLMultiArray& audioChunk() const { return audioChunk_; }
    // Whole seconds from one chunk's start to the next's.
    int64_t chunkStride() const { return chunkStride_; }
    // Seconds of real audio in the chunk, before padding.
    float waveformLength() const { return waveformLength_; }
    // Model output frames per second of audio; 0 when the model's shapes do not say.
    float modelSampleRate() const { return modelSampleRate_; }
    float audioSampleRate() const { return audioSampleRate_; }

    std::set<std::string> featureNames() const override;
    std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override;

    // "[SpeakerSegmenterOutput: chunkIndex=<i>, features=<name>: [d0, d1], ...]"
    std::string debugDescription() const;

    std::optional<platform::MLMultiArray> speakerActivity() const;
    std::optional<platform::MLMultiArray> overlappingSpeakerActivity() const;
    std::optional<platform::MLMultiArray> speakerIDs() const;
    std::optional<platform::MLMultiArray> slidingWindowWaveform() const;

    // Windows in the chunk: dimension 0 of "sliding_window_waveform"; 0 without it.
    int64_t windowsCount() const;
    // Seconds of one window: dimension 2 of "sliding_window_waveform" / audioSampleRate; 0 without it.
    float secondsPerWindow() const;

private:
    std::optional<platform::MLMultiArray> array(const std::string& name) const;

    std::shared_ptr<const platform::MLFeatureProvider> provider_;
    int64_t chunkIndex_ = -1;
    platform::MLMultiArray audioChunk_;
    int64_t chunkStride_ = 0;
    float waveformLength_ = 0;
    float modelSampleRate_ = 0;
    float audioSampleRate_ = 0;
};

// Writes a shape as "[d0, d1, ...]".
std::string shapeDescription(const std::vector<int64_t>& shape);

}  // namespace orvane
