/*
 * Keeps the samples of all channels in one zero-filled byte block, cut into equal runs of
 * channelStride_ bytes, so that a channel's pointer is the block's start plus a multiple of the
 * stride.
 */
#include "Platform/Audio/AudioPCMBuffer.h"

#include <algorithm>
#include <new>

namespace platform {

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // 480 frames of non-interleaved stereo float give a stride of 480 * 4 = 1920 bytes and 3840
    // bytes of storage.
    channelStride_ = size_t(frameCapacity) * format.bytesPerFrame();
    const size_t buffers = format.isInterleaved() ? 1 : format.channelCount();
    storage_.assign(channelStride_ * buffers, 0);
}

std::shared_ptr<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    try {
        return std::make_shared<AudioPCMBuffer>(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

void AudioPCMBuffer::setFrameLength(uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

void* AudioPCMBuffer::rawChannelData(uint32_t channel) {
    const uint32_t buffers = format_.isInterleaved() ? 1 : format_.channelCount();
    // An interleaved buffer answers for channel 0 only.
    if (channel >= buffers) return nullptr;
    return storage_.data() + channelStride_ * channel;
}

float* AudioPCMBuffer::floatChannelData(uint32_t channel) {
    if (!hasFloatChannelData()) return nullptr;
    return static_cast<float*>(rawChannelData(channel));
}

const float* AudioPCMBuffer::floatChannelData(uint32_t channel) const {
    return const_cast<AudioPCMBuffer*>(this)->floatChannelData(channel);
}

}  // namespace platform
