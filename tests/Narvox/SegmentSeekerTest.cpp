/*
 * Checks how decoded tokens become timed segments and how an alignment matrix becomes word times.
 * The first tests feed token lists to findSeekPointAndSegments and check the next seek position,
 * the token slices and the text, including characters cut in two by a timestamp pair. The next
 * ones take the word stages one by one: the warping path, the duration limits, punctuation merging
 * and fitting segment bounds to words. addWordTimestamps is then run on a small matrix whose
 * answer is known. Seek positions are in samples at 16000 per second, while segment and word times
 * are in seconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Narvox/Core/Text/SegmentSeeker.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/Foundation/UTF8.h"
#include "tests/Narvox/support/FakeWhisperTokenizer.h"
#include "tests/Narvox/support/RealWhisperTokenizer.h"

namespace {

using narvox::AlignmentMatrix;
using narvox::DecodingOptions;
using narvox::DecodingResult;
using narvox::SegmentSeeker;
using narvox::TranscriptionSegment;
using narvox::WordTiming;
using narvox::test::FakeWhisperTokenizer;

constexpr int64_t SOT = 50258, EN = 50259, TRANSCRIBE = 50359, EOT = 50257, TTB = 50364;
constexpr int64_t HELLO = 15947, WORLD = 1002, WOR = 38286, ALL = 439, OF = 295, IT = 309;

// One timestamp step is 0.02 s, so ts(1.5) is 50364 + 75 = 50439. Since 0.02 has no exact binary
// form, the quotient can land just under a whole number; rounding avoids the token one step too
// low that truncation would give.
int64_t ts(double seconds) { return TTB + static_cast<int64_t>(std::lround(seconds / 0.02)); }

// Every token gets the same log probability, so the two lists have equal length. The loop must run
// before tokens is moved from. The other scores are set to distinct values so that a test can
// recognise them when they are copied into segments.
DecodingResult resultOf(std::vector<int64_t> tokens) {
    DecodingResult r;
    for (int64_t t : tokens) r.tokenLogProbs.push_back({{t, -0.1f}});
    r.tokens = std::move(tokens);
    r.avgLogProb = -0.2f;
    r.temperature = 0.2f;
    r.compressionRatio = 1.3f;
    return r;
}

struct SeekCase {
    const char* name;
    std::vector<int64_t> tokens;
    // Counted in samples from the current seek, not from the start of the audio.
    int64_t expectedSeekMove;
    std::vector<std::pair<float, float>> spans;  // relative to the window offset
    std::vector<size_t> tokenCounts;
};

TEST(SegmentSeeker, SeekPointAndSegmentsFromTimestampTokens) {
    const std::vector<int64_t> prefix = {SOT, EN, TRANSCRIBE};
    auto with = [&](std::vector<int64_t> tail) {
        auto t = prefix;
        t.insert(t.end(), tail.begin(), tail.end());
        return t;
    };
    const int64_t segmentSize = 400000;
    // A pair of equal timestamps closes one segment and opens the next. In the third case the
    // slices are 6 tokens (three prefix tokens, ts(0), HELLO, ts(1.5)) and 3 tokens, and the seek
    // moves to the last timestamp: 3.0 * 16000 = 48000. In the fourth, one text token follows the
    // pair; it gets no segment and the seek stops at 1.5 * 16000 = 24000, so the next window hears
    // it again. In the fifth, three text tokens follow, and they form a segment up to the window
    // end at 400000 / 16000 = 25 s.
    const std::vector<SeekCase> cases = {
        {"no adjacent timestamps", with({ts(0), HELLO, ts(1.5), EOT}), segmentSize, {{0.0f, 1.5f}}, {7}},
        {"no timestamps at all", {SOT, EN, TRANSCRIBE, 50363, HELLO, WORLD, EOT}, segmentSize, {{0.0f, 25.0f}}, {7}},
        {"single timestamp ending", with({ts(0), HELLO, ts(1.5), ts(1.5), WORLD, ts(3.0), EOT}), 48000,
         {{0.0f, 1.5f}, {1.5f, 3.0f}}, {6, 3}},
        {"unfinished last piece", with({ts(0), HELLO, ts(1.5), ts(1.5), WOR, EOT}), 24000, {{0.0f, 1.5f}}, {6}},
        {"no-timestamp ending", with({ts(0), HELLO, ts(1.5), ts(1.5), ALL, OF, IT, EOT}), segmentSize,
         {{0.0f, 1.5f}, {1.5f, 25.0f}}, {6, 5}},
    };
    const FakeWhisperTokenizer tokenizer;
    const SegmentSeeker seeker;
    const DecodingOptions options;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 160000 samples are 10 s, which is the 10.0f added to each expected span below.
        const int64_t currentSeek = 160000;
        const auto out = seeker.findSeekPointAndSegments(resultOf(c.tokens), options, 7, currentSeek, segmentSize,
                                                         16000, TTB, EOT, tokenizer);
        EXPECT_EQ(out.seek - currentSeek, c.expectedSeekMove);
        // An unset list means the window was skipped as silence, which differs from a list with no
        // entries.
        ASSERT_TRUE(out.segments.has_value());
        ASSERT_EQ(out.segments->size(), c.spans.size());
        // Position in the input where the next segment's tokens must begin. It shows that the
        // segments are consecutive slices, with nothing lost or repeated between them.
        size_t consumed = 0;
        for (size_t i = 0; i < c.spans.size(); ++i) {
            const auto& s = (*out.segments)[i];
            EXPECT_EQ(s.id, 7 + static_cast<int64_t>(i));
            EXPECT_EQ(s.seek, currentSeek);
            EXPECT_FLOAT_EQ(s.start, 10.0f + c.spans[i].first);
            EXPECT_FLOAT_EQ(s.end, 10.0f + c.spans[i].second);
            // This has to stop the test on a mismatch, because the std::equal below would
            // otherwise run past the end of the input tokens.
            ASSERT_EQ(s.tokens.size(), c.tokenCounts[i]);
            EXPECT_EQ(s.tokenLogProbs.size(), s.tokens.size());
            EXPECT_TRUE(std::equal(s.tokens.begin(), s.tokens.end(), c.tokens.begin() + static_cast<long>(consumed)));
            consumed += s.tokens.size();
            EXPECT_FLOAT_EQ(s.temperature, 0.2f);
            EXPECT_FLOAT_EQ(s.compressionRatio, 1.3f);
            EXPECT_FALSE(s.words.has_value());
        }
    }
}

TEST(SegmentSeeker, SilenceTestAndSpecialTokenText) {
    const FakeWhisperTokenizer tokenizer;
    const SegmentSeeker seeker;
    auto r = resultOf({SOT, EN, TRANSCRIBE, ts(0), HELLO, ts(1.0), EOT});
    r.noSpeechProb = 0.7f;
    struct Case { std::optional<float> noSpeech; float avg; bool skipped; };
    // A window is skipped only when the no-speech probability (0.7) passes the threshold and the
    // average log probability is poor as well. An average of -0.5 keeps the window in spite of the
    // 0.7, and an unset threshold turns the check off.
    for (const Case& c : {Case{0.6f, -1.2f, true}, Case{0.6f, -0.5f, false}, Case{std::nullopt, -1.2f, false}}) {
        DecodingOptions options;
        options.noSpeechThreshold = c.noSpeech;
        r.avgLogProb = c.avg;
        const auto out = seeker.findSeekPointAndSegments(r, options, 0, 32000, 1000, 16000, TTB, EOT, tokenizer);
        EXPECT_EQ(out.segments.has_value(), !c.skipped);
        if (c.skipped) {
            // A skipped window moves the seek by its full size: 32000 + 1000.
            EXPECT_EQ(out.seek, 33000);
        }
    }

    // The average is still the -1.2 left by the last loop pass, so the no-speech probability is
    // cleared to keep this window from being skipped.
    r.noSpeechProb = 0;
    DecodingOptions options;
    auto out = seeker.findSeekPointAndSegments(r, options, 0, 0, 1000, 16000, TTB, EOT, tokenizer);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.segments->at(0).text.rfind("<|50258|>", 0), 0u);
    options.skipSpecialTokens = true;
    out = seeker.findSeekPointAndSegments(r, options, 0, 0, 1000, 16000, TTB, EOT, tokenizer);
    // The timestamp tokens go along with the other special tokens, leaving only the text token.
    EXPECT_EQ(out.segments->at(0).text, "t15947");
}

// Whisper's tokens are bytes: a timestamp pair can fall inside one character. Each character shows
// whole, in the segment it starts in, and a byte that nothing completes stays one U+FFFD.
TEST(SegmentSeeker, ACharacterSplitByATimestampPairShowsWholeInTheSegmentItStartsIn) {
    const auto tok = narvox::test::realWhisperTokenizer();
    const auto& special = tok->specialTokens();
    const int64_t t0 = special.timeTokenBegin;
    auto at = [&](double seconds) { return t0 + static_cast<int64_t>(std::lround(seconds / 0.02)); };
    auto id = [&](const char* token) { return tok->convertTokenToId(token).value(); };
    // "ã" is the two byte tokens C3 A3; "😀" is F0 9F 98 then 80.
    const int64_t lead = 127, trail = 96, emojiHead = 13125, emojiTail = 222;
    // The literal ids are checked against the vocabulary first, so a different vocabulary fails
    // here and not in the cases below.
    ASSERT_EQ(tok->decode({lead, trail}), "ã");
    ASSERT_EQ(tok->decode({emojiHead, emojiTail}), "😀");
    // In this vocabulary's spelling "Ġ" stands for a leading space, so "Ġsei" decodes to " sei".
    const int64_t N = id("N"), o = id("o"), sei = id("Ġsei"), oi = id("O"), space = id("Ġ");
    const std::vector<int64_t> prefix = {special.startOfTranscriptToken, tok->convertTokenToId("<|pt|>").value(),
                                         special.transcribeToken};
    struct Case {
        const char* name;
        std::vector<int64_t> tail;
        std::vector<std::string> texts;
    };
    // In the first case the second segment holds the byte A3, but its text starts at "o" because
    // that byte already completed the "ã" before it. In the emoji case the borrowed byte was the
    // second segment's whole text, so the segment stays with an empty string. In the third case
    // the piece after the pair gets no segment of its own, yet its byte still completes the
    // letter. Where "o" follows the lone lead byte, nothing is borrowed and "o" stays whole.
    const std::vector<Case> cases = {
        {"two-byte letter", {at(0), N, lead, at(1), at(1), trail, o, sei, at(2), special.endToken}, {"Nã", "o sei"}},
        {"four-byte emoji, nothing after it", {at(0), oi, space, emojiHead, at(1), at(1), emojiTail, at(2), special.endToken},
         {"O 😀", ""}},
        {"completed by the unfinished piece", {at(0), N, lead, at(1), at(1), trail, special.endToken}, {"Nã"}},
        {"no-timestamp ending", {at(0), N, lead, at(1), at(1), trail, o, sei, special.endToken}, {"Nã", "o sei"}},
        {"a byte nothing completes", {at(0), N, lead, at(1), at(1), o, at(2), special.endToken}, {"N\uFFFD", "o"}},
        {"clean cut", {at(0), N, lead, trail, at(1), at(1), o, sei, at(2), special.endToken}, {"Nã", "o sei"}},
    };
    const SegmentSeeker seeker;
    DecodingOptions options;
    options.skipSpecialTokens = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tokens = prefix;
        tokens.insert(tokens.end(), c.tail.begin(), c.tail.end());
        const auto out =
            seeker.findSeekPointAndSegments(resultOf(tokens), options, 0, 0, 160000, 16000, t0, special.specialTokenBegin, *tok);
        ASSERT_TRUE(out.segments.has_value());
        std::vector<std::string> texts;
        for (const auto& s : *out.segments) {
            EXPECT_TRUE(platform::utf8::isValid(s.text));
            texts.push_back(s.text);
        }
        EXPECT_EQ(texts, c.texts);
    }
}

// Values are laid out row by row, one row per text token and one column per audio frame, so the
// caller must pass rows * cols of them.
AlignmentMatrix matrixOf(int64_t rows, int64_t cols, std::vector<float> values) {
    return AlignmentMatrix{rows, cols, std::move(values)};
}

TEST(DynamicTimeWarping, PathsAndTieRule) {
    const SegmentSeeker seeker;
    // One row: the path walks along it.
    auto path = seeker.dynamicTimeWarping(matrixOf(1, 5, {1, 2, 3, 4, 5}));
    EXPECT_EQ(path.textIndices, (std::vector<int64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(path.timeIndices, (std::vector<int64_t>{0, 1, 2, 3, 4}));

    // The path collects the largest weights: token 0 on frames 0-1, token 1 on frames 2-3.
    // Worked by hand: the up move at frame 1 and the left moves after it tie with the diagonal.
    path = seeker.dynamicTimeWarping(matrixOf(2, 4, {1, 1, 0, 0, 0, 0, 1, 1}));
    // Read as (token, frame) pairs, the path is (0,0), (0,1), (1,1), (1,2), (1,3). Frame 1 appears
    // twice because the step to the next token happens within it. The weights collected are 1 + 1
    // + 0 + 1 + 1 = 4, the whole matrix.
    EXPECT_EQ(path.textIndices, (std::vector<int64_t>{0, 0, 1, 1, 1}));
    EXPECT_EQ(path.timeIndices, (std::vector<int64_t>{0, 1, 1, 2, 3}));

    // Ties go left, even when left is the dearest.
    EXPECT_EQ(seeker.minCostAndTrace(1, 1, 5, 0), (std::pair<double, int>{5, 2}));
    // The first result is the chosen cost minus the weight, here 0 - 1 = -1, so large weights make
    // cheap paths. The second is the position of the chosen argument. The first or second argument
    // wins only when it is strictly the smallest.
    EXPECT_EQ(seeker.minCostAndTrace(0, 3, 3, 1), (std::pair<double, int>{-1, 0}));
    EXPECT_EQ(seeker.minCostAndTrace(3, 0, 3, 1), (std::pair<double, int>{-1, 1}));
    const double inf = INFINITY;
    EXPECT_EQ(seeker.minCostAndTrace(inf, inf, inf, 0).second, 2);

    // On a uniform matrix every step ties, so the path runs left along the last row first.
    path = seeker.dynamicTimeWarping(matrixOf(2, 3, {0, 0, 0, 0, 0, 0}));
    // The trace runs backwards from the last cell. It goes left to frame 0, where the only way on
    // is up to token 0, so read forwards the token changes at once.
    EXPECT_EQ(path.textIndices, (std::vector<int64_t>{0, 1, 1, 1}));
    EXPECT_EQ(path.timeIndices, (std::vector<int64_t>{0, 0, 1, 2}));
}

TEST(DynamicTimeWarping, PathIsMonotoneAndCoversEveryRowAndColumn) {
    const SegmentSeeker seeker;
    // A fixed seed keeps the matrices the same from run to run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1);
    for (int trial = 0; trial < 5; ++trial) {
        const int64_t n = 3 + trial * 4, m = 40 + trial * 13;
        std::vector<float> v(static_cast<size_t>(n * m));
        for (auto& x : v) x = u(rng);
        const auto path = seeker.dynamicTimeWarping(matrixOf(n, m, v));
        ASSERT_FALSE(path.textIndices.empty());
        EXPECT_EQ(path.textIndices.front(), 0);
        EXPECT_EQ(path.timeIndices.front(), 0);
        EXPECT_EQ(path.textIndices.back(), n - 1);
        EXPECT_EQ(path.timeIndices.back(), m - 1);
        for (size_t k = 1; k < path.textIndices.size(); ++k) {
            const auto di = path.textIndices[k] - path.textIndices[k - 1];
            const auto dj = path.timeIndices[k] - path.timeIndices[k - 1];
            // Each step advances the row, the column or both by exactly one. Together with the
            // fixed end points this means that no token and no frame is skipped.
            EXPECT_TRUE((di == 0 || di == 1) && (dj == 0 || dj == 1) && di + dj > 0);
        }
    }
}

WordTiming word(std::string text, float start, float end, float probability = 0.9f, std::vector<int64_t> tokens = {1}) {
    return WordTiming{std::move(text), std::move(tokens), start, end, probability};
}

TEST(WordTimings, DurationConstraintsAndSentenceBoundaries) {
    const SegmentSeeker seeker;
    struct Case { std::vector<float> durations; float median, max; };
    // With four durations the median is the upper middle one, 0.6, and the maximum is twice that.
    // In the second case the middle value 2.0 is capped at 0.7, giving 1.4. Durations of zero or
    // less are left out, so the third case ends up like the empty one, with zeros.
    for (const auto& c : {Case{{0.2f, 0.4f, 0.6f, 0.8f}, 0.6f, 1.2f}, Case{{1.0f, 2.0f, 3.0f}, 0.7f, 1.4f},
                          Case{{0.0f, -1.0f}, 0.0f, 0.0f}, Case{{}, 0.0f, 0.0f}}) {
        std::vector<WordTiming> words;
        for (float d : c.durations) words.push_back(word("w", 1.0f, 1.0f + d));
        const auto [median, max] = seeker.calculateWordDurationConstraints(words);
        EXPECT_FLOAT_EQ(median, c.median);
        EXPECT_FLOAT_EQ(max, c.max);
    }

    const auto out = seeker.truncateLongWordsAtSentenceBoundaries(
        {word("long", 0.0f, 5.0f), word(".", 10.0f, 12.0f), word("next", 12.0f, 14.0f), word(" .", 14.0f, 16.0f)}, 1.2f);
    EXPECT_FLOAT_EQ(out[0].end, 5.0f);  // the first word is never changed
    // The mark lasts 2 s, over the 1.2 s limit, so its end is pulled in to 10 + 1.2.
    EXPECT_FLOAT_EQ(out[1].end, 11.2f);
    // A long word right after a mark keeps its end and loses time at the front: 14 - 1.2 = 12.8.
    EXPECT_FLOAT_EQ(out[2].start, 12.8f);
    EXPECT_FLOAT_EQ(out[3].end, 16.0f);  // " ." is not a mark
}

std::vector<std::string> texts(const std::vector<WordTiming>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.word);
    return out;
}

TEST(WordTimings, PunctuationMergingKeepsEveryWord) {
    const SegmentSeeker seeker;
    // The lists hold multi-byte characters next to ASCII ones, so a mark has to be matched as a
    // whole character, not as a byte.
    const std::string prepend = "\"'\u201C\u00A1\u00BF([{-";
    const std::string append = "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";

    auto merged = seeker.mergePunctuations(
        {word(" (", 0, 1, 0.1f, {1}), word(" hello", 1, 2, 0.2f, {2}), word(" world", 2, 3, 0.3f, {3}), word(",", 3, 4, 0.4f, {4})},
        prepend, append);
    ASSERT_EQ(texts(merged), (std::vector<std::string>{" ( hello", " world,"}));
    // A mark adds its text and tokens to the word but not its time or probability. The merged word
    // starts at 1, where " hello" starts, and not at 0, where the bracket does. In the same way "
    // world," ends at 3 and not at 4.
    EXPECT_FLOAT_EQ(merged[0].start, 1);
    EXPECT_FLOAT_EQ(merged[0].probability, 0.2f);
    EXPECT_EQ(merged[0].tokens, (std::vector<int64_t>{1, 2}));
    EXPECT_FLOAT_EQ(merged[1].start, 2);
    EXPECT_FLOAT_EQ(merged[1].end, 3);
    EXPECT_EQ(merged[1].tokens, (std::vector<int64_t>{3, 4}));

    // A word followed by two closing marks keeps the word and both marks.
    merged = seeker.mergePunctuations({word(" said", 0, 1, 0.5f, {1}), word(",", 1, 2, 0.5f, {2}), word("\"", 2, 3, 0.5f, {3}),
                                       word(" then", 3, 4, 0.5f, {4})},
                                      prepend, append);
    ASSERT_EQ(texts(merged), (std::vector<std::string>{" said,\"", " then"}));
    // Tokens stay in spoken order through repeated merges, so they can still be matched against
    // the segment's tokens.
    EXPECT_EQ(merged[0].tokens, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_FLOAT_EQ(merged[0].end, 1);

    // Two opening marks in a row both join the word after them.
    merged = seeker.mergePunctuations({word(" go", 0, 1, 0.5f, {1}), word(" (", 1, 2, 0.5f, {2}), word(" \"", 2, 3, 0.5f, {3}),
                                       word(" on", 3, 4, 0.5f, {4})},
                                      prepend, append);
    ASSERT_EQ(texts(merged), (std::vector<std::string>{" go", " ( \" on"}));
    EXPECT_EQ(merged[1].tokens, (std::vector<int64_t>{2, 3, 4}));

    // A bare comma after a word ending with a space is not attached and is then dropped.
    merged = seeker.mergePunctuations({word(" so ", 0, 1), word(",", 1, 2), word(" yes", 2, 3)}, prepend, append);
    EXPECT_EQ(texts(merged), (std::vector<std::string>{" so ", " yes"}));
}

TEST(WordTimings, SegmentBoundsFollowTheirWords) {
    const FakeWhisperTokenizer tokenizer;
    const SegmentSeeker seeker;
    TranscriptionSegment s;
    s.start = 1.0f;
    s.end = 3.0f;
    s.tokens = {SOT, 10, 11, 12, EOT};
    const std::vector<WordTiming> words = {word("<|sot|>", 0.0f, 0.0f, 1.0f, {SOT}), word(" a", 0.1f, 0.6f, 0.912f, {10}),
                                           word(" b", 0.6f, 1.0f, 0.5f, {11}), word(" c", 1.0f, 4.0f, 0.5f, {12})};
    // Offset 1 s; median 0.5, max 1.0. The last word runs more than 0.5 s past the segment end.
    auto out = seeker.updateSegmentsWithWordTimings({s}, words, 16000, 1.0f, 0.5f, 1.0f, tokenizer);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].words.has_value());
    ASSERT_EQ(out[0].words->size(), 3u);  // the special-token word is dropped
    const auto& w = *out[0].words;
    EXPECT_FLOAT_EQ(w[0].start, 1.1f);
    // Probabilities are rounded to two decimals, so 0.912 becomes 0.91.
    EXPECT_FLOAT_EQ(w[0].probability, 0.91f);
    EXPECT_FLOAT_EQ(out[0].start, 1.1f);
    // With the offset the word runs from 2.0 to 5.0, which is past 3.0 + 0.5, so its end is
    // replaced by max(3.0, 2.0 + 0.5).
    EXPECT_FLOAT_EQ(w[2].end, 3.0f);  // max(segment end 3.0, start 2.0 + median)
    EXPECT_FLOAT_EQ(out[0].end, 3.0f);

    // The first word starting more than 0.5 s before the segment: moved to min(start, end - median).
    s.start = 2.0f;
    s.end = 6.0f;
    out = seeker.updateSegmentsWithWordTimings({s}, {word(" a", 0.0f, 1.5f, 1, {10}), word(" b", 1.5f, 2.0f, 1, {11}),
                                                     word(" c", 2.0f, 2.5f, 1, {12})},
                                               16000, 1.0f, 0.5f, 1.0f, tokenizer);
    // With the offset the word runs from 1.0 to 2.5, and 1.0 is before 2.0 - 0.5. The new start is
    // min(2.0, 2.5 - 0.5) = 2.0.
    EXPECT_FLOAT_EQ(out[0].words->front().start, 2.0f);
    EXPECT_FLOAT_EQ(out[0].start, 2.0f);
    // The segment end follows the last word, 2.5 + 1.0, even though the segment itself reached to
    // 6.0.
    EXPECT_FLOAT_EQ(out[0].end, 3.5f);

    EXPECT_TRUE(seeker.updateSegmentsWithWordTimings({}, words, 0, 0, 0.5f, 1.0f, tokenizer).empty());
}

TEST(WordTimings, EmptySegmentListAndFullAlignment) {
    const FakeWhisperTokenizer tokenizer;
    const SegmentSeeker seeker;
    const std::string prepend = "\"'([{-", append = "\"'.,!?:)]}";
    AlignmentMatrix empty{4, 10, std::vector<float>(40, 0.0f)};
    EXPECT_TRUE(seeker.addWordTimestamps({}, empty, tokenizer, 0, prepend, append, 0.0f, nullptr).empty());

    // Tokens: SOT, " one", " two", "." , EOT over 50 frames; each token attends to its own span.
    TranscriptionSegment s;
    s.seek = 0;
    s.start = 0.0f;
    s.end = 1.0f;
    s.tokens = {SOT, 100, 200, 300, EOT};
    // A log probability of -0.05 is a probability of about 0.951, which rounds to the 0.95
    // expected below.
    for (int64_t t : s.tokens) s.tokenLogProbs.push_back({{t, -0.05f}});
    FakeWhisperTokenizer vocab({{100, " one"}, {200, " two"}, {300, "."}});
    // The matrix may have more rows than the segment has tokens; the three extra rows stay zero.
    // At 0.02 s per frame, 50 columns cover the segment's 1 s.
    const int64_t rows = 8, cols = 50;
    AlignmentMatrix m{rows, cols, std::vector<float>(rows * cols, 0.0f)};
    // Half-open frame ranges, one per token. " one" owns frames 5 to 19, so it should run from 5 *
    // 0.02 = 0.1 s to 20 * 0.02 = 0.4 s.
    const int spans[5][2] = {{0, 5}, {5, 20}, {20, 40}, {40, 45}, {45, 50}};
    for (int r = 0; r < 5; ++r)
        for (int c = spans[r][0]; c < spans[r][1]; ++c) m.values[static_cast<size_t>(r * cols + c)] = 1.0f;
    const auto out = seeker.addWordTimestamps({s}, m, vocab, 0, prepend, append, 0.0f, nullptr);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].words->size(), 2u);
    const auto& w = *out[0].words;
    EXPECT_EQ(w[0].word, " one");
    EXPECT_EQ(w[1].word, " two.");
    // Within one frame of the spans the weights mark.
    EXPECT_NEAR(w[0].start, 0.1, 0.021);
    EXPECT_NEAR(w[0].end, 0.4, 0.021);
    // Neighbouring words share a boundary, so there is no gap between them.
    EXPECT_FLOAT_EQ(w[1].start, w[0].end);
    EXPECT_GT(w[1].end, w[1].start);
    EXPECT_LE(w[1].end, 1.0f);
    EXPECT_NEAR(w[0].probability, 0.95, 1e-6);

    // Two rows cannot cover the segment's five tokens, and this has to end in an error instead of
    // a read outside the values.
    AlignmentMatrix tooSmall{2, 50, std::vector<float>(100, 0.0f)};
    EXPECT_THROW(seeker.addWordTimestamps({s}, tooSmall, vocab, 0, prepend, append, 0.0f, nullptr), narvox::WhisperError);
}

}  // namespace

namespace {

TEST(DynamicTimeWarping, ArrayShapesOtherThanTwoDimensionsFail) {
    const SegmentSeeker seeker;
    for (const auto& shape : {std::vector<int64_t>{5}, std::vector<int64_t>{2, 3, 4}}) {
        platform::MLMultiArray m(shape, platform::MLMultiArrayDataType::float16);
        try {
            seeker.dynamicTimeWarping(m);
            // Reached only when nothing was thrown, so a shape that is wrongly accepted cannot
            // pass unnoticed.
            FAIL();
        } catch (const narvox::WhisperError& e) {
            EXPECT_EQ(e.errorCase(), narvox::WhisperError::Case::segmentingFailed);
            EXPECT_EQ(e.message(), "Invalid alignment matrix shape");
        }
    }
    platform::MLMultiArray m({2, 3}, platform::MLMultiArrayDataType::float16);
    // A path over 2 rows and 3 columns with no diagonal step has 2 + 3 - 1 = 4 points, as in the
    // uniform case above.
    EXPECT_EQ(seeker.dynamicTimeWarping(m).textIndices.size(), 4u);
}

}  // namespace
