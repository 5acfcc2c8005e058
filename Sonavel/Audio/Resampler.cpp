#include "Sonavel/Audio/Resampler.h"

#include <cmath>
#include <limits>

#include "Sonavel/Audio/AudioLoading.h"

namespace sonavel {

std::uint32_t Resampler::outputCapacity(double inputRate, std::uint32_t frames) {
    double capacity = (16000.0 / inputRate) * double(frames) + 64.0;
    if (!(capacity >= 0)) return 64;
    if (capacity > double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(capacity);
}

std::shared_ptr<platform::AudioPCMBuffer> Resampler::convert(const platform::AudioPCMBuffer& buffer) {
    if (!source_ || !(*source_ == buffer.format())) {
        source_ = buffer.format();
        converter_ = platform::AudioConverter::make(buffer.format(), whisperFormat());
    }
    if (!converter_) return nullptr;
    auto out = platform::AudioPCMBuffer::make(whisperFormat(),
                                              outputCapacity(buffer.format().sampleRate(), buffer.frameLength()));
    if (!out) return nullptr;
    try {
        converter_->convert(&buffer, *out, false);
    } catch (const std::exception&) {
        return nullptr;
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
    return out->frameLength() > 0 ? out : nullptr;
}

}  // namespace sonavel
