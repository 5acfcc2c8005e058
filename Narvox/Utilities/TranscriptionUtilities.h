#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Narvox/Core/TranscriptionResult.h"
#include "Narvox/Core/TranscriptionSegment.h"

namespace narvox {

// Helpers over transcription results for the package's callers; no state.
struct TranscriptionUtilities {
    TranscriptionUtilities() = delete;

    // Joins several results (absent entries allowed, as null pointers) into a new one. With confirmed words
    // the text is their words concatenated; otherwise the results' texts joined by one space.
    static std::shared_ptr<TranscriptionResult> mergeTranscriptionResults(
        const std::vector<std::shared_ptr<TranscriptionResult>>& results,
        const std::optional<std::vector<WordTiming>>& confirmedWords = std::nullopt);

    // Moves a segment and its words along the time line. The time form throws std::invalid_argument for a
    // time that is not finite or whose sample offset does not fit; both forms throw std::overflow_error
    // when the new seek would overflow.
    static TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment, float seekTime);
    static TranscriptionSegment updateSegmentTimings(const TranscriptionSegment& segment,
                                                     int64_t seekOffsetIndex);

    // One line per segment, "[0.00 --> 2.50] text" with timestamps, else the text alone.
    static std::vector<std::string> formatSegments(const std::vector<TranscriptionSegment>& segments,
                                                   bool withTimestamps = true);

    // Elements of the second list while its normalised words equal the first list's, position by position.
    static std::vector<WordTiming> findLongestCommonPrefix(const std::vector<WordTiming>& first,
                                                           const std::vector<WordTiming>& second);
    // The second list without that common prefix.
    static std::vector<WordTiming> findLongestDifferentSuffix(const std::vector<WordTiming>& first,
                                                              const std::vector<WordTiming>& second);
};

// Lower-cased, hyphens to spaces, punctuation removed, runs of spaces collapsed, trimmed.
std::string normalized(const std::string& text);
// Removes "<", "|" and ">" from both ends.
std::string trimmingSpecialTokenCharacters(const std::string& text);
// True when some segment starts at the same time as the given one.
bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment);

// One transcription input's outcome: its results, or the error it failed with.
using TranscriptionOutcome =
    std::variant<std::vector<std::shared_ptr<TranscriptionResult>>, std::exception_ptr>;
std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>> toOptionalArrays(
    const std::vector<TranscriptionOutcome>& outcomes);

}  // namespace narvox
