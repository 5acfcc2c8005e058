/*
 * Declares the step between a decoded window and its finished segments: finding where the next
 * window starts, cutting the window into segments, and timing words by aligning tokens with audio
 * frames. SegmentSeeking is the interface with those two operations, and SegmentSeeker implements
 * it while exposing the smaller alignment stages as methods of their own. SegmentSeeker declares
 * no data members and its operations are const or static, so data moves between stages through
 * arguments and return values: an alignment matrix, a warping path, a list of word timings, then
 * segments. Most stages are virtual, so a subclass can replace one and keep the rest.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Core/DecodingResult.h"
#include "Narvox/Core/TranscriptionSegment.h"
#include "Narvox/Core/TranscriptionTimings.h"

namespace platform {
// A forward declaration is enough, because the header uses the array only by reference; code that
// touches its members needs the full header.
class MLMultiArray;
}

namespace narvox {

class WhisperTokenizer;

// Row-major copy of an alignment matrix (tokens x frames).
struct AlignmentMatrix {
    // The two sizes must agree with the vector: values has to hold rows times columns floats, one
    // whole row after another.
    int64_t rows = 0;
    int64_t columns = 0;
    std::vector<float> values;

    // There is no bounds check, so callers keep row below rows and column below columns. With 1500
    // columns, row 2 and column 3 read element 2 * 1500 + 3 = 3003.
    float at(int64_t row, int64_t column) const { return values[static_cast<size_t>(row * columns + column)]; }
};

struct AlignmentPath {
    std::vector<int64_t> textIndices;
    std::vector<int64_t> timeIndices;
};

struct SeekResult {
    int64_t seek = 0;
    // The optional keeps a missing list apart from a list that is present but empty, so callers
    // test it before reading.
    std::optional<std::vector<TranscriptionSegment>> segments;
};

// Turns one decoded window into segments and the next seek point, and adds word timings.
class SegmentSeeking {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~SegmentSeeking() = default;

    virtual SeekResult findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                                                int64_t allSegmentsCount, int64_t currentSeek, int64_t segmentSize,
                                                int64_t sampleRate, int64_t timeToken, int64_t specialToken,
                                                const WhisperTokenizer& tokenizer) const = 0;

    // The input segments are const and the result is a new list, so a caller must take the
    // returned value to see any word timings.
    virtual std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const platform::MLMultiArray& alignmentWeights,
        const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize, const std::string& prependPunctuations,
        const std::string& appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& options,
        const TranscriptionTimings& timings) const = 0;
};

class SegmentSeeker : public SegmentSeeking {
public:
    SegmentSeeker() = default;

    SeekResult findSeekPointAndSegments(const DecodingResult& decodingResult, const DecodingOptions& options,
                                        int64_t allSegmentsCount, int64_t currentSeek, int64_t segmentSize,
                                        int64_t sampleRate, int64_t timeToken, int64_t specialToken,
                                        const WhisperTokenizer& tokenizer) const override;

    // Throws WhisperError (segmentingFailed) for a matrix that is not two-dimensional.
    virtual AlignmentPath dynamicTimeWarping(const platform::MLMultiArray& matrix) const;
    // Overriding only one of these two overloads in a subclass hides the other for calls through
    // that subclass's type, unless a using-declaration brings it back.
    virtual AlignmentPath dynamicTimeWarping(const AlignmentMatrix& matrix) const;
    // One step of the warping: 0 diagonal, 1 up, 2 left; ties go left.
    virtual std::pair<double, int> minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                   double matrixValue) const;
    // The trace cells are integers, like the direction code in the second half of the
    // minCostAndTrace result, so the two must keep the same coding.
    virtual AlignmentPath backtrace(const std::vector<std::vector<int>>& trace) const;
    virtual std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming>& alignment,
                                                      const std::string& prepended,
                                                      const std::string& appended) const;
    virtual std::vector<WordTiming> findAlignment(const std::vector<int64_t>& wordTokenIds,
                                                  const AlignmentMatrix& alignmentWeights,
                                                  const std::vector<float>& tokenLogProbs,
                                                  const WhisperTokenizer& tokenizer,
                                                  const TranscriptionTimings* timings) const;

    // This overload comes from the interface; the one below it is not virtual and takes timings as
    // a pointer, which may therefore be null by type.
    std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
        const std::vector<TranscriptionSegment>& segments, const platform::MLMultiArray& alignmentWeights,
        const WhisperTokenizer& tokenizer, int64_t seek, int64_t segmentSize, const std::string& prependPunctuations,
        const std::string& appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& options,
        const TranscriptionTimings& timings) const override;
    // The same over a matrix already read out (rows = token positions).
    std::vector<TranscriptionSegment> addWordTimestamps(const std::vector<TranscriptionSegment>& segments,
                                                        const AlignmentMatrix& alignmentWeights,
                                                        const WhisperTokenizer& tokenizer, int64_t seek,
                                                        const std::string& prependPunctuations,
                                                        const std::string& appendPunctuations,
                                                        float lastSpeechTimestamp,
                                                        const TranscriptionTimings* timings) const;

    // (median, max) of the positive word durations; median capped at 0.7 s, max twice it.
    virtual std::pair<float, float> calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) const;
    // The limit has the unit of the second value returned by calculateWordDurationConstraints;
    // swapping that pair would pass the median instead.
    virtual std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(const std::vector<WordTiming>& words,
                                                                          float maxDuration) const;
    virtual std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
        const std::vector<TranscriptionSegment>& segments, const std::vector<WordTiming>& mergedAlignment,
        int64_t seek, float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
        const WhisperTokenizer& tokenizer) const;

    // Reads a two-dimensional array (any element type) into a row-major float matrix.
    static AlignmentMatrix readMatrix(const platform::MLMultiArray& matrix);
};

}  // namespace narvox
