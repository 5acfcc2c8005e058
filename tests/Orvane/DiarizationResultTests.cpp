/*
 * Follows diarization output from a speaker-by-frame matrix to segments, then to words with
 * speakers and finally to RTTM lines. Helpers build words and transcript segments from literal
 * times, so overlaps can be worked out by hand. Several cases sit exactly on a limit, such as a
 * gap equal to the threshold, to pin down which side it falls on. JSON and text forms are compared
 * literally because other programs may read them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Orvane/DiarizationResult.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/RTTMLine.h"

using namespace orvane;

namespace {

// The end frame is exclusive: {0, 0, 2} covers frames 0 and 1.
struct SegView {
    int64_t speaker, start, end;
    bool operator==(const SegView&) const = default;
};

// Usable only when each segment has exactly one speaker, because the id is dereferenced without a
// check.
std::vector<SegView> view(const DiarizationResult& r) {
    std::vector<SegView> v;
    for (const auto& s : r.segments) v.push_back({*s.speaker.speakerId(), s.startFrame(), s.endFrame()});
    return v;
}

narvox::WordTiming word(std::string w, float s, float e) {
    narvox::WordTiming t;
    t.word = std::move(w);
    t.start = s;
    t.end = e;
    return t;
}

narvox::TranscriptionSegment segment(int64_t id, std::vector<narvox::WordTiming> words) {
    narvox::TranscriptionSegment s;
    s.id = id;
    if (!words.empty()) {
        // Takes the outer times from the first and last word, so words must be given in time
        // order, and must read them before the vector is moved. Without words the times stay at
        // their defaults.
        s.start = words.front().start;
        s.end = words.back().end;
        s.words = std::move(words);
    }
    return s;
}

}  // namespace

TEST(DiarizationResultTest, SegmentsFromBinaryMatrix) {
    // Rows are speakers, columns are frames, and the rate is 2 frames per second. Both speakers
    // are active in frame 1, so their segments overlap, and the list is ordered by start rather
    // than by speaker.
    DiarizationResult r({{1, 1, 0, 0, 1}, {0, 1, 1, 0, 0}}, 2.0f);
    EXPECT_EQ(r.speakerCount(), 2);
    EXPECT_EQ(r.totalFrames(), 5);
    r.updateSegments(0);
    EXPECT_EQ(view(r), (std::vector<SegView>{{0, 0, 2}, {1, 1, 3}, {0, 4, 5}}));
    // Frames become seconds by dividing by the rate: 1 / 2 = 0.5 and 3 / 2 = 1.5.
    EXPECT_FLOAT_EQ(r.segments[1].startTime, 0.5f);
    EXPECT_FLOAT_EQ(r.segments[1].endTime, 1.5f);

    struct Case { float offset; std::vector<SegView> want; };
    // The pause covers frames 2 and 3, which is one second. An offset of 1.0 bridges it because
    // the limit is inclusive, 0.5 does not, and a negative offset behaves like zero.
    for (const auto& c : std::vector<Case>{{1.0f, {{0, 0, 5}}}, {0.5f, {{0, 0, 2}, {0, 4, 5}}}, {-3, {{0, 0, 2}, {0, 4, 5}}}}) {
        DiarizationResult one({{1, 1, 0, 0, 1}}, 2.0f);
        one.updateSegments(c.offset);
        EXPECT_EQ(view(one), c.want) << c.offset;
    }
    // Only the value 1 counts as active, so the 2 in the first row opens no segment. Empty and
    // silent rows add nothing but still take up a speaker index.
    DiarizationResult other({{2, 1, 1}, {}, {1, 0, 0}, {0, 0, 0}}, 1.0f);
    other.updateSegments(0);
    EXPECT_EQ(view(other), (std::vector<SegView>{{2, 0, 1}, {0, 1, 3}}));

    // With no matrix to rebuild from, updateSegments must leave the given segments in place.
    DiarizationResult noMatrix(0, 0, 1.0f, {SpeakerSegment::fromTimes(SpeakerInfo::speaker(3), 0, 1, 1)});
    noMatrix.updateSegments(0);
    EXPECT_EQ(noMatrix.segments.size(), 1u);
}

TEST(DiarizationResultTest, CentroidsAndSpeakerInfo) {
    DiarizationResult r(2, 0, 1, {}, nullptr, {{0, {3, 4}}, {1, {3, 4}}, {2, {1, 0}}, {3, {0, 1}}, {4, {-1, 0}}, {5, {1}}});
    EXPECT_FLOAT_EQ(*r.centroidCosineDistance(0, 1), 0);
    EXPECT_FLOAT_EQ(*r.centroidCosineDistance(2, 3), 1);
    EXPECT_FLOAT_EQ(*r.centroidCosineDistance(2, 4), 2);
    // An unknown speaker, or centroids of different lengths as in the next check, gives no value
    // rather than a neutral distance.
    EXPECT_FALSE(r.centroidCosineDistance(2, 9));
    EXPECT_FALSE(r.centroidCosineDistance(2, 5));
    // A zero vector has no direction, so its distance is the neutral 1 and the tie goes to the
    // lowest speaker id.
    EXPECT_EQ(r.nearestSpeakerCentroid({0, 0}), (std::pair<int64_t, float>{0, 1}));
    EXPECT_EQ(r.nearestSpeakerCentroid({-2, 0})->first, 4);
    // Speaker 5 has the only centroid of length 1, so it is the only one that can match a vector
    // of that length.
    EXPECT_EQ(r.nearestSpeakerCentroid({7})->first, 5);
    EXPECT_FALSE(r.nearestSpeakerCentroid({}));

    EXPECT_EQ(SpeakerInfo::multiple({0, 2}).description(), "Multiple Speakers: [0, 2]");
    EXPECT_EQ(SpeakerInfo::speaker(3).description(), "Speaker 3");
    EXPECT_EQ(SpeakerInfo::noMatch().description(), "No Speaker Matched");
    for (const auto& info : {SpeakerInfo::noMatch(), SpeakerInfo::multiple({1, 2}), SpeakerInfo::speaker(7)})
        EXPECT_EQ(SpeakerInfo::fromJSON(info.toJSON()), info);
    EXPECT_EQ(SpeakerInfo::speaker(7).toJSON().dump(), R"({"speakerId":{"_0":7}})");
    // Extra keys that name no case are ignored, but two known cases together, as below, are
    // ambiguous and must throw.
    EXPECT_EQ(SpeakerInfo::fromJSON(nlohmann::ordered_json::parse(R"({"speakerId":{"_0":4},"x":1})")), SpeakerInfo::speaker(4));
    try {
        SpeakerInfo::fromJSON(nlohmann::ordered_json::parse(R"({"noMatch":{},"speakerId":{"_0":1}})"));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
    SpeakerWordTiming swt{word(" hi", 1, 2), SpeakerInfo::speaker(1)};
    EXPECT_EQ(SpeakerWordTiming::fromJSON(swt.toJSON()), swt);

    auto seg = SpeakerSegment::fromTranscription(segment(0, {}), {}, 10);
    EXPECT_EQ(seg.speaker, SpeakerInfo::noMatch());
    EXPECT_EQ(seg.startTime, 0);
    // The transcript segment carries no times, so 1.00 and 2.25 come from the words. description()
    // trims the outer whitespace, while text() keeps it.
    auto said = SpeakerSegment::fromTranscription(segment(0, {}), {{word(" 100%", 1, 1.5f), SpeakerInfo::speaker(1)},
                                                                   {word(" sure\t", 1.5f, 2.25f), SpeakerInfo::speaker(1)}}, 10);
    EXPECT_EQ(said.description(), "Speaker 1 [1.00-2.25s]: 100% sure");
    EXPECT_EQ(said.text(), " 100% sure\t");
}

TEST(WordAttributionTest, PicksSpeakerByOverlap) {
    DiarizationResult r({}, 10.0f);
    // At 10 frames per second speaker 0 holds 0 to 2 s and 5 to 6 s, and speaker 1 holds 1.5 to 4
    // s. The first transcript segment runs from 1 to 3 s, sharing 1 s with speaker 0 and 1.5 s
    // with speaker 1, so speaker 1 wins.
    r.segments = {SpeakerSegment::fromFrames(SpeakerInfo::speaker(0), 0, 20, 10),
                  SpeakerSegment::fromFrames(SpeakerInfo::speaker(1), 15, 40, 10),
                  SpeakerSegment::fromFrames(SpeakerInfo::speaker(0), 50, 60, 10)};
    std::vector<narvox::TranscriptionSegment> transcript = {
        segment(0, {word(" one", 1.0f, 2.0f), word(" two", 2.05f, 3.0f)}),  // both strategies: speaker 1
        segment(1, {}),                                                       // no words: dropped
        segment(2, {word(" late", 4.2f, 4.8f)}),                              // overlaps nothing: inherits 1
        segment(3, {word(" touch", 6.0f, 6.5f)}),                            // touches speaker 0 at frame 60
    };
    for (auto strategy : {SpeakerInfoStrategy::segment(), SpeakerInfoStrategy::subsegment()}) {
        auto out = r.addSpeakerInfo({transcript, {}}, strategy);
        ASSERT_EQ(out.size(), 2u);
        // The second, empty transcript keeps its place, so results still line up with the inputs
        // by index.
        EXPECT_TRUE(out[1].empty());
        ASSERT_EQ(out[0].size(), 3u);
        EXPECT_EQ(out[0][0].speaker, SpeakerInfo::speaker(1));
        EXPECT_EQ(out[0][1].speaker, SpeakerInfo::speaker(1));
        EXPECT_EQ(out[0][2].speaker, SpeakerInfo::speaker(0));
        EXPECT_EQ(out[0][0].speakerWords.size(), 2u);
        EXPECT_EQ(out[0][0].speakerWords[1].speaker, SpeakerInfo::speaker(1));
    }
    DiarizationResult empty({}, 10.0f);
    // Without diarized segments there is neither an overlap nor an earlier speaker to inherit.
    auto none = empty.addSpeakerInfo({transcript}, SpeakerInfoStrategy::segment());
    EXPECT_EQ(none[0][0].speaker, SpeakerInfo::noMatch());
    EXPECT_TRUE(r.addSpeakerInfo({}, SpeakerInfoStrategy::segment()).empty());

    std::vector<narvox::WordTiming> words{word("a", 0, 0.5f), word("b", 0.75f, 1.0f)};
    // The pause between the words is 0.25 s. It splits them at a threshold of 0.15 but not at
    // 0.25, so a pause must exceed the threshold to split.
    EXPECT_EQ(DiarizationResult::groupWordsIntoSubsegments(words, 0.15f).size(), 2u);
    auto joined = DiarizationResult::groupWordsIntoSubsegments(words, 0.25f);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].text, "ab");
    EXPECT_FLOAT_EQ(joined[0].end, 1.0f);

    EXPECT_EQ(SpeakerInfoStrategy::fromString("SUBSEGMENT"), SpeakerInfoStrategy::subsegment(0.15f));
    EXPECT_EQ(SpeakerInfoStrategy::fromString("Segment"), SpeakerInfoStrategy::segment());
    EXPECT_FALSE(SpeakerInfoStrategy::fromString("sub-segment"));
}

TEST(RTTMLineTest, TurnsFromWords) {
    std::vector<WordWithSpeaker> words{{word(" Hello", 0.0f, 0.4f), 0}, {word(" world", 0.45f, 0.9f), 0},
                                       {word(" Bye", 1.2f, 1.5f), 1}};
    // Consecutive words of one speaker become one turn. Its duration runs from the first start to
    // the last end, 0.9 - 0.0 here, so the short pause between the words is included.
    auto lines = RTTMLine::fromWords(words, "meeting");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].description(), "SPEAKER meeting 1 0.000 0.900 Hello world <NA> A <NA> <NA>");
    EXPECT_EQ(lines[1].description(), "SPEAKER meeting 1 1.200 0.300 Bye <NA> B <NA> <NA>");

    // A word without a speaker is dropped but still ends the turn, so speaker 0 gets two lines
    // instead of one that spans the gap.
    auto split = RTTMLine::fromWords({{word("a", 0, 1), 0}, {word("x", 1, 2), std::nullopt}, {word("b", 2, 3), 0}}, "f");
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[1].orthography, "b");
    EXPECT_TRUE(RTTMLine::fromWords({{word("x", 1, 2), std::nullopt}}, "f").empty());
    // Names wrap after 26 letters: 27 modulo 26 is 1, which is B.
    EXPECT_EQ(RTTMLine::speakerNameFor(27), "B");
    EXPECT_EQ(RTTMLine::speakerNameFor(-1), "UNKNOWN");
}

TEST(OrvaneErrorTest, MessageIsTheDescription) {
    for (const auto& e : {OrvaneError::modelUnavailable("Pyannote models are not loaded"), OrvaneError::generic(""),
                          OrvaneError::invalidModelOutput("Missing required segmenter model output")}) {
        // Both accessors must give the same text, also for an empty message.
        EXPECT_EQ(e.errorDescription(), e.what());
        EXPECT_TRUE(e.failureReason().empty());
    }
    EXPECT_EQ(OrvaneError::invalidConfiguration("x").kind(), OrvaneError::Kind::invalidConfiguration);
}
