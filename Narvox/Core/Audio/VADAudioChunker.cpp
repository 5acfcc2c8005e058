/*
 * Splits long audio into spans and later moves the chunks' transcripts back to their place in the
 * whole. For each clip, a cursor walks forward in windows; a window that ends before the clip does
 * is cut at a silence in its second half, or at its end when none is found, and the next window
 * starts at that cut. Copies of the spans go out as chunks, whose start offsets the timestamp
 * correction later adds. That step pairs outcomes and chunks by index.
 */
#include "Narvox/Core/Audio/VADAudioChunker.h"

#include <cstdio>
#include <string>

#include "Narvox/Utilities/WhisperError.h"
#include "TessarCore/Logging.h"

namespace narvox {

namespace {
std::string seconds(int64_t sampleIndex) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", double(float(sampleIndex) / 16000.0f));
    return text;
}

// An exception_ptr can be read only by rethrowing it; WhisperError is caught first so its own
// description wins over what().
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const WhisperError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}
}  // namespace

VADAudioChunker::VADAudioChunker(int64_t windowPadding, std::shared_ptr<VoiceActivityDetector> vad)
    : windowPadding_(windowPadding), vad_(vad ? std::move(vad) : std::make_shared<EnergyVAD>()) {}

std::vector<AudioSpan> VADAudioChunker::spanAll(const std::vector<float>& audioArray, int64_t maxChunkLength,
                                                const std::optional<DecodingOptions>& decodeOptions) {
    if (maxChunkLength <= 0) throw WhisperError::audioProcessingFailed("maxChunkLength must be greater than 0");
    const int64_t n = int64_t(audioArray.size());
    const int64_t M = maxChunkLength;
    const int64_t P = windowPadding_;
    // Audio that fits one chunk is returned whole, even when empty, and neither the decode options
    // nor the detector are consulted.
    if (M >= n) return {AudioSpan{0, n}};

    const DecodingOptions options = decodeOptions.value_or(DecodingOptions());
    std::vector<AudioSpan> chunks;
    for (const SeekClip& clip : options.prepareSeekClips(n)) {
        const int64_t start = clip.start;
        int64_t end = clip.end;
        // A clip no longer than the padding yields no chunk, and this is tested before the start
        // is checked against the audio.
        if (start >= end - P) continue;
        if (start < 0 || start >= n) throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
        // Clip timestamps past the end of the audio read no further than the samples there are.
        end = std::min(end, n);
        const int64_t limit = end - P;
        // Marks where this clip's chunks begin, so a tail is never joined to a chunk of the clip
        // before.
        const size_t firstOfClip = chunks.size();
        int64_t cursor = start;
        int64_t cut = start;
        do {
            const int64_t windowEnd = cursor + M;
            if (windowEnd >= end) {
                cut = end;
            } else {
                // For a clip ending at 1000000 with padding 16000, a cursor at 510000 and a window
                // of 480000, the stop drops from 990000 to 983999, leaving 16001 samples.
                int64_t stop = std::min(windowEnd, n);
                // A cut leaves more than the padding after it: a shorter tail is too short to be transcribed.
                if (end - P - 1 > cursor) stop = std::min(stop, end - P - 1);
                // Only the second half is searched, so a cut at a silence keeps the chunk at least
                // about half a window long.
                const int64_t mid = cursor + (stop - cursor) / 2;
                const std::vector<float> half(audioArray.begin() + mid, audioArray.begin() + stop);
                const std::vector<bool> activity = vad_->voiceActivity(half);
                const std::optional<SampleRange> silence =
                    activity.empty() ? std::nullopt : vad_->findLongestSilence(activity);
                if (silence) {
                    // The detector answers in frames. With mid 240000, 1600 samples per frame and
                    // silence from frame 50 to 70, k is 60 and the cut falls at 336000.
                    const int64_t k = silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
                    cut = mid + k * vad_->frameLengthSamples();
                } else {
                    cut = stop;
                }
            }
            // A tiny window can put the cut on the cursor itself, and the loop would then never
            // end.
            if (cut <= cursor) break;
            tessar::Logging::debug(std::string("Found chunk from ") + seconds(cursor) + " to " + seconds(cut));
            chunks.push_back({cursor, cut - cursor});
            cursor = cut;
        } while (cut < limit);

        // What follows the last cut is speech too: it joins the last chunk while that stays within the
        // window, else it becomes a chunk of its own.
        if (chunks.size() > firstOfClip && cursor < end) {
            // The last chunk ends where the tail begins, so joining it only lengthens the chunk.
            AudioSpan& last = chunks.back();
            if (last.length + (end - cursor) <= M) {
                last.length += end - cursor;
            } else {
                tessar::Logging::debug(std::string("Found chunk from ") + seconds(cursor) + " to " + seconds(end));
                chunks.push_back({cursor, end - cursor});
            }
        }
    }
    return chunks;
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(const std::vector<float>& audioArray, int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) {
    std::vector<AudioChunk> chunks;
    for (const AudioSpan& span : spanAll(audioArray, maxChunkLength, decodeOptions)) {
        chunks.emplace_back(span.start, std::vector<float>(audioArray.begin() + span.start,
                                                           audioArray.begin() + span.start + span.length));
    }
    return chunks;
}

// Edits the shared result objects themselves, so a second call on the same outcomes would shift
// their times twice.
std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(
    const std::vector<ChunkTranscriptionOutcome>& chunkedResults, const std::vector<AudioChunk>& audioChunks) {
    std::vector<std::shared_ptr<TranscriptionResult>> output;
    for (size_t i = 0; i < chunkedResults.size(); ++i) {
        if (const auto* error = std::get_if<std::exception_ptr>(&chunkedResults[i])) {
            tessar::Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " + describe(*error));
            continue;
        }
        const auto& results = std::get<0>(chunkedResults[i]);
        if (results.empty()) continue;
        if (i >= audioChunks.size()) {
            tessar::Logging::error("Transcription results for chunk " + std::to_string(i) + " have no chunk");
            continue;
        }
        // A chunk starting at sample 336000 gives 21 s, so a segment at 1.5 s moves to 22.5 s and
        // its seek grows by 336000.
        const float seekTime = float(audioChunks[i].seekOffsetIndex) / 16000.0f;
        const auto seekSamples = int64_t(seekTime * 16000.0f);
        for (const auto& result : results) {
            if (!result) continue;
            std::vector<TranscriptionSegment> segments = result->segments();
            for (TranscriptionSegment& segment : segments) {
                segment.seek += seekSamples;
                segment.start += seekTime;
                segment.end += seekTime;
                if (segment.words && !segment.words->empty()) {
                    for (WordTiming& word : *segment.words) {
                        word.start += seekTime;
                        word.end += seekTime;
                    }
                }
            }
            result->setSeekTime(seekTime);
            result->setSegments(std::move(segments));
            output.push_back(result);
        }
    }
    return output;
}

}  // namespace narvox
