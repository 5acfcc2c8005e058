#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace narvox {

// A sample range [startIndex, endIndex).
struct SampleRange {
    int64_t startIndex = 0;
    int64_t endIndex = 0;
    bool operator==(const SampleRange&) const = default;
};

struct SeekClipRange {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const SeekClipRange&) const = default;
};

struct SeekTimestamps {
    float startTime = 0;
    float endTime = 0;
    bool operator==(const SeekTimestamps&) const = default;
};

// Marks fixed frames of 16 kHz mono audio active or inactive, and answers questions built on that frame list.
// Frames step by frameLengthSamples; each frame's measuring window reaches frameOverlapSamples further.
class VoiceActivityDetector {
public:
    VoiceActivityDetector(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples = 0);
    virtual ~VoiceActivityDetector() = default;

    int64_t sampleRate() const { return sampleRate_; }
    int64_t frameLengthSamples() const { return frameLengthSamples_; }
    int64_t frameOverlapSamples() const { return frameOverlapSamples_; }

    // One flag per frame (ceil(count / frameLengthSamples) of them).
    virtual std::vector<bool> voiceActivity(const std::vector<float>& waveform) const = 0;
    // The same answer; exists for detectors that may fail.
    virtual std::vector<bool> voiceActivityAsync(const std::vector<float>& waveform) const;

    // Half-open sample ranges of consecutive active frames, ascending.
    virtual std::vector<SampleRange> calculateActiveChunks(const std::vector<float>& waveform) const;
    virtual int64_t voiceActivityIndexToAudioSampleIndex(int64_t index) const;
    virtual float voiceActivityIndexToSeconds(int64_t index) const;
    // Frame range of the longest run of inactive frames (the earliest of equal runs); nothing without one.
    virtual std::optional<SampleRange> findLongestSilence(const std::vector<bool>& vadResult) const;

    // The active ranges as flat clip boundaries in seconds: start, end, start, end, ...
    virtual std::vector<float> voiceActivityClipTimestamps(const std::vector<float>& waveform) const;
    // The active ranges as sample clips.
    virtual std::vector<SeekClipRange> calculateNonSilentSeekClips(const std::vector<float>& waveform) const;
    // The active ranges in seconds.
    virtual std::vector<SeekTimestamps> calculateSeekTimestamps(const std::vector<float>& waveform) const;

private:
    int64_t sampleRate_;
    int64_t frameLengthSamples_;
    int64_t frameOverlapSamples_;
};

// A frame is active when its root-mean-square level is strictly above a fixed threshold.
class EnergyVAD : public VoiceActivityDetector {
public:
    // The default detector: 16 kHz, 0.1 s frames, no overlap, threshold 0.02.
    EnergyVAD();
    // Frame length and overlap in seconds.
    EnergyVAD(int64_t sampleRate, float frameLength, float frameOverlap, float energyThreshold);
    EnergyVAD(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples, float energyThreshold);

    float energyThreshold() const { return energyThreshold_; }

    std::vector<bool> voiceActivity(const std::vector<float>& waveform) const override;

private:
    float energyThreshold_;
};

}  // namespace narvox
