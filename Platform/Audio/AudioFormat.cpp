/*
 * Holds a PCM description and derives byte sizes from it; the factories check rate and channel
 * count, while the constructor stores its arguments as given.
 */
#include "Platform/Audio/AudioFormat.h"

#include <cmath>

namespace platform {

AudioFormat::AudioFormat(AudioCommonFormat commonFormat, double sampleRate, uint32_t channelCount,
                         bool interleaved)
    : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount), interleaved_(interleaved) {}

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             uint32_t channelCount, bool interleaved) {
    // The finiteness test also catches NaN, for which `sampleRate <= 0` is false.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount == 0) return std::nullopt;
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, uint32_t channelCount) {
    return make(AudioCommonFormat::pcmFloat32, sampleRate, channelCount, false);
}

uint32_t AudioFormat::bytesPerSample() const {
    return commonFormat_ == AudioCommonFormat::pcmFloat32 ? 4 : 2;
}

uint32_t AudioFormat::bytesPerFrame() const {
    // Stereo 16-bit samples give 2 * 2 = 4 bytes interleaved, but 2 when each channel has its own
    // run.
    return bytesPerSample() * (interleaved_ ? channelCount_ : 1);
}

}  // namespace platform
