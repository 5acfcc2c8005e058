/*
 * Converts a stream of audio blocks to whisperFormat() with one converter kept between calls, so
 * blocks must come in stream order. A block in a new format first drains the old converter, and
 * that remainder goes in front of its own output.
 */
#include "Sonavel/Audio/Resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonavel/Audio/AudioLoading.h"

namespace sonavel {

std::uint32_t Resampler::outputCapacity(double inputRate, std::uint32_t frames) {
    // 4800 frames at 48000 Hz give 1600 + 64 = 1664.
    double capacity = (16000.0 / inputRate) * double(frames) + 64.0;
    // Written negated so that NaN, from a zero rate with zero frames, lands here too.
    if (!(capacity >= 0)) return 64;
    if (capacity > double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(capacity);
}

std::shared_ptr<platform::AudioPCMBuffer> Resampler::convert(const platform::AudioPCMBuffer& buffer) {
    // What the old filter still holds is the end of the audio before the change: it comes first.
    std::shared_ptr<platform::AudioPCMBuffer> tail;
    if (!source_ || !(*source_ == buffer.format())) {
        tail = flush();
        source_ = buffer.format();
        // source_ is already set, so a format that yields no converter is not tried again on the
        // next block.
        converter_ = platform::AudioConverter::make(buffer.format(), whisperFormat());
    }
    if (!converter_) return tail;
    const std::uint32_t held = tail ? tail->frameLength() : 0;
    const std::uint32_t capacity = outputCapacity(buffer.format().sampleRate(), buffer.frameLength());
    // The tail's room is added only where the sum cannot wrap around.
    auto out = platform::AudioPCMBuffer::make(
        whisperFormat(), capacity > std::numeric_limits<std::uint32_t>::max() - held ? capacity : capacity + held);
    if (!out) return tail;
    if (held > 0) {
        std::copy(tail->floatChannelData(0), tail->floatChannelData(0) + held, out->floatChannelData(0));
        out->setFrameLength(held);
    }
    try {
        converter_->convert(&buffer, *out, false);
    } catch (const std::exception&) {
        return tail;
    }
    return out;
}

std::shared_ptr<platform::AudioPCMBuffer> Resampler::flush() {
    if (!converter_) return nullptr;
    auto out = platform::AudioPCMBuffer::make(whisperFormat(), 4096);
    if (!out) return nullptr;
    try {
        converter_->convert(nullptr, *out, true);
    } catch (const std::exception&) {
        return nullptr;
    }
    // An empty drain becomes nullptr, so a tail in convert() holds at least one frame.
    return out->frameLength() > 0 ? out : nullptr;
}

}  // namespace sonavel
