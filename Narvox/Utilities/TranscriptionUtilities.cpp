/*
 * Merges transcription results, shifts segments in time, formats them as lines and compares word
 * lists and texts. Both updateSegmentTimings forms end in shifted, which moves the seek position
 * in samples and the times in seconds. Both word list functions share commonPrefixLength, which
 * compares words through normalized. Arguments are left unchanged and results are returned as new
 * values.
 */
#include "Narvox/Utilities/TranscriptionUtilities.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Narvox/Core/Constants.h"

namespace narvox {

namespace {

// Samples per second, linking seek positions to times: 2.5 s is 40000 samples.
constexpr float kSampleRate = 16000.0f;

int64_t addSeek(int64_t seek, int64_t offset) {
    int64_t out = 0;
    // Signed overflow is undefined in C++, so the builtin tests the sum and the error is raised
    // before a wrapped position can be stored.
    if (__builtin_add_overflow(seek, offset, &out)) throw std::overflow_error("segment seek overflows");
    return out;
}

TranscriptionSegment shifted(const TranscriptionSegment& segment, int64_t seekOffset, float seconds) {
    TranscriptionSegment out = segment;
    out.seek = addSeek(segment.seek, seekOffset);
    out.start += seconds;
    out.end += seconds;
    if (out.words && !out.words->empty()) {
        for (auto& word : *out.words) {
            word.start += seconds;
            word.end += seconds;
        }
    }
    return out;
}

std::string twoDecimals(float value) {
    // The largest float prints as 39 digits, a point and two decimals, so 64 bytes hold any value
    // with its sign and terminator.
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.2f", static_cast<double>(value));
    return buffer;
}

// Case and punctuation do not break the match: "Hello," "big" against "hello" "small" gives 1.
size_t commonPrefixLength(const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
    const size_t n = std::min(first.size(), second.size());
    size_t k = 0;
    while (k < n && normalized(first[k].word) == normalized(second[k].word)) ++k;
    return k;
}

}  // namespace

std::shared_ptr<TranscriptionResult> TranscriptionUtilities::mergeTranscriptionResults(
    const std::vector<std::shared_ptr<TranscriptionResult>>& results,
    const std::optional<std::vector<WordTiming>>& confirmedWords) {
    std::string text;
    if (confirmedWords) {
        // Words are joined without a separator, so any spacing has to be part of the words. A
        // present but empty list gives an empty text and does not fall back to the results' texts.
        for (const auto& word : *confirmedWords) text += word.word;
    } else {
        // A null entry adds no text but still takes its separator.
        for (size_t i = 0; i < results.size(); ++i) {
            if (i > 0) text += " ";
            if (results[i]) text += results[i]->text();
        }
    }

    // Dropping null entries here spares the segment, language and timing steps below their own
    // null checks.
    std::vector<std::shared_ptr<TranscriptionResult>> valid;
    for (const auto& r : results) {
        if (r) valid.push_back(r);
    }

    std::vector<TranscriptionSegment> segments;
    for (size_t r = 0; r < valid.size(); ++r) {
        const auto resultSegments = valid[r]->segments();
        for (size_t s = 0; s < resultSegments.size(); ++s) {
            TranscriptionSegment copy = resultSegments[s];
            copy.id = static_cast<int64_t>(r + s);
            segments.push_back(std::move(copy));
        }
    }

    // The first non-null result decides the language; the others are not consulted.
    const std::string language =
        valid.empty() ? std::string(Constants::defaultLanguageCode) : valid.front()->language();

    TranscriptionTimings merged;
    // Zeroing the listed fields first makes a merge without valid results report zeros there,
    // whatever the struct's defaults are.
    for (const auto& field : TranscriptionTimings::fields()) merged.*field.member = 0;
    if (!valid.empty()) {
        std::vector<TranscriptionTimings> timings;
        for (const auto& r : valid) timings.push_back(r->timings());
        // Reading front() is allowed because this branch runs only with at least one valid result.
        // Taking a member pointer lets one loop serve several fields.
        auto smallest = [&](double TranscriptionTimings::*m) {
            double v = timings.front().*m;
            for (const auto& t : timings)
                if (t.*m < v) v = t.*m;
            return v;
        };
        auto largest = [&](double TranscriptionTimings::*m) {
            double v = timings.front().*m;
            for (const auto& t : timings)
                if (t.*m > v) v = t.*m;
            return v;
        };
        auto sum = [&](double TranscriptionTimings::*m) {
            double v = 0;
            for (const auto& t : timings) v += t.*m;
            return v;
        };
        using T = TranscriptionTimings;
        // Points in time take the minimum, so the merge starts where its earliest result started.
        merged.pipelineStart = smallest(&T::pipelineStart);
        merged.firstTokenTime = smallest(&T::firstTokenTime);
        // Load times take the largest value instead of the sum: loads of 2 and 3 merge to 3, not
        // 5.
        for (auto m : {&T::modelLoading, &T::prewarmLoadTime, &T::encoderLoadTime, &T::decoderLoadTime,
                       &T::tokenizerLoadTime}) {
            merged.*m = largest(m);
        }
        // Specialisation happens once per load, not per chunk: not carried into a merge.
        merged.encoderSpecializationTime = 0;
        merged.decoderSpecializationTime = 0;
        for (auto m : {&T::inputAudioSeconds,
                       &T::audioLoading,
                       &T::audioProcessing,
                       &T::logmels,
                       &T::encoding,
                       &T::decodingInit,
                       &T::decodingLoop,
                       &T::decodingPredictions,
                       &T::decodingFiltering,
                       &T::decodingSampling,
                       &T::decodingFallback,
                       &T::decodingWindowing,
                       &T::decodingKvCaching,
                       &T::decodingWordTimestamps,
                       &T::decodingNonPrediction,
                       &T::totalAudioProcessingRuns,
                       &T::totalLogmelRuns,
                       &T::totalEncodingRuns,
                       &T::totalDecodingLoops,
                       &T::totalKVUpdateRuns,
                       &T::totalTimestampAlignmentRuns,
                       &T::totalDecodingFallbacks,
                       &T::totalDecodingWindows}) {
            merged.*m = sum(m);
        }
        // Overlapping runs must not count twice. Runs starting at 10 and 12 and lasting 5 and 6
        // end at 15 and 18: the sum is 11, but the span from 10 to 18 is 8, so 8 is reported. With
        // idle gaps between runs the sum is the smaller value and wins.
        double latestEnd = timings.front().pipelineStart + timings.front().fullPipeline;
        for (const auto& t : timings) {
            if (t.pipelineStart + t.fullPipeline > latestEnd) latestEnd = t.pipelineStart + t.fullPipeline;
        }
        merged.fullPipeline = std::min(sum(&T::fullPipeline), latestEnd - merged.pipelineStart);
    }

    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), language, merged,
                                                 std::nullopt);
}

TranscriptionSegment TranscriptionUtilities::updateSegmentTimings(const TranscriptionSegment& segment,
                                                                  float seekTime) {
    const float samples = seekTime * kSampleRate;
    // The limits are plus and minus 2^63, because casting a float outside the int64_t range is
    // undefined. isfinite also catches NaN and a product that grew to infinity.
    if (!std::isfinite(samples) || samples >= 9.2233720368547758e18f || samples <= -9.2233720368547758e18f) {
        throw std::invalid_argument("seek time is not a finite sample offset");
    }
    // The cast drops any fraction of a sample from the seek, while the times still move by the
    // full seekTime.
    return shifted(segment, static_cast<int64_t>(samples), seekTime);
}

TranscriptionSegment TranscriptionUtilities::updateSegmentTimings(const TranscriptionSegment& segment,
                                                                  int64_t seekOffsetIndex) {
    // The offset counts samples: 24000 moves the seek by 24000 and the times by 1.5 s.
    return shifted(segment, seekOffsetIndex, static_cast<float>(seekOffsetIndex) / kSampleRate);
}

std::vector<std::string> TranscriptionUtilities::formatSegments(
    const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const auto& s : segments) {
        lines.push_back(withTimestamps
                            ? "[" + twoDecimals(s.start) + " --> " + twoDecimals(s.end) + "] " + s.text
                            : s.text);
    }
    return lines;
}

std::vector<WordTiming> TranscriptionUtilities::findLongestCommonPrefix(
    const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
    // Taking the elements from second keeps its spelling and timings; the normalised form serves
    // only the comparison.
    return std::vector<WordTiming>(
        second.begin(), second.begin() + static_cast<std::ptrdiff_t>(commonPrefixLength(first, second)));
}

std::vector<WordTiming> TranscriptionUtilities::findLongestDifferentSuffix(
    const std::vector<WordTiming>& first, const std::vector<WordTiming>& second) {
    // Starts exactly where the common prefix ends, so the two functions split second without loss
    // or overlap.
    return std::vector<WordTiming>(
        second.begin() + static_cast<std::ptrdiff_t>(commonPrefixLength(first, second)), second.end());
}

// Works by code point, so characters outside the basic plane stay whole. "Well-known,  FACT!"
// becomes "well known fact".
std::string normalized(const std::string& text) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    source.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    for (int32_t i = 0; i < source.length();) {
        UChar32 c = source.char32At(i);
        i += U16_LENGTH(c);
        // Has to come before the punctuation test, which would otherwise drop the hyphen and fuse
        // the two words.
        if (c == '-') c = ' ';
        if (u_ispunct(c)) continue;
        // Looks at the kept text, not the source, so spaces around a dropped mark collapse too: "a
        // , b" gives "a b".
        if (c == ' ' && kept.length() > 0 && kept.charAt(kept.length() - 1) == ' ') continue;
        kept.append(c);
    }
    // Trim white space and line breaks from both ends.
    int32_t begin = 0, end = kept.length();
    while (begin < end && u_isUWhiteSpace(kept.char32At(begin))) begin += U16_LENGTH(kept.char32At(begin));
    while (end > begin) {
        // char32At returns the whole code point even when end - 1 is its second half, so stepping
        // back by its length stays on a boundary.
        UChar32 c = kept.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    std::string out;
    kept.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

std::string trimmingSpecialTokenCharacters(const std::string& text) {
    const auto special = Constants::specialTokenCharacters;
    const size_t begin = text.find_first_not_of(special);
    // Covers an empty text and one made up only of special characters, and keeps npos out of the
    // arithmetic below.
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(special);
    return text.substr(begin, end - begin + 1);
}

bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
    for (const auto& s : segments) {
        // Exact float equality: start times that differ by a rounding step do not match.
        if (s.start == segment.start) return true;
    }
    return false;
}

std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>> toOptionalArrays(
    const std::vector<TranscriptionOutcome>& outcomes) {
    std::vector<std::optional<std::vector<std::shared_ptr<TranscriptionResult>>>> out;
    out.reserve(outcomes.size());
    // Entry i of the output belongs to outcome i. A failed outcome keeps its place as nullopt, but
    // its error is dropped.
    for (const auto& outcome : outcomes) {
        if (const auto* results = std::get_if<0>(&outcome)) {
            out.emplace_back(*results);
        } else {
            out.emplace_back(std::nullopt);
        }
    }
    return out;
}

}  // namespace narvox
