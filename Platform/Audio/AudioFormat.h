#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Sample representation of a PCM format.
enum class AudioCommonFormat { pcmFloat32, pcmInt16 };

// A linear PCM format: sample type, rate, channel count and layout.
class AudioFormat {
public:
    AudioFormat(AudioCommonFormat commonFormat, double sampleRate, uint32_t channelCount, bool interleaved);

    // The format every processing stage works in: 32-bit float, non-interleaved. Nothing for a rate that
    // is not a positive finite number or for zero channels.
    static std::optional<AudioFormat> standard(double sampleRate, uint32_t channelCount);
    // Same checks, any sample type and layout.
    static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                           uint32_t channelCount, bool interleaved);

    AudioCommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }
    uint32_t bytesPerSample() const;
    // Bytes of one frame in one buffer: all channels when interleaved, one channel otherwise.
    uint32_t bytesPerFrame() const;

    bool operator==(const AudioFormat& other) const = default;

private:
    AudioCommonFormat commonFormat_;
    double sampleRate_;
    uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace platform
