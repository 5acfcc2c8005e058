#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/AudioPCMBuffer.h"

namespace platform {

// An audio file of any format the decoder library knows (WAV, FLAC, MP3, Ogg, M4A/AAC, CAF, ...), read
// as 32-bit float, non-interleaved frames at the file's own rate and channel count.
//
// Reads are sequential from a frame position that can be moved; moving it forward or backward decodes
// from the nearest point the container can seek to, so positions are exact to the frame.
// Every failure (missing, empty, non-audio, undecodable or truncated file) is an AudioFileError that names
// the file.
class AudioFile {
public:
    enum class Channels {
        asStored,
        // Channels averaged into one as frames are decoded: memory then follows the output,
        // whatever channel count the file declares.
        mixedToMono,
    };

    explicit AudioFile(const std::filesystem::path& path, Channels channels = Channels::asStored);
    ~AudioFile();
    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;

    const std::filesystem::path& path() const;
    // The rate and channel count stored in the file (as a float format).
    const AudioFormat& fileFormat() const;
    // The format reads deliver: 32-bit float, non-interleaved, file rate, and the file's channels or one.
    const AudioFormat& processingFormat() const;
    // Length in frames at the file's rate.
    int64_t length() const;
    // The length, but no more than the file's bytes hold where its coding spends a fixed size on each
    // sample: what a loader may set room aside for before reading. A header claiming gigabytes of
    // samples in a short file is not trusted past the file's end; it fails as cut short when read.
    int64_t lengthTheBytesHold() const;
    // The room a loader sets aside before reading: lengthTheBytesHold() where the coding spends a
    // fixed size on each sample. A compressed coding's header (FLAC's sample total, a last page's
    // position) can claim days in a few bytes, and its bytes bound nothing: it is trusted up to
    // kFramesTrustedAByte frames for each byte of the file. A loader whose room fills grows it as
    // the audio really comes, up to length().
    int64_t lengthToSetAsideFor() const;

    int64_t framePosition() const;
    void setFramePosition(int64_t frame);

    // Reads up to frameCount frames (no more than the buffer holds) from the read position into the
    // buffer, from its first frame, and sets its frame length; fewer at the end of the file, none past
    // it. The buffer must be in the processing format.
    void read(AudioPCMBuffer& buffer, uint32_t frameCount);
    void read(AudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sound and speech compressed at 6 kbit/s or more stay under this many frames a byte; silence,
// compressed further, is read whole all the same, by growing the room.
inline constexpr int64_t kFramesTrustedAByte = 64;

// The rates files are loaded at. Sound hardware records none outside them, and resampling to
// speech's rate costs in proportion to their ratio: a header claiming 1 Hz turned each frame
// into 16000, one claiming 200 MHz built a filter of gigabytes.
inline constexpr double kLowestLoadableSampleRate = 1000;
inline constexpr double kHighestLoadableSampleRate = 768000;

// Throws AudioFileError (damaged), naming the rate, the bound and the file, for a file whose rate
// is outside them.
void requireLoadableSampleRate(const AudioFile& file);

}  // namespace platform
