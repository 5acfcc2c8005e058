/*
 * Exercises the helpers that merge results, shift segments in time, format them, compare word
 * lists and normalize text. Local builders create segments, words and whole results with known
 * timings, so the merged figures can be worked out by hand. Merging is also checked to leave its
 * inputs as they were.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Narvox/Utilities/TranscriptionUtilities.h"

using namespace narvox;

namespace {

TranscriptionSegment seg(float start, float end, std::string text = "x") {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    return s;
}

WordTiming w(std::string text, float start = 0, float end = 0) {
    return WordTiming{std::move(text), {7}, start, end, 1};
}

// modelLoading takes the same value as fullPipeline, and encoderSpecializationTime is non-zero so
// that a merge which carried it over would show.
std::shared_ptr<TranscriptionResult> result(std::string text, std::vector<TranscriptionSegment> segments,
                                            std::string language, double start, double full) {
    TranscriptionTimings t;
    t.pipelineStart = start;
    t.fullPipeline = full;
    t.inputAudioSeconds = 30;
    t.encoderSpecializationTime = 3;
    t.modelLoading = full;
    t.totalDecodingLoops = 10;
    return std::make_shared<TranscriptionResult>(std::move(text), std::move(segments), std::move(language),
                                                 t);
}

}  // namespace

TEST(MergeTranscriptionResults, EmptyInputGivesZeroTimings) {
    auto merged = TranscriptionUtilities::mergeTranscriptionResults({});
    EXPECT_EQ(merged->text(), "");
    EXPECT_TRUE(merged->segments().empty());
    EXPECT_EQ(merged->language(), "en");
    EXPECT_FALSE(merged->seekTime());
    // Covers pipelineStart as well, which is the largest double in a default record, so the merge
    // cannot simply return default timings.
    for (const auto& f : TranscriptionTimings::fields()) EXPECT_EQ(merged->timings().*f.member, 0) << f.name;
}

TEST(MergeTranscriptionResults, TextSegmentsLanguageAndTimings) {
    auto a = result("one", {seg(0, 1), seg(1, 2)}, "pt", 100, 5);
    auto b = result("two", {seg(30, 31), seg(31, 32)}, "en", 104, 5);
    // Both inputs get a seek time, so its absence from the merged result shows that it is dropped
    // and not just never set.
    a->setSeekTime(0.0f);
    b->setSeekTime(30.0f);
    // The null entry is tolerated and adds no segments or timings. The language comes from the
    // first result.
    auto merged = TranscriptionUtilities::mergeTranscriptionResults({a, nullptr, b});
    EXPECT_EQ(merged->text(), "one  two");
    EXPECT_EQ(merged->language(), "pt");
    EXPECT_FALSE(merged->seekTime());
    std::vector<int64_t> ids;
    for (const auto& s : merged->segments()) ids.push_back(s.id);
    // The input segments all carry id 0 and are renumbered. Ids can repeat after a merge, 0 and 1
    // from a and then 1 and 2 from b, so they cannot serve as unique keys.
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 1, 2}));
    EXPECT_EQ(merged->segments()[2].start, 30.0f);  // times are taken as they are

    const auto t = merged->timings();
    // The earliest start is 100 and the latest end 104 + 5 = 109. Audio length and decoding loops
    // are added up, while modelLoading stays 5 instead of becoming 10, and the specialization time
    // of 3 is not carried over.
    EXPECT_EQ(t.pipelineStart, 100);
    EXPECT_EQ(t.fullPipeline, 9);  // span 109 - 100 is shorter than the sum 10
    EXPECT_EQ(t.inputAudioSeconds, 60);
    EXPECT_EQ(t.modelLoading, 5);
    EXPECT_EQ(t.totalDecodingLoops, 20);
    EXPECT_EQ(t.encoderSpecializationTime, 0);

    // With a gap between the runs the span is 125 - 100 = 25, so the sum, 5 + 5, is the smaller
    // figure and wins.
    auto far = result("two", {}, "en", 120, 5);
    EXPECT_EQ(TranscriptionUtilities::mergeTranscriptionResults({a, far})->timings().fullPipeline, 10);

    // The inputs are not changed.
    EXPECT_EQ(a->segments()[1].id, 0);
    EXPECT_EQ(b->seekTime(), 30.0f);
}

TEST(MergeTranscriptionResults, ConfirmedWordsMakeTheText) {
    auto a = result("ignored", {}, "en", 0, 1);
    // Words are joined without a separator, as they bring their own leading spaces, and replace
    // the result's text. An empty list still counts as given and yields empty text.
    auto merged = TranscriptionUtilities::mergeTranscriptionResults(
        {a}, std::vector<WordTiming>{w(" Hello"), w(" world")});
    EXPECT_EQ(merged->text(), " Hello world");
    EXPECT_EQ(TranscriptionUtilities::mergeTranscriptionResults({a}, std::vector<WordTiming>{})->text(), "");
}

TEST(TranscriptionUtilities, SegmentShifts) {
    TranscriptionSegment s = seg(0.2f, 1.0f);
    s.words = std::vector<WordTiming>{w("a", 0.2f, 0.6f)};
    // A float shift is in seconds and an int64_t shift in samples, so the argument type picks the
    // overload. At 16000 samples per second, 1.5 s moves seek by 24000, and 8000 samples move the
    // times by 0.5 s. Word times move along with the segment.
    auto byTime = TranscriptionUtilities::updateSegmentTimings(s, 1.5f);
    EXPECT_EQ(byTime.seek, 24000);
    EXPECT_FLOAT_EQ(byTime.start, 1.7f);
    EXPECT_FLOAT_EQ(byTime.end, 2.5f);
    EXPECT_FLOAT_EQ((*byTime.words)[0].start, 1.7f);
    auto bySamples = TranscriptionUtilities::updateSegmentTimings(seg(0.2f, 1.0f), int64_t{8000});
    EXPECT_EQ(bySamples.seek, 8000);
    EXPECT_FLOAT_EQ(bySamples.start, 0.7f);
    EXPECT_FLOAT_EQ(bySamples.end, 1.5f);
    EXPECT_FALSE(bySamples.words);

    // An infinite shift has no sample count, so it is refused before any conversion to an integer.
    EXPECT_THROW(TranscriptionUtilities::updateSegmentTimings(s, std::numeric_limits<float>::infinity()),
                 std::invalid_argument);
    TranscriptionSegment late = s;
    // Adding one sample to the largest int64_t would be signed overflow, which is undefined in
    // C++, so it must be detected beforehand.
    late.seek = std::numeric_limits<int64_t>::max();
    EXPECT_THROW(TranscriptionUtilities::updateSegmentTimings(late, int64_t{1}), std::overflow_error);
}

TEST(TranscriptionUtilities, FormatSegments) {
    // Of the two spaces after the bracket, one is the separator and the other belongs to the text.
    EXPECT_EQ(TranscriptionUtilities::formatSegments({seg(0, 2.5f, " Olá")}, true),
              (std::vector<std::string>{"[0.00 --> 2.50]  Olá"}));
    EXPECT_EQ(TranscriptionUtilities::formatSegments({seg(0, 2.5f, " Olá")}, false),
              (std::vector<std::string>{" Olá"}));
    EXPECT_TRUE(TranscriptionUtilities::formatSegments({}, true).empty());
}

TEST(TranscriptionUtilities, WordListComparison) {
    // Words match regardless of case and punctuation, so "Hello," equals "hello" and "world"
    // equals "World!"; the third pair differs and ends the prefix.
    std::vector<WordTiming> first = {w("Hello,", 0, 1), w("world", 1, 2), w("again")};
    std::vector<WordTiming> second = {w("hello", 5, 6), w("World!", 6, 7), w("now")};
    auto prefix = TranscriptionUtilities::findLongestCommonPrefix(first, second);
    ASSERT_EQ(prefix.size(), 2u);
    EXPECT_EQ(prefix[0].word, "hello");
    EXPECT_EQ(prefix[0].start, 5);  // the second list's timings
    // The suffix is what remains of the second list after the common prefix; with nothing in
    // common, as in the last check, that is all three words.
    auto suffix = TranscriptionUtilities::findLongestDifferentSuffix(first, second);
    ASSERT_EQ(suffix.size(), 1u);
    EXPECT_EQ(suffix[0].word, "now");
    EXPECT_TRUE(TranscriptionUtilities::findLongestCommonPrefix({w("a")}, {w("b")}).empty());
    EXPECT_TRUE(TranscriptionUtilities::findLongestCommonPrefix(first, {}).empty());
    EXPECT_EQ(TranscriptionUtilities::findLongestDifferentSuffix({w("b")}, second).size(), 3u);
}

TEST(TranscriptionUtilities, TextHelpers) {
    // Letters are lowered, accented ones included; a hyphen becomes a space while an apostrophe
    // vanishes; runs of whitespace shrink to one space and the ends are trimmed.
    const std::pair<const char*, const char*> cases[] = {
        {"  Hello,   World!  ", "hello world"},
        {"Re-run", "re run"},
        {"Well-Known,", "well known"},
        {"don't", "dont"},
        {"Ação — É\n", "ação é"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalized(in), out) << in;

    EXPECT_EQ(trimmingSpecialTokenCharacters("<|en|>"), "en");
    // Marker characters are removed at the ends only, so those in the middle stay.
    EXPECT_EQ(trimmingSpecialTokenCharacters("a<|>b"), "a<|>b");
    EXPECT_EQ(trimmingSpecialTokenCharacters("<||>"), "");

    // The end and text differ from both entries; the equal start, 3, is enough for a match.
    EXPECT_TRUE(contains({seg(1, 2), seg(3, 4, "other")}, seg(3, 9, "different")));
    EXPECT_FALSE(contains({}, seg(3, 4)));

    auto r1 = result("a", {}, "en", 0, 1);
    std::vector<TranscriptionOutcome> outcomes = {
        std::vector<std::shared_ptr<TranscriptionResult>>{r1, r1},
        std::make_exception_ptr(std::runtime_error("failed")),
        std::vector<std::shared_ptr<TranscriptionResult>>{},
    };
    // Positions are kept: a failure becomes an empty optional in its slot, while a success without
    // results stays a present, empty list.
    auto optional = toOptionalArrays(outcomes);
    ASSERT_EQ(optional.size(), 3u);
    EXPECT_EQ(optional[0]->size(), 2u);
    EXPECT_FALSE(optional[1]);
    EXPECT_TRUE(optional[2]->empty());
}
