#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "Narvox/Core/Audio/AudioChunk.h"
#include "Narvox/Core/Audio/VoiceActivityDetector.h"
#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Core/TranscriptionResult.h"

namespace narvox {

// The transcription outcome of one chunk: its results, or the error it failed with.
using ChunkTranscriptionOutcome = std::variant<std::vector<std::shared_ptr<TranscriptionResult>>, std::exception_ptr>;

class AudioChunking {
public:
    virtual ~AudioChunking() = default;

    // Chunks of at most maxChunkLength samples, ascending, not overlapping.
    virtual std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray, int64_t maxChunkLength,
                                             const std::optional<DecodingOptions>& decodeOptions) = 0;

    // Moves every result's times from chunk time to whole-audio time, in place, and returns the results of
    // the chunks that succeeded, in chunk order. Failed chunks are logged and left out.
    std::vector<std::shared_ptr<TranscriptionResult>> updateSeekOffsetsForResults(
        const std::vector<ChunkTranscriptionOutcome>& chunkedResults, const std::vector<AudioChunk>& audioChunks);
};

// Where one chunk lies in the whole audio: its first sample and its sample count.
struct AudioSpan {
    int64_t start = 0;
    int64_t length = 0;
    bool operator==(const AudioSpan&) const = default;
};

// Cuts long audio in the middle of the longest silence of the second half of each window.
class VADAudioChunker : public AudioChunking {
public:
    // Without a detector, the default EnergyVAD.
    explicit VADAudioChunker(int64_t windowPadding = 16000, std::shared_ptr<VoiceActivityDetector> vad = nullptr);

    // The chunks chunkAll cuts, as places in the audio instead of copies of it: a long track's
    // chunks would otherwise hold all of it a second time. Throws as chunkAll.
    std::vector<AudioSpan> spanAll(const std::vector<float>& audioArray, int64_t maxChunkLength,
                                   const std::optional<DecodingOptions>& decodeOptions);

    // Throws WhisperError (audioProcessingFailed) when a clip starts outside the audio, or when
    // maxChunkLength is not positive.
    std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray, int64_t maxChunkLength,
                                     const std::optional<DecodingOptions>& decodeOptions) override;

private:
    int64_t windowPadding_;
    std::shared_ptr<VoiceActivityDetector> vad_;
};

}  // namespace narvox
