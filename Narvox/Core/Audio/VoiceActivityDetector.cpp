/*
 * Turns a waveform into active sample ranges and offers them as clips, as seconds or as a flat
 * list of times. Those forms go through calculateActiveChunks, which asks the virtual
 * voiceActivity for frame flags and multiplies frame indices by the frame length. EnergyVAD
 * supplies the flags by passing its settings to AudioProcessor. Settings are fixed at construction
 * and no flags are cached, so each of these conversions measures the waveform again.
 */
#include "Narvox/Core/Audio/VoiceActivityDetector.h"

#include <cmath>
#include <limits>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Platform/Foundation/Precondition.h"

namespace narvox {

VoiceActivityDetector::VoiceActivityDetector(int64_t sampleRate, int64_t frameLengthSamples,
                                             int64_t frameOverlapSamples)
    : sampleRate_(sampleRate), frameLengthSamples_(frameLengthSamples), frameOverlapSamples_(frameOverlapSamples) {}

std::vector<bool> VoiceActivityDetector::voiceActivityAsync(const std::vector<float>& waveform) const {
    return voiceActivity(waveform);
}

// With 1600-sample frames, 4000 samples and flags {false, true, true}, frame 1 opens [1600, 3200)
// and frame 2 extends it to 4000, so one range comes back. An empty flag list gives no ranges.
std::vector<SampleRange> VoiceActivityDetector::calculateActiveChunks(const std::vector<float>& waveform) const {
    const std::vector<bool> activity = voiceActivity(waveform);
    const int64_t n = int64_t(waveform.size());
    std::vector<SampleRange> ranges;
    bool startsNew = true;
    for (size_t i = 0; i < activity.size(); ++i) {
        if (!activity[i]) {
            startsNew = true;
            continue;
        }
        const int64_t start = int64_t(i) * frameLengthSamples_;
        // The last frame may be partial, so its end is cut to the sample count.
        const int64_t end = std::min(n, start + frameLengthSamples_);
        if (startsNew || ranges.empty()) {
            ranges.push_back({start, end});
        } else {
            ranges.back().endIndex = end;
        }
        startsNew = false;
    }
    return ranges;
}

int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(int64_t index) const {
    int64_t result = 0;
    // Signed overflow is undefined, so the product is formed by a checked multiplication.
    platform::precondition(!__builtin_mul_overflow(index, frameLengthSamples_, &result),
                           "voice activity index out of range");
    return result;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(int64_t index) const {
    return float(voiceActivityIndexToAudioSampleIndex(index)) / float(sampleRate_);
}

// The result counts frames, not samples: {true, false, false, true, false, false} gives {1, 3},
// because the later run of equal length fails the strict comparison.
std::optional<SampleRange> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& vadResult) const {
    const int64_t count = int64_t(vadResult.size());
    int64_t longest = 0;
    std::optional<SampleRange> best;
    int64_t i = 0;
    while (i < count) {
        if (vadResult[size_t(i)]) {
            ++i;
            continue;
        }
        int64_t j = i + 1;
        while (j < count && !vadResult[size_t(j)]) ++j;
        if (j - i > longest) {
            longest = j - i;
            best = SampleRange{i, j};
        }
        i = j;
    }
    return best;
}

std::vector<SeekClipRange> VoiceActivityDetector::calculateNonSilentSeekClips(
    const std::vector<float>& waveform) const {
    std::vector<SeekClipRange> clips;
    for (const SampleRange& r : calculateActiveChunks(waveform)) clips.push_back({r.startIndex, r.endIndex});
    return clips;
}

std::vector<SeekTimestamps> VoiceActivityDetector::calculateSeekTimestamps(const std::vector<float>& waveform) const {
    std::vector<SeekTimestamps> times;
    for (const SampleRange& r : calculateActiveChunks(waveform)) {
        times.push_back({float(r.startIndex) / float(sampleRate_), float(r.endIndex) / float(sampleRate_)});
    }
    return times;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(const std::vector<float>& waveform) const {
    std::vector<float> flat;
    for (const SeekTimestamps& t : calculateSeekTimestamps(waveform)) {
        flat.push_back(t.startTime);
        flat.push_back(t.endTime);
    }
    return flat;
}

// The int64_t casts pick the sample-count constructor; plain int arguments would be ambiguous with
// the overload that takes seconds.
EnergyVAD::EnergyVAD() : EnergyVAD(16000, int64_t(1600), int64_t(0), 0.02f) {}

namespace {
// Drops the fraction after checking the range, because converting a float that int64_t cannot hold
// is undefined. 0.1 s at 16000 Hz gives 1600.
int64_t samplesOf(float seconds, int64_t sampleRate) {
    const float product = seconds * float(sampleRate);
    platform::precondition(std::isfinite(product) && product < 9.2e18f && product > -9.2e18f,
                           "frame length in samples is not representable");
    return int64_t(product);
}
}  // namespace

EnergyVAD::EnergyVAD(int64_t sampleRate, float frameLength, float frameOverlap, float energyThreshold)
    : EnergyVAD(sampleRate, samplesOf(frameLength, sampleRate), samplesOf(frameOverlap, sampleRate),
                energyThreshold) {}

EnergyVAD::EnergyVAD(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples,
                     float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold_(energyThreshold) {}

std::vector<bool> EnergyVAD::voiceActivity(const std::vector<float>& waveform) const {
    // The constructors accept any length, so the divisor used below is checked here.
    platform::precondition(frameLengthSamples() > 0, "frame length must be greater than 0");
    // Rounding up keeps a partial last frame: 4000 / 1600 = 2.5 becomes 3 frames, and an empty
    // waveform gives 0.
    const int64_t frameCount =
        int64_t(std::ceil(double(waveform.size()) / double(frameLengthSamples())));
    return AudioProcessor::calculateVoiceActivityInChunks(waveform, frameCount, frameLengthSamples(),
                                                          frameOverlapSamples(), energyThreshold_);
}

}  // namespace narvox
