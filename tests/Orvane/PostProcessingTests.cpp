#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Orvane/Orvane.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/PyannoteDiarizerActor.h"
#include "Orvane/Pyannote/SpeakerEmbedderModel.h"
#include "tests/support/LogCapture.h"

using namespace orvane;

namespace {

// A grid of one frame per second: windows of 10 frames (10 s), 3 windows per 30-s chunk.
constexpr int64_t kFrames = 10;
PyannoteDiarizerActor::FrameGrid grid(int64_t chunks = 1) {
    PyannoteDiarizerActor::FrameGrid g;
    g.frameRate = 1.0f;
    g.windowsLength = 10.0f;
    g.chunkCount = chunks;
    return g;
}

SpeakerEmbedding embedding(int64_t window, int64_t cluster, std::vector<int64_t> activeAt, int64_t speaker = 0) {
    SpeakerEmbedding e;
    e.embedding = {1.0f, 0.0f};
    e.activeFrames.assign(kFrames, 0.0f);
    for (int64_t f : activeAt) e.activeFrames[static_cast<size_t>(f)] = 1.0f;
    e.windowIndex = window;
    e.speakerIndex = speaker;
    e.clusterId = cluster;
    e.nonOverlappedFrameRatio = 1.0f;
    return e;
}

DiarizationResult run(const std::vector<SpeakerEmbedding>& embeddings, bool exclusive = true,
                      std::map<int64_t, std::vector<float>> centroids = {}, int64_t chunks = 1) {
    return PyannoteDiarizerActor::postProcess(embeddings, centroids, grid(chunks), exclusive);
}

std::vector<int64_t> activeFrames(const DiarizationResult& r, size_t speaker) {
    std::vector<int64_t> frames;
    const auto& row = r.binaryMatrix().at(speaker);
    for (size_t t = 0; t < row.size(); ++t) {
        if (row[t] == 1) frames.push_back(static_cast<int64_t>(t));
    }
    return frames;
}

}  // namespace

TEST(PostProcessingTest, NoEmbeddingsGiveTheEmptyResultWithTheModelFrameRate) {
    const auto r = run({}, true, {{0, {1.0f, 2.0f}}});
    EXPECT_EQ(r.speakerCount(), 0);
    EXPECT_EQ(r.totalFrames(), 0);
    EXPECT_TRUE(r.binaryMatrix().empty());
    EXPECT_TRUE(r.segments.empty());
    EXPECT_TRUE(r.speakerCentroidEmbeddings.empty());  // the given centroids are not used
    EXPECT_FLOAT_EQ(r.frameRate(), 1.0f);
    EXPECT_EQ(r.timings, nullptr);
}

TEST(PostProcessingTest, OneWindowOneSpeakerMarksExactlyItsActiveFrames) {
    tessar::test::LogCapture log;
    const std::map<int64_t, std::vector<float>> centroids{{0, {0.5f, 0.5f}}};
    const auto r = run({embedding(0, 0, {2, 3, 4, 5})}, true, centroids, 2);
    EXPECT_EQ(r.speakerCount(), 1);
    EXPECT_EQ(r.totalFrames(), kFrames * 3 * 2);  // F x windows per chunk x chunks of the whole audio
    EXPECT_EQ(activeFrames(r, 0), (std::vector<int64_t>{2, 3, 4, 5}));
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].startFrame(), 2);
    EXPECT_EQ(r.segments[0].endFrame(), 6);
    EXPECT_FLOAT_EQ(r.segments[0].startTime, 2.0f);
    EXPECT_EQ(r.speakerCentroidEmbeddings, centroids);
    EXPECT_EQ(r.timings, nullptr);
    EXPECT_TRUE(log.contains("[PyannoteDiarizer] Speakers: 1, maxChunks: 2, framesPerWindow 10"));
    EXPECT_TRUE(log.contains("[Orvane] Post processing time: "));
}

TEST(PostProcessingTest, SharesOfTheCoveringWindowsRoundHalfAwayFromZero) {
    // Windows start at frames 0, 1 and 2: frame 2 is covered by all three, frame 1 by the first two.
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> active;  // (window, frame inside the window)
        int64_t frame;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"two of three windows", {{0, 2}, {1, 1}}, 2, true},
        {"one of three windows", {{0, 2}}, 2, false},
        {"one of two windows (share 0.5)", {{0, 1}}, 1, true},
        {"two of two windows", {{0, 1}, {1, 0}}, 1, true},
    };
    for (const auto& c : cases) {
        std::vector<SpeakerEmbedding> embeddings;
        for (int64_t w = 0; w < 3; ++w) {
            std::vector<int64_t> frames;
            for (const auto& [window, f] : c.active) {
                if (window == w) frames.push_back(f);
            }
            embeddings.push_back(embedding(w, 0, frames));
        }
        for (bool exclusive : {true, false}) {
            const auto r = run(embeddings, exclusive);
            EXPECT_EQ(r.binaryMatrix().at(0).at(static_cast<size_t>(c.frame)), c.expected ? 1 : 0)
                << c.name << (exclusive ? " exclusive" : "");
        }
    }
}

TEST(PostProcessingTest, ReconciliationOfSpeakersWithEqualShares) {
    // Two local speakers of one window, both active on frames 3 and 4: the window counts once.
    const std::vector<SpeakerEmbedding> embeddings = {embedding(0, 1, {3, 4}, 1), embedding(0, 0, {3, 4}, 0)};
    const auto overlapping = run(embeddings, false);
    EXPECT_EQ(activeFrames(overlapping, 0), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(activeFrames(overlapping, 1), (std::vector<int64_t>{3, 4}));
    const auto exclusive = run(embeddings, true);
    EXPECT_EQ(activeFrames(exclusive, 0), (std::vector<int64_t>{3, 4}));  // the lower id wins the tie
    EXPECT_TRUE(activeFrames(exclusive, 1).empty());
    ASSERT_EQ(exclusive.segments.size(), 1u);
}

TEST(PostProcessingTest, TwoLocalSpeakersInOneClusterCountTwice) {
    // Speaker 0 holds both local speakers of window 0 on frame 4 (share 2); speakers 1 and 2 exist
    // with share 0 there.
    const std::vector<SpeakerEmbedding> embeddings = {embedding(0, 0, {4}, 0), embedding(0, 0, {4}, 1),
                                                      embedding(0, 2, {7}, 2), embedding(20, 1, {}, 0)};
    const auto overlapping = run(embeddings, false);
    EXPECT_EQ(overlapping.binaryMatrix().at(0).at(4), 1);
    EXPECT_EQ(overlapping.binaryMatrix().at(1).at(4), 1);  // the lowest id among the zero shares
    EXPECT_EQ(overlapping.binaryMatrix().at(2).at(4), 0);
    const auto exclusive = run(embeddings, true);
    EXPECT_EQ(exclusive.binaryMatrix().at(0).at(4), 1);
    EXPECT_EQ(exclusive.binaryMatrix().at(1).at(4), 0);
    EXPECT_EQ(exclusive.binaryMatrix().at(2).at(7), 1);
}

TEST(PostProcessingTest, InvalidClusterIdsAreLoggedAndDoNotCountTheirWindow) {
    tessar::test::LogCapture log;
    // The unclustered embedding of window 1 would otherwise halve speaker 0's share on frames 1..9.
    const auto r = run({embedding(1, -1, {}), embedding(0, 0, {5, 6})});
    EXPECT_TRUE(log.contains("[PyannoteDiarizer] Invalid clusterId: -1, speakerCount: 1"));
    EXPECT_EQ(activeFrames(r, 0), (std::vector<int64_t>{5, 6}));

    const std::map<int64_t, std::vector<float>> centroids{{3, {1.0f}}};
    const auto none = run({embedding(0, -1, {1}), embedding(2, -1, {2})}, true, centroids);
    EXPECT_EQ(none.speakerCount(), 0);
    EXPECT_EQ(none.totalFrames(), 0);
    EXPECT_TRUE(none.segments.empty());
    EXPECT_EQ(none.speakerCentroidEmbeddings, centroids);
}

TEST(PostProcessingTest, FramesOffTheGridAreLoggedAndSkipped) {
    tessar::test::LogCapture log;
    const auto r = run({embedding(25, 0, {0, 4, 5, 9})});
    EXPECT_EQ(r.totalFrames(), 30);
    EXPECT_EQ(activeFrames(r, 0), (std::vector<int64_t>{25, 29}));
    EXPECT_TRUE(
        log.contains("Frame counter index out of range: 30 not in [0, 30), startOffset: 25, index: 5, windowIndex: 25"));
    EXPECT_FALSE(log.contains("not in [0, 30), startOffset: 25, index: 4,"));
}

TEST(PostProcessingTest, MalformedWindowLengthIsAClearError) {
    const std::vector<SpeakerEmbedding> one = {embedding(0, 0, {1})};
    for (float length : {0.0f, -10.0f, std::numeric_limits<float>::quiet_NaN(), 1e-9f}) {
        auto g = grid();
        g.windowsLength = length;
        try {
            PyannoteDiarizerActor::postProcess(one, {}, g, true);
            ADD_FAILURE() << "accepted window length " << length;
        } catch (const OrvaneError& e) {
            EXPECT_EQ(e.kind(), OrvaneError::Kind::invalidModelOutput) << length;
        }
        // Without embeddings there is no grid to build.
        EXPECT_EQ(PyannoteDiarizerActor::postProcess({}, {}, g, true).speakerCount(), 0);
    }
}

TEST(PostProcessingTest, SegmentsFollowTheBinaryMatrixAcrossWindows) {
    // Speaker 0 talks in window 0 (frames 0..9), speaker 1 in window 2 (frames 2..11): where both
    // windows count, a speaker active in one of them has a share of 0.5, which still counts.
    const auto r = run({embedding(0, 0, {0, 1, 2, 3, 4, 5}), embedding(2, 1, {6, 7, 8, 9})});
    EXPECT_EQ(activeFrames(r, 0), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(activeFrames(r, 1), (std::vector<int64_t>{8, 9, 10, 11}));
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[0].speaker, SpeakerInfo::speaker(0));
    EXPECT_EQ(r.segments[1].speaker, SpeakerInfo::speaker(1));
    EXPECT_EQ(r.segments[1].startFrame(), 8);
    EXPECT_EQ(r.segments[1].endFrame(), 12);
}

TEST(PostProcessingTest, NothingIsActivePastTheEndOfTheAudio) {
    // One frame per second; every window says its speaker talks in all of its frames, padding
    // included, as a segmenter does on the zeros that fill the last chunk.
    struct Case {
        float audioSeconds;
        int64_t chunks;
        std::vector<int64_t> windows;
        int64_t activeFrames;  // frames that start before the audio ends
    };
    const Case cases[] = {
        {0.5f, 1, {0}, 1},
        {30.05f, 2, {0, 10, 20, 30}, 31},
        {20.0f, 1, {0, 10, 20}, 20},
    };
    const std::vector<int64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audioSeconds);
        std::vector<SpeakerEmbedding> embeddings;
        for (int64_t w : c.windows) embeddings.push_back(embedding(w, 0, all));
        auto g = grid(c.chunks);
        g.audioSeconds = c.audioSeconds;
        auto r = PyannoteDiarizerActor::postProcess(embeddings, {}, g, true);
        EXPECT_EQ(r.totalFrames(), 30 * c.chunks);  // the grid stays whole chunks
        EXPECT_EQ(static_cast<int64_t>(activeFrames(r, 0).size()), c.activeFrames);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_FLOAT_EQ(r.segments[0].startTime, 0.0f);
        EXPECT_FLOAT_EQ(r.segments[0].endTime, c.audioSeconds);

        // Segments built again later, and the RTTM lines made from them, keep that end.
        r.updateSegments(2.0f);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_FLOAT_EQ(r.segments[0].endTime, c.audioSeconds);
        const auto lines = Orvane::generateRTTM(r, SpeakerInfoStrategy::segment(), std::nullopt, "call");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FLOAT_EQ(lines[0].startTime + lines[0].duration, c.audioSeconds);
    }
}
