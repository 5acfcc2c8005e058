#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Audio/AudioFormat.h"

namespace platform {

// A block of PCM frames in one format, with a fixed capacity and a current length.
// Buffers are shared objects: operations that return "the same buffer" return the same pointer.
class AudioPCMBuffer {
public:
    // Nothing when the capacity would not fit in memory (more than 2^32 - 1 frames cannot be asked for).
    static std::shared_ptr<AudioPCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames);

    // Per-channel sample pointers for 32-bit float formats (one pointer for an interleaved one);
    // nullptr for other sample types.
    float* floatChannelData(uint32_t channel);
    const float* floatChannelData(uint32_t channel) const;
    bool hasFloatChannelData() const { return format_.commonFormat() == AudioCommonFormat::pcmFloat32; }
    // Raw storage of a channel (any sample type).
    void* rawChannelData(uint32_t channel);

    AudioPCMBuffer(const AudioFormat& format, uint32_t frameCapacity);

private:
    AudioFormat format_;
    uint32_t frameCapacity_;
    uint32_t frameLength_ = 0;
    size_t channelStride_;  // bytes between channel starts
    std::vector<unsigned char> storage_;
};

}  // namespace platform
