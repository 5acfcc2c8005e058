/*
 * Turns the tokens decoded for one audio window into timed segments, picks the sample position
 * where the next window starts, and gives segments word timings. findSeekPointAndSegments cuts the
 * token list at its timestamps. addWordTimestamps then flattens the segments' tokens, warps the
 * alignment matrix (tokens by time steps) into a monotonic path, reads word times off that path,
 * tidies durations and punctuation, and hands the words back to their segments. Results pass by
 * value from step to step. Times inside a window are relative to it until the seek offset is
 * added.
 */
#include "Narvox/Core/Text/SegmentSeeker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "Narvox/Core/Text/TextSupport.h"
#include "Narvox/Core/WhisperTokenizer.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Foundation/UTF8.h"
#include "Platform/ML/MLMultiArray.h"
#include "TessarCore/Logging.h"

namespace narvox {

namespace {

// One timestamp step, and also one column of the alignment matrix, lasts 20 ms: timeToken + 150
// means 3.00 s into the window.
constexpr float kSecondsPerTimeToken = 0.02f;

// x rounded to two decimals, half away from zero, in single precision.
float round2(float x) { return std::round(x * 100.0f) / 100.0f; }

// With skipSpecialTokens set, ids from specialTokenBegin upwards are dropped before decoding, so
// markers never reach the text; the remaining ids keep their order.
std::string segmentText(const std::vector<int64_t>& tokens, const DecodingOptions& options,
                        const WhisperTokenizer& tokenizer) {
    if (!options.skipSpecialTokens) return tokenizer.decode(tokens);
    const int64_t specialBegin = tokenizer.specialTokens().specialTokenBegin;
    std::vector<int64_t> textTokens;
    for (int64_t t : tokens)
        if (t < specialBegin) textTokens.push_back(t);
    return tokenizer.decode(textTokens);
}

// The texts of a window's pieces. Whisper's tokens are bytes, and a timestamp pair may fall inside
// one character: decoded apart, each piece would show U+FFFD for its share of it. Each character
// goes whole to the piece it starts in. `rest` holds the tokens after the last piece (an unfinished
// segment, or nothing), which may hold the end of the last piece's character.
std::vector<std::string> pieceTexts(const std::vector<std::vector<int64_t>>& pieces, const std::vector<int64_t>& rest,
                                    const DecodingOptions& options, const WhisperTokenizer& tokenizer) {
    // U+FFFD in UTF-8, the sign that a piece was decoded with only part of a character's bytes.
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::vector<std::string> texts;
    texts.reserve(pieces.size());
    // The costly path below runs only if some piece shows U+FFFD; otherwise the separately decoded
    // texts are already right.
    bool broken = false;
    for (const auto& piece : pieces) {
        texts.push_back(segmentText(piece, options, tokenizer));
        broken = broken || texts.back().find(replacement) != std::string::npos;
    }
    if (!broken) return texts;
    // Decoding everything in one go gives a split character all its bytes. The piece texts are
    // then cut out of this string by byte offset.
    std::vector<int64_t> all;
    for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    all.insert(all.end(), rest.begin(), rest.end());
    const std::string whole = segmentText(all, options, tokenizer);
    // `head` grows by one piece per round, and `from` is the byte in `whole` where the next
    // piece's text begins. Example: "ab" plus a 3-byte character whose first byte is in piece 0
    // and the rest in piece 1. `whole` has 5 bytes, the cut moves from 2 to 5, so piece 0 gets all
    // of it and piece 1 an empty text.
    std::vector<int64_t> head;
    std::size_t from = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        head.insert(head.end(), pieces[k].begin(), pieces[k].end());
        // With no tokens left over, the last piece takes the remainder, so the texts join up to
        // exactly `whole`.
        if (k + 1 == pieces.size() && rest.empty()) {
            texts[k] = whole.substr(std::min(from, whole.size()));
            break;
        }
        const std::string upTo = segmentText(head, options, tokenizer);
        std::size_t cut = 0;
        // When the text so far is a prefix of `whole`, the piece ends on a character boundary and
        // its length is the cut.
        if (upTo.size() <= whole.size() && whole.compare(0, upTo.size(), upTo) == 0) {
            cut = upTo.size();
        } else {
            // The pieces so far end inside a character: it is theirs, whole.
            cut = static_cast<std::size_t>(
                std::mismatch(upTo.begin(), upTo.begin() + static_cast<std::ptrdiff_t>(std::min(upTo.size(), whole.size())),
                              whole.begin())
                    .first -
                upTo.begin());
            while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0) == 0x80) --cut;
            // Step over the whole character at the cut, by at least one byte and never past the
            // end of the string.
            char32_t scalar = 0;
            const std::size_t length = platform::utf8::decode(whole, cut, scalar);
            cut = std::min(whole.size(), cut + std::max<std::size_t>(length, 1));
        }
        // Keeps `cut - from` from wrapping below zero. A piece lying wholly inside a character
        // already given away gets an empty text.
        cut = std::max(cut, from);
        texts[k] = whole.substr(from, cut - from);
        from = cut;
    }
    return texts;
}

// Compares the entire word, so "." matches but "end." does not. It therefore works only while
// marks are still separate words, before mergePunctuations. The list pairs the ASCII marks with
// their CJK forms.
bool isSentenceEnd(const std::string& word) {
    static const char* marks[] = {".", "\u3002", "!", "\uFF01", "?", "\uFF1F"};
    for (const char* m : marks)
        if (word == m) return true;
    return false;
}

}  // namespace

// Returns the next seek position, in samples, and the window's segments; nullopt in place of the
// segments marks a window skipped as silent. `currentSeek` and `segmentSize` are in samples too,
// while segment times are in seconds from the start of the audio.
SeekResult SegmentSeeker::findSeekPointAndSegments(const DecodingResult& decodingResult,
                                                   const DecodingOptions& options, int64_t allSegmentsCount,
                                                   int64_t currentSeek, int64_t segmentSize, int64_t sampleRate,
                                                   int64_t timeToken, int64_t /*specialToken*/,
                                                   const WhisperTokenizer& tokenizer) const {
    // A high no-speech probability alone skips the window, unless the text was decoded with enough
    // confidence. With thresholds 0.6 and -1.0, a window at 0.8 and -0.4 is kept, while one at 0.8
    // and -1.5 is skipped.
    if (options.noSpeechThreshold) {
        bool silent = decodingResult.noSpeechProb > *options.noSpeechThreshold;
        if (options.logProbThreshold && decodingResult.avgLogProb > *options.logProbThreshold) silent = false;
        if (silent) return {currentSeek + segmentSize, std::nullopt};
    }

    const auto& tokens = decodingResult.tokens;
    const size_t n = tokens.size();
    std::vector<bool> isTimestamp(n);
    for (size_t i = 0; i < n; ++i) isTimestamp[i] = tokens[i] >= timeToken;

    // Both flags expect the final token to be something other than a timestamp and look at the two
    // before it. The n >= 3 test must come first, since n - 3 would wrap on an unsigned size.
    const bool singleTimestampEnding = n >= 3 && !isTimestamp[n - 3] && isTimestamp[n - 2] && !isTimestamp[n - 1];
    const bool noTimestampEnding = n >= 3 && !isTimestamp[n - 3] && !isTimestamp[n - 2] && !isTimestamp[n - 1];

    // Each slice is the index of the second timestamp of an adjacent pair, so the first one closes
    // a piece and the second opens the next. Example: [T0, a, T5, T5, b, T9, E] gives slice 3; the
    // single timestamp at the end adds 6, so the pieces are [0, 3) and [3, 6), and E is left over.
    std::vector<size_t> slices;
    for (size_t i = 1; i < n; ++i)
        if (isTimestamp[i] && isTimestamp[i - 1]) slices.push_back(i);

    const float windowOffset = static_cast<float>(currentSeek) / static_cast<float>(sampleRate);

    // The temperature, average log-probability, compression ratio and no-speech probability belong
    // to the window, so all segments cut from it carry the same values.
    auto makeSegment = [&](int64_t id, float start, float end, std::string text, std::vector<int64_t> pieceTokens,
                           std::vector<std::map<int64_t, float>> pieceLogProbs) {
        TranscriptionSegment segment;
        segment.id = id;
        segment.seek = currentSeek;
        segment.start = start;
        segment.end = end;
        segment.text = std::move(text);
        segment.tokens = std::move(pieceTokens);
        segment.tokenLogProbs = std::move(pieceLogProbs);
        segment.temperature = decodingResult.temperature;
        segment.avgLogprob = decodingResult.avgLogProb;
        segment.compressionRatio = decodingResult.compressionRatio;
        segment.noSpeechProb = decodingResult.noSpeechProb;
        return segment;
    };

    // Without an adjacent pair there is nowhere to cut: the window becomes one segment starting at
    // the window's own start, and the seek moves on by the full window.
    if (slices.empty()) {
        // The strict comparison passes over timeToken itself, which would give a zero length. A
        // last timestamp of timeToken + 250 gives 5.00 s; with none, the segment lasts as long as
        // the window, 30 s for 480000 samples at 16000 Hz.
        std::optional<int64_t> lastTimestamp;
        for (int64_t t : tokens)
            if (t > timeToken) lastTimestamp = t;
        const float duration = lastTimestamp
                                   ? static_cast<float>(*lastTimestamp - timeToken) * kSecondsPerTimeToken
                                   : static_cast<float>(segmentSize) / static_cast<float>(sampleRate);
        std::vector<TranscriptionSegment> segments;
        segments.push_back(makeSegment(allSegmentsCount, windowOffset, windowOffset + duration,
                                       segmentText(tokens, options, tokenizer), tokens,
                                       decodingResult.tokenLogProbs));
        return {currentSeek + segmentSize, std::move(segments)};
    }

    // Closes the last piece. If neither flag is set, the tokens after the last pair form an
    // unfinished segment: they are left out here, and the seek goes back to where they start so
    // that the next window covers them.
    if (singleTimestampEnding) {
        slices.push_back(n - 1);  // one past the last timestamp
    } else if (noTimestampEnding) {
        slices.push_back(n);
    }

    // All pieces are built before any text, because pieceTexts needs its neighbours to repair
    // split characters. The slices strictly increase from at least 1, so no piece is empty.
    std::vector<std::vector<int64_t>> pieces;
    {
        size_t from = 0;
        for (size_t pieceEnd : slices) {
            pieces.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                tokens.begin() + static_cast<std::ptrdiff_t>(pieceEnd));
            from = pieceEnd;
        }
    }
    const std::vector<std::string> texts =
        pieceTexts(pieces, std::vector<int64_t>(tokens.begin() + static_cast<std::ptrdiff_t>(slices.back()), tokens.end()),
                   options, tokenizer);

    std::vector<TranscriptionSegment> segments;
    size_t pieceStart = 0;
    for (size_t pieceEnd : slices) {
        std::vector<int64_t> pieceTokens(tokens.begin() + static_cast<std::ptrdiff_t>(pieceStart),
                                         tokens.begin() + static_cast<std::ptrdiff_t>(pieceEnd));
        std::vector<std::map<int64_t, float>> pieceLogProbs;
        // The log-probability list may be shorter than the token list, hence the second bound.
        for (size_t i = pieceStart; i < pieceEnd && i < decodingResult.tokenLogProbs.size(); ++i)
            pieceLogProbs.push_back(decodingResult.tokenLogProbs[i]);
        // The first and last timestamps of the piece give its start and end. [T0, a, T5] spans
        // 0.00 to 0.10 s; with only one timestamp, both are the same.
        std::optional<int64_t> firstTs, lastTs;
        for (int64_t t : pieceTokens) {
            if (t < timeToken) continue;
            if (!firstTs) firstTs = t;
            lastTs = t;
        }
        // Every piece holds a timestamp by construction; a piece without one starts at the window.
        const float start = windowOffset + static_cast<float>(firstTs.value_or(timeToken) - timeToken) * kSecondsPerTimeToken;
        float end = windowOffset + static_cast<float>(lastTs.value_or(timeToken) - timeToken) * kSecondsPerTimeToken;
        // Words after the last timestamp, with no timestamp to close them, run on to where the seek goes:
        // the end of the window's audio. Ending them at their own start would give them no time at all.
        if (noTimestampEnding && pieceEnd == n) {
            end = std::max(end, windowOffset + static_cast<float>(segmentSize) / static_cast<float>(sampleRate));
        }
        // segments.size() is read before the push, so it is the index of this piece: it selects
        // the matching text and continues the ids from allSegmentsCount.
        segments.push_back(makeSegment(allSegmentsCount + static_cast<int64_t>(segments.size()), start, end,
                                       texts[segments.size()], std::move(pieceTokens), std::move(pieceLogProbs)));
        pieceStart = pieceEnd;
    }

    // The next window starts at the end of the last finished segment. With a single closing
    // timestamp that is the token just before the slice; otherwise it is the second timestamp of
    // the last pair, at the slice itself. timeToken + 250 at 16000 Hz moves the seek by 80000
    // samples.
    int64_t seek;
    if (noTimestampEnding) {
        seek = currentSeek + segmentSize;
    } else {
        const size_t lastEnd = slices.back();
        const int64_t token = tokens[singleTimestampEnding ? lastEnd - 1 : lastEnd];
        const float offsetSamples =
            static_cast<float>(token - timeToken) * kSecondsPerTimeToken * static_cast<float>(sampleRate);
        seek = currentSeek + static_cast<int64_t>(offsetSamples);
    }
    return {seek, std::move(segments)};
}

// MARK: - Time warping

std::pair<double, int> SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                      double matrixValue) const {
    // Subtracting the weight makes the cheapest path the one that gathers the most alignment
    // weight. The second value names the step taken: 0 diagonal, 1 up, 2 left, and must agree with
    // the switch in backtrace. Steps 0 and 1 are chosen only when strictly cheaper than both
    // others.
    const double c0 = costDiagonal - matrixValue;
    const double c1 = costUp - matrixValue;
    const double c2 = costLeft - matrixValue;
    if (c0 < c1 && c0 < c2) return {c0, 0};
    if (c1 < c0 && c1 < c2) return {c1, 1};
    return {c2, 2};
}

// Walks from the bottom right cell back to the origin, then reverses what it collected so that
// indices run forward. The table has one border row and column ahead of the matrix, hence the - 1:
// cell (1, 1) is token 0 at time step 0, and a border cell records -1.
AlignmentPath SegmentSeeker::backtrace(const std::vector<std::vector<int>>& trace) const {
    AlignmentPath path;
    if (trace.empty() || trace[0].empty()) return path;
    int64_t i = static_cast<int64_t>(trace.size()) - 1;
    int64_t j = static_cast<int64_t>(trace[0].size()) - 1;
    while (i > 0 || j > 0) {
        path.textIndices.push_back(i - 1);
        path.timeIndices.push_back(j - 1);
        switch (trace[static_cast<size_t>(i)][static_cast<size_t>(j)]) {
            case 0: --i; --j; break;
            case 1: --i; break;
            case 2: --j; break;
            default:
                // Unreachable for a filled table; leave rather than loop forever.
                i = 0;
                j = 0;
                break;
        }
        if (i < 0 || j < 0) break;
    }
    std::reverse(path.textIndices.begin(), path.textIndices.end());
    std::reverse(path.timeIndices.begin(), path.timeIndices.end());
    return path;
}

// Rows are tokens and columns are time steps; `values` is row by row and must hold rows * columns
// entries. The infinite border with a zero origin forces the path to start at the first token and
// first step. The border's trace codes lead back along the edge to the origin, so backtrace always
// ends.
AlignmentPath SegmentSeeker::dynamicTimeWarping(const AlignmentMatrix& matrix) const {
    const auto N = static_cast<size_t>(std::max<int64_t>(matrix.rows, 0));
    const auto M = static_cast<size_t>(std::max<int64_t>(matrix.columns, 0));
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<std::vector<double>> cost(N + 1, std::vector<double>(M + 1, inf));
    std::vector<std::vector<int>> trace(N + 1, std::vector<int>(M + 1, -1));
    cost[0][0] = 0;
    for (size_t j = 1; j <= M; ++j) trace[0][j] = 2;
    for (size_t i = 1; i <= N; ++i) trace[i][0] = 1;
    for (size_t i = 1; i <= N; ++i) {
        for (size_t j = 1; j <= M; ++j) {
            const double x = matrix.values[(i - 1) * M + (j - 1)];
            // The cells above, to the left and diagonal must already be filled, which this loop
            // order ensures. For one row of weights 0.9, 0.4 the costs are -0.9 (diagonal) and
            // -1.3 (left), so token 0 covers steps 0 and 1.
            const auto [c, t] = minCostAndTrace(cost[i - 1][j - 1], cost[i - 1][j], cost[i][j - 1], x);
            cost[i][j] = c;
            trace[i][j] = t;
        }
    }
    return backtrace(trace);
}

// MARK: - Words

std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<int64_t>& wordTokenIds,
                                                     const AlignmentMatrix& alignmentWeights,
                                                     const std::vector<float>& tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer,
                                                     const TranscriptionTimings* /*timings*/) const {
    // The path gives one start and one end per token; the tokenizer groups tokens into words, and
    // a word runs from its first token's start to its last token's end. Fewer than two groups give
    // no words.
    const AlignmentPath path = dynamicTimeWarping(alignmentWeights);
    const WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
    if (split.wordTokens.size() < 2) return {};

    // Where the path moves to another token, the previous one ends and the new one starts at the
    // same time. Tokens 0, 0, 1, 1 at steps 0, 1, 2, 3 give starts 0.00, 0.04 and ends 0.04, 0.06.
    std::vector<float> starts{0.0f};
    std::vector<float> ends;
    for (size_t k = 1; k < path.textIndices.size(); ++k) {
        if (path.textIndices[k] != path.textIndices[k - 1]) {
            const float t = static_cast<float>(path.timeIndices[k]) * kSecondsPerTimeToken;
            starts.push_back(t);
            ends.push_back(t);
        }
    }
    // The last token has no successor, so it ends at the path's final step. An empty path falls
    // back to 1500 steps, which is 30 s.
    ends.push_back(path.timeIndices.empty() ? 1500 * kSecondsPerTimeToken
                                            : static_cast<float>(path.timeIndices.back()) * kSecondsPerTimeToken);

    std::vector<WordTiming> words;
    // `p` is the position of the group's first token in the flat token list; it advances by the
    // group's size to stay in step with `starts`, `ends` and `tokenLogProbs`.
    size_t p = 0;
    for (size_t g = 0; g < split.wordTokens.size() && g < split.words.size(); ++g) {
        const size_t n = split.wordTokens[g].size();
        if (n == 0) continue;
        // Positions beyond the path or the log-probabilities mean a malformed alignment; stop there.
        if (p + n > starts.size() || p + n > ends.size() || p + n > tokenLogProbs.size()) break;
        // Averaging logs and then taking exp gives the geometric mean of the token probabilities:
        // 0.9 and 0.4 make 0.6.
        float sum = 0;
        for (size_t q = p; q < p + n; ++q) sum += tokenLogProbs[q];
        WordTiming word;
        word.word = split.words[g];
        word.tokens = split.wordTokens[g];
        word.start = starts[p];
        word.end = ends[p + n - 1];
        word.probability = std::exp(sum / static_cast<float>(n));
        words.push_back(std::move(word));
        p += n;
    }
    return words;
}

// Returns the median word duration and twice that as the longest plausible one. Words of zero
// length are left out so they don't drag the median down, and the cap of 0.7 s keeps a few
// stretched words from loosening the limits. For an even count the upper middle is taken: 0.2,
// 0.3, 0.4, 0.5 gives 0.4 and 0.8. No usable words give 0 and 0.
std::pair<float, float> SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming>& alignment) const {
    std::vector<float> durations;
    for (const auto& w : alignment) {
        const float d = w.end - w.start;
        if (d > 0) durations.push_back(d);
    }
    float median = 0;
    if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        median = durations[durations.size() / 2];
    }
    median = std::min(median, 0.7f);
    return {median, median + median};
}

// A pause tends to be absorbed by the mark or word beside it. An overlong mark loses its tail, and
// an overlong word after a mark loses its head. With a limit of 0.8 s, "." at 2.0 to 5.0 becomes
// 2.0 to 2.8, and a word at 5.0 to 8.0 following it becomes 7.2 to 8.0.
std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(const std::vector<WordTiming>& words,
                                                                             float maxDuration) const {
    std::vector<WordTiming> out = words;
    if (out.size() < 2) return out;
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i].end - out[i].start > maxDuration) {
            if (isSentenceEnd(out[i].word)) {
                out[i].end = out[i].start + maxDuration;
            } else if (isSentenceEnd(out[i - 1].word)) {
                out[i].start = out[i].end - maxDuration;
            }
        }
    }
    return out;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& a, const std::string& prepended,
                                                         const std::string& appended) const {
    using text::containedIn;
    using text::startsWithWhitespace;
    using text::trimWhitespace;
    if (a.empty()) return {};

    // Opening marks join the word after them. Marks in a row accumulate, so none is lost.
    std::vector<WordTiming> P;
    // An opening mark in first place is held back; the loop reaches it through `prev` when joining
    // it to the next word.
    if (!containedIn(trimWhitespace(a[0].word), prepended)) P.push_back(a[0]);
    for (size_t i = 1; i < a.size(); ++i) {
        const WordTiming& prev = a[i - 1];
        const WordTiming& cur = a[i];
        if (!prev.word.empty() && startsWithWhitespace(prev.word) && containedIn(trimWhitespace(prev.word), prepended)) {
            // The last entry of P already holds any marks joined so far, whereas `prev` holds only
            // the latest one. Building on `prev` would lose the earlier marks of a run.
            const WordTiming& base = P.empty() ? prev : P.back();
            WordTiming merged = cur;
            // `merged` began as a copy of `cur`, so the joined word keeps the timing and
            // probability of the word, not of the mark.
            merged.word = base.word + cur.word;
            merged.tokens = base.tokens;
            merged.tokens.insert(merged.tokens.end(), cur.tokens.begin(), cur.tokens.end());
            if (P.empty()) {
                P.push_back(std::move(merged));
            } else {
                P.back() = std::move(merged);
            }
        } else {
            P.push_back(cur);
        }
    }
    if (P.empty()) return {};

    // Closing marks join the word before them, accumulating onto it: "word" + "," + "." keeps the word.
    std::vector<WordTiming> Q{P[0]};
    for (size_t k = 0; k + 1 < P.size(); ++k) {
        const WordTiming& next = P[k + 1];
        // Text ending in a space is a finished word, so a mark after it stays separate.
        const std::string& lastText = Q.back().word;
        const bool endsWithSpace = !lastText.empty() && lastText.back() == ' ';
        if (!endsWithSpace && containedIn(trimWhitespace(next.word), appended)) {
            // Only text and tokens grow: "word" at 1.0 to 1.4 followed by "," at 1.4 to 1.6 stays
            // at 1.0 to 1.4.
            Q.back().word += next.word;
            Q.back().tokens.insert(Q.back().tokens.end(), next.tokens.begin(), next.tokens.end());
        } else {
            Q.push_back(next);
        }
    }

    // Marks that found no word to join are dropped, as are empty words.
    std::vector<WordTiming> out;
    for (auto& w : Q) {
        if (w.word.empty() || containedIn(w.word, appended) || containedIn(w.word, prepended)) continue;
        out.push_back(std::move(w));
    }
    return out;
}

// Hands the words out to the segments in order by counting text tokens, shifts them to absolute
// time, and then reconciles word and segment boundaries. One segment comes out for each that went
// in; one that receives no words keeps its own times.
std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    const std::vector<TranscriptionSegment>& segments, const std::vector<WordTiming>& mergedAlignment, int64_t seek,
    float lastSpeechTimestamp, float median, float maxDuration, const WhisperTokenizer& tokenizer) const {
    if (segments.empty()) return {};
    const int64_t specialBegin = tokenizer.specialTokens().specialTokenBegin;
    // Word times are relative to the window and `seek` is in samples at 16000 Hz, so 480000 adds
    // 30 s.
    const float offset = static_cast<float>(seek) / 16000.0f;
    // `lastSpeech` and `w` carry over from segment to segment, so the segments must be in time
    // order and match the order of the words.
    float lastSpeech = lastSpeechTimestamp;
    size_t w = 0;
    std::vector<TranscriptionSegment> result;
    result.reserve(segments.size());

    for (size_t si = 0; si < segments.size(); ++si) {
        TranscriptionSegment s = segments[si];
        size_t textCount = 0;
        for (int64_t t : s.tokens)
            if (t < specialBegin) ++textCount;
        std::vector<WordTiming> words;
        size_t consumed = 0;
        // A segment takes words until they cover its text tokens. Words are never split: with 5
        // text tokens and words of 2 tokens each, it takes three, and the next segment starts at
        // the fourth.
        while (w < mergedAlignment.size() && consumed < textCount) {
            const WordTiming& timing = mergedAlignment[w];
            std::vector<int64_t> textTokens;
            for (int64_t t : timing.tokens)
                if (t < specialBegin) textTokens.push_back(t);
            // A word made only of special tokens is passed over and does not count towards the
            // segment.
            if (textTokens.empty()) {
                ++w;
                continue;
            }
            // If special tokens were removed, the text is decoded again so that it matches the
            // tokens kept.
            const std::string wordText =
                textTokens.size() == timing.tokens.size() ? timing.word : tokenizer.decode(textTokens);
            float start = round2(offset + timing.start);
            const float end = round2(offset + timing.end);
            // A very short word is widened backwards into the gap before it, by at most half a
            // median and not past the previous end. With median 0.4, a word at 2.00 to 2.05 starts
            // at 1.80 if the previous one ended at 1.50, and at 1.90 if it ended at 1.90.
            if (end - start < 0.25f * median) {
                std::optional<float> previousEnd;
                if (!words.empty()) {
                    previousEnd = words.back().end;
                } else if (si > 0) {
                    // For the segment's first word, the previous segment's end is used, already
                    // corrected because that segment has been pushed.
                    previousEnd = result[si - 1].end;
                }
                if (previousEnd && *previousEnd < start) {
                    start = round2(start - std::min(0.5f * median, start - *previousEnd));
                }
            }
            WordTiming word;
            word.word = wordText;
            word.tokens = textTokens;
            word.start = start;
            word.end = end;
            word.probability = round2(timing.probability);
            consumed += textTokens.size();
            words.push_back(std::move(word));
            ++w;
        }

        if (!words.empty()) {
            WordTiming& first = words.front();
            WordTiming* second = words.size() >= 2 ? &words[1] : nullptr;
            WordTiming& last = words.back();
            // After a pause longer than four medians, the first word has often swallowed the
            // silence. With median 0.5, limit 1.0 and speech last heard at 10.0, a first word at
            // 10.0 to 14.0 is moved to start at 13.0.
            if (first.end - lastSpeech > 4 * median &&
                (first.end - first.start > maxDuration || (second && second->end - first.start > 2 * maxDuration))) {
                // If the second word is overlong too, their shared boundary moves first, because
                // the first word's start is computed from its new end. A second word ending at
                // 16.0 with limit 1.0 puts the boundary at 15.0 and the first start at 14.0. The
                // halved end time wins only when that end is below twice the limit.
                if (second && second->end - second->start > maxDuration) {
                    const float boundary = std::max(second->end * 0.5f, second->end - maxDuration);
                    first.end = boundary;
                    second->start = boundary;
                }
                first.start = std::max(lastSpeech, first.end - maxDuration);
            }
            // The segment's start wins when the word overlaps it but begins over 0.5 s too early;
            // otherwise the segment adopts the word's start. With a segment at 10.0, median 0.4
            // and a word at 9.0 to 10.6, the word now starts at 10.0.
            if (s.start < first.end && first.start < s.start - 0.5f) {
                first.start = std::max(0.0f, std::min(s.start, first.end - median));
            } else {
                s.start = first.start;
            }
            // The same rule at the other end. With a segment ending at 12.0, median 0.4 and a last
            // word at 11.8 to 13.0, the word ends at 12.2 so that it keeps a median's length.
            // `first` and `last` may be the same word, so this sees the start adjusted above.
            if (last.start < s.end && s.end + 0.5f < last.end) {
                last.end = std::max(s.end, last.start + median);
                lastSpeech = s.end;
            } else {
                s.end = last.end;
                lastSpeech = last.end;
            }
        }
        s.words = std::move(words);
        result.push_back(std::move(s));
    }
    return result;
}

// Runs the word pipeline over all segments of a window at once. Row i of `alignmentWeights`
// belongs to the i-th token of the segments laid end to end, so the segments must arrive in the
// order in which the rows were written.
std::vector<TranscriptionSegment> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const AlignmentMatrix& alignmentWeights,
    const WhisperTokenizer& tokenizer, int64_t seek, const std::string& prependPunctuations,
    const std::string& appendPunctuations, float lastSpeechTimestamp, const TranscriptionTimings* timings) const {
    std::vector<int64_t> wordTokenIds;
    std::vector<float> tokenLogProbs;
    for (const auto& segment : segments) {
        for (size_t i = 0; i < segment.tokens.size(); ++i) {
            const int64_t token = segment.tokens[i];
            wordTokenIds.push_back(token);
            // The map at a position is keyed by token id, so the lookup picks out the probability
            // of the token actually chosen there.
            if (i < segment.tokenLogProbs.size()) {
                const auto found = segment.tokenLogProbs[i].find(token);
                if (found != segment.tokenLogProbs[i].end()) tokenLogProbs.push_back(found->second);
            }
        }
    }
    // Nothing to align (a silent window hands over no segments): the segments stay as they are.
    if (wordTokenIds.empty()) return updateSegmentsWithWordTimings(segments, {}, seek, lastSpeechTimestamp, 0, 0, tokenizer);
    // Spare rows are fine, but a token without a row cannot be aligned, so that throws.
    if (alignmentWeights.columns <= 0 || static_cast<int64_t>(wordTokenIds.size()) > alignmentWeights.rows) {
        throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
    }
    // Keeps only the rows that belong to tokens. The warping path must end in the last row, so
    // spare rows would draw time away from the real tokens. Values are row by row, so this is a
    // plain prefix: 3 tokens by 1500 columns is the first 4500 values.
    AlignmentMatrix rows;
    rows.rows = static_cast<int64_t>(wordTokenIds.size());
    rows.columns = alignmentWeights.columns;
    rows.values.assign(alignmentWeights.values.begin(),
                       alignmentWeights.values.begin() + static_cast<std::ptrdiff_t>(rows.rows * rows.columns));
    tessar::Logging::debug("Alignment weights shape: [" + std::to_string(rows.rows) + ", " +
                           std::to_string(rows.columns) + "]");

    // The order matters: the limits come from the raw alignment, and truncation needs sentence
    // marks as separate words, which merging ends.
    std::vector<WordTiming> words = findAlignment(wordTokenIds, rows, tokenLogProbs, tokenizer, timings);
    const auto [median, maxDuration] = calculateWordDurationConstraints(words);
    words = truncateLongWordsAtSentenceBoundaries(words, maxDuration);
    if (!words.empty()) words = mergePunctuations(words, prependPunctuations, appendPunctuations);
    return updateSegmentsWithWordTimings(segments, words, seek, lastSpeechTimestamp, median, maxDuration, tokenizer);
}

// MARK: - Arrays

AlignmentMatrix SegmentSeeker::readMatrix(const platform::MLMultiArray& matrix) {
    // Only a two-dimensional array is accepted here, whereas the array overload of
    // addWordTimestamps folds leading dimensions into rows.
    const auto& shape = matrix.shape();
    if (shape.size() != 2 || shape[0] < 0 || shape[1] < 0) {
        throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
    }
    AlignmentMatrix out;
    out.rows = shape[0];
    out.columns = shape[1];
    out.values = matrix.toVector<float>();
    return out;
}

AlignmentPath SegmentSeeker::dynamicTimeWarping(const platform::MLMultiArray& matrix) const {
    return dynamicTimeWarping(readMatrix(matrix));
}

// Adapts an array of any rank above zero to the matrix version, which does the work and checks the
// row count.
std::optional<std::vector<TranscriptionSegment>> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const platform::MLMultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, int64_t seek, int64_t /*segmentSize*/, const std::string& prependPunctuations,
    const std::string& appendPunctuations, float lastSpeechTimestamp, const DecodingOptions& /*options*/,
    const TranscriptionTimings& timings) const {
    const auto& shape = alignmentWeights.shape();
    if (shape.empty()) throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
    // Rows are token positions; everything before the last dimension counts rows.
    AlignmentMatrix matrix;
    matrix.columns = shape.back();
    // A shape of [1, 224, 1500] gives 224 rows. A last dimension of zero is kept out of the
    // division and yields no rows; the matrix version then throws if there are tokens to align.
    matrix.rows = shape.back() > 0 ? alignmentWeights.count() / shape.back() : 0;
    matrix.values = alignmentWeights.toVector<float>();
    return addWordTimestamps(segments, matrix, tokenizer, seek, prependPunctuations, appendPunctuations,
                             lastSpeechTimestamp, &timings);
}

}  // namespace narvox
