#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/AudioPCMBuffer.h"

namespace platform {

class AudioConverterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Converts float PCM between rates and channel counts. A converter is a stream: samples held back by the
// resampling filter come out with the next call, or with a call that marks the end of the input.
// Channels are mixed before resampling: to one channel by averaging the channels that have carried
// sound (see MonoMix), otherwise by repeating channels.
class AudioConverter {
public:
    // Nothing when either format is not 32-bit float.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~AudioConverter();

    const AudioFormat& inputFormat() const { return from_; }
    const AudioFormat& outputFormat() const { return to_; }

    // Feeds the input (may be null) and appends converted frames to the output after its current frame
    // length, up to its capacity. With endOfStream the filter's held-back tail is flushed and the
    // converter starts afresh afterwards. Returns the frames written. Frames that do not fit stay in the
    // converter for the next call.
    uint32_t convert(const AudioPCMBuffer* input, AudioPCMBuffer& output, bool endOfStream);

    // Upper bound of the frames the next call can produce for this many input frames.
    int64_t maxOutputFrames(uint32_t inputFrames) const;

    // Forgets everything held back.
    void reset();

    AudioConverter(const AudioFormat& from, const AudioFormat& to);

private:
    struct Impl;
    AudioFormat from_;
    AudioFormat to_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
