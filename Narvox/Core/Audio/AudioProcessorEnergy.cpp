// Energy measures, voice activity frames and the captured-sample state of AudioProcessor.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "TessarCore/Logging.h"

namespace narvox {

namespace {
// Measures loudness and keeps the captured samples with one energy record per processed buffer.
// The average, relative and per-frame measures all rest on this root mean square, which sums in
// double and gives 0 for an empty range. Captured audio arrives in processBuffer, which appends
// it, rates it against recent quiet buffers, stores the record and then calls the callback.
// stateMutex_ guards that state and is not recursive, so code holding it must use the fields
// directly and not the locking accessors.
float rootMeanSquare(const float* x, size_t n) {
    if (n == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(x[i]) * double(x[i]);
    return float(std::sqrt(sum / double(n)));
}
}  // namespace

float AudioProcessor::calculateAverageEnergy(const float* samples, size_t count) {
    return rootMeanSquare(samples, count);
}

// For {-0.5, 0.25} this gives avg about 0.395, max 0.5 and min 0.25. Empty input returns zeros
// early, because the minimum would otherwise stay at its infinite starting value.
AudioEnergyValues AudioProcessor::calculateEnergy(const float* samples, size_t count) {
    AudioEnergyValues values;
    values.avg = rootMeanSquare(samples, count);
    if (count == 0) return values;
    float largest = 0;
    float smallest = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < count; ++i) {
        const float a = std::fabs(samples[i]);
        largest = std::max(largest, a);
        smallest = std::min(smallest, a);
    }
    values.max = largest;
    values.min = smallest;
    return values;
}

// Places the level on a decibel scale where the reference is 0 and full scale is 1. With a root
// mean square of 0.1 (-20 dB) and a reference of 0.001 (-60 dB), the result is 40 / 60, about
// 0.67. Without a reference, -60 dB is used.
float AudioProcessor::calculateRelativeEnergy(const float* samples, size_t count, std::optional<float> reference) {
    const float db = 20.0f * std::log10(rootMeanSquare(samples, count));
    float refDb = -60.0f;
    if (reference) {
        // NaN is tested by itself because std::max would return it as the first argument. The
        // floor of 1e-8, or -160 dB, keeps a silent reference from giving an infinite logarithm.
        const float r = std::isnan(*reference) ? 1e-8f : std::max(*reference, 1e-8f);
        refDb = 20.0f * std::log10(r);
    }
    const float rel = (db - refDb) / (0.0f - refDb);
    // Silence has a level of minus infinity and ends up here as 0. An infinite reference makes the
    // quotient NaN, which also becomes 0.
    if (std::isnan(rel) || rel < 0) return 0;
    if (rel > 1) return 1;
    return rel;
}

bool AudioProcessor::isVoiceDetected(const std::vector<float>& energy, float nextBufferInSeconds,
                                     float silenceThreshold) {
    // One energy value is taken to cover 0.1 seconds, so 3 seconds asks for the last 30 values. A
    // quotient that is not finite counts as 0, and with no values to look at the answer is false.
    const float quotient = nextBufferInSeconds / 0.1f;
    const int64_t n = std::isfinite(quotient) ? std::max<int64_t>(0, int64_t(quotient)) : 0;
    const size_t recentCount = std::min(energy.size(), size_t(n));
    const auto recentBegin = energy.end() - std::ptrdiff_t(recentCount);
    // Scans from the oldest of the recent values and leaves out up to 10 of the newest. Of 30
    // values the first 20 are tested, of 15 the first 10, and of 5 all of them.
    const int64_t k = std::max<int64_t>(10, int64_t(recentCount) - 10);
    const size_t considered = std::min(recentCount, size_t(k));
    return std::any_of(recentBegin, recentBegin + std::ptrdiff_t(considered),
                       [&](float value) { return value > silenceThreshold; });
}

// Frames start frameLengthSamples apart, and the overlap extends each one into the next: with
// length 1600 and overlap 160, frame 0 covers samples 0 to 1760 and frame 1 starts at 1600. A
// chunkCount of zero or less gives an empty result.
std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(const std::vector<float>& samples, int64_t chunkCount,
                                                                 int64_t frameLengthSamples,
                                                                 int64_t frameOverlapSamples, float energyThreshold) {
    const auto n = int64_t(samples.size());
    std::vector<float> energies(size_t(std::max<int64_t>(0, chunkCount)));
    for (int64_t i = 0; i < chunkCount; ++i) {
        // Both ends are clamped to the sample count. With 4000 samples and frames of 1600, the
        // third frame holds just 800, and a frame wholly past the end is empty with energy 0.
        const int64_t start = std::min(i * frameLengthSamples, n);
        const int64_t end = std::min(start + frameLengthSamples + frameOverlapSamples, n);
        energies[size_t(i)] = rootMeanSquare(samples.data() + start, size_t(std::max<int64_t>(0, end - start)));
    }
    std::vector<bool> active(energies.size());
    // The comparison is strict, so a silent frame stays inactive even at a threshold of 0.
    for (size_t i = 0; i < energies.size(); ++i) active[i] = energies[i] > energyThreshold;
    return active;
}

std::vector<SampleRange> AudioProcessor::calculateNonSilentChunks(const std::vector<float>& samples) {
    // A new detector with fixed settings is built for every call; other settings need a detector
    // of the caller's own.
    return EnergyVAD(16000, int64_t(1600), int64_t(0), 0.02f).calculateActiveChunks(samples);
}

std::vector<float> AudioProcessor::audioSamples() const {
    std::lock_guard lock(stateMutex_);
    return audioSamples_;
}

std::vector<AudioEnergy> AudioProcessor::audioEnergy() const {
    std::lock_guard lock(stateMutex_);
    return audioEnergy_;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
    std::lock_guard lock(stateMutex_);
    std::vector<float> values;
    values.reserve(audioEnergy_.size());
    for (const AudioEnergy& e : audioEnergy_) values.push_back(e.rel);
    return values;
}

int64_t AudioProcessor::relativeEnergyWindow() const {
    std::lock_guard lock(stateMutex_);
    return relativeEnergyWindow_;
}

void AudioProcessor::setRelativeEnergyWindow(int64_t window) {
    std::lock_guard lock(stateMutex_);
    relativeEnergyWindow_ = window;
}

AudioBufferCallback AudioProcessor::audioBufferCallback() const {
    std::lock_guard lock(stateMutex_);
    return audioBufferCallback_;
}

void AudioProcessor::setAudioBufferCallback(AudioBufferCallback callback) {
    std::lock_guard lock(stateMutex_);
    audioBufferCallback_ = std::move(callback);
}

int64_t AudioProcessor::minBufferLength() const {
    std::lock_guard lock(stateMutex_);
    return minBufferLength_;
}

void AudioProcessor::setMinBufferLength(int64_t frames) {
    std::lock_guard lock(stateMutex_);
    minBufferLength_ = frames;
}

bool AudioProcessor::isInputSuppressed() const {
    std::lock_guard lock(stateMutex_);
    return isInputSuppressed_;
}

void AudioProcessor::setInputSuppressed(bool suppressed) {
    std::lock_guard lock(stateMutex_);
    isInputSuppressed_ = suppressed;
}

void AudioProcessor::suppressInputIfNeeded(std::vector<float>& buffer) const {
    // Zeroes the samples in place and keeps the length, so suppressed input still takes up its
    // time in the recording.
    if (isInputSuppressed()) std::fill(buffer.begin(), buffer.end(), 0.0f);
}

void AudioProcessor::purgeAudioSamples(int64_t keepingLast) {
    std::lock_guard lock(stateMutex_);
    // A negative count is treated as 0 and drops everything. With 48000 samples and keepingLast
    // 16000, the oldest 32000 go; the energy history is left as it is.
    const int64_t keep = std::max<int64_t>(0, keepingLast);
    if (int64_t(audioSamples_.size()) > keep) {
        audioSamples_.erase(audioSamples_.begin(), audioSamples_.end() - std::ptrdiff_t(keep));
    }
}

void AudioProcessor::processBuffer(const std::vector<float>& buffer) {
    AudioBufferCallback callback;
    std::string sizeMessage;
    {
        std::lock_guard lock(stateMutex_);
        audioSamples_.insert(audioSamples_.end(), buffer.begin(), buffer.end());
        // The reference is the lowest average among up to 20 preceding records, taken before this
        // buffer's own record is added. For the first buffer it stays infinite, so its relative
        // energy is 0.
        float reference = std::numeric_limits<float>::infinity();
        const size_t recent = std::min<size_t>(20, audioEnergy_.size());
        for (size_t i = audioEnergy_.size() - recent; i < audioEnergy_.size(); ++i) {
            reference = std::min(reference, audioEnergy_[i].avg);
        }
        const AudioEnergyValues values = calculateEnergy(buffer);
        AudioEnergy record;
        record.rel = calculateRelativeEnergy(buffer, reference);
        record.avg = values.avg;
        record.max = values.max;
        record.min = values.min;
        audioEnergy_.push_back(record);
        // Copied under the lock so that another thread can replace the callback while this copy is
        // still being run.
        callback = audioBufferCallback_;
        int64_t period = 0;
        // Logs when the total is an exact multiple of the period, 1600 * 20 = 32000 samples by
        // default. An overflowing or non-positive product skips the message, which also keeps the
        // remainder from dividing by zero.
        if (!__builtin_mul_overflow(minBufferLength_, relativeEnergyWindow_, &period) && period > 0 &&
            int64_t(audioSamples_.size()) % period == 0) {
            sizeMessage = "Current audio size: " + std::to_string(audioSamples_.size()) +
                          " samples, most recent buffer: " + std::to_string(buffer.size()) +
                          " samples, most recent energy: (rel: " + tessar::LogItem::renderFloat(record.rel) +
                          ", avg: " + tessar::LogItem::renderFloat(record.avg) +
                          ", max: " + tessar::LogItem::renderFloat(record.max) +
                          ", min: " + tessar::LogItem::renderFloat(record.min) + ")";
        }
    }
    // Runs on the calling thread after stateMutex_ is released, so the callback may itself call
    // audioSamples() or purgeAudioSamples() without deadlocking.
    if (callback) callback(buffer);
    if (!sizeMessage.empty()) tessar::Logging::debug(sizeMessage);
}

}  // namespace narvox
