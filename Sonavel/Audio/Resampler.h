#pragma once

#include <memory>
#include <optional>

#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/AudioPCMBuffer.h"

namespace sonavel {

// Turns buffers of any float format into the application's format (16 kHz mono), keeping the
// filter's state from one buffer to the next. A change of input format starts a new converter.
class Resampler {
public:
    // The converted block (possibly of 0 frames), or nullptr when the format cannot be converted
    // or no output buffer can be made. After a change of format the block begins with what the
    // filter of the old format still held.
    std::shared_ptr<platform::AudioPCMBuffer> convert(const platform::AudioPCMBuffer& buffer);
    // Whatever the filter still holds back, at the end of a stream; nullptr when nothing. The next
    // block starts a fresh stream.
    std::shared_ptr<platform::AudioPCMBuffer> flush();

    // The output capacity for a block of this many frames at this rate: 16000/rate x frames + 64.
    static std::uint32_t outputCapacity(double inputRate, std::uint32_t frames);

private:
    std::unique_ptr<platform::AudioConverter> converter_;
    std::optional<platform::AudioFormat> source_;
};

}  // namespace sonavel
