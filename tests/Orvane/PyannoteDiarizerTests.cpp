/*
 * These tests drive PyannoteDiarizerActor from raw samples to speaker segments, on small randomly
 * filled model bundles or on segmenter subclasses that script the outputs. A config ties a
 * segmenter, an embedder and a clusterer together. During a run the segmenter yields chunk outputs
 * into a stream, embedder workers take them from it, and clustering and post-processing turn the
 * embeddings into the result. The bundle files are shared by the whole program, and actors built
 * from the same config also share its models and clusterer. Most checks look at the result, the
 * timings and the reported progress; a few call initialize and reset directly to stop a run
 * halfway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "Narvox/Utilities/TaskCancellation.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/DiarizerConfig.h"
#include "Orvane/Pyannote/PyannoteDiarizerActor.h"
#include "Orvane/Pyannote/SpeakerEmbedderModel.h"
#include "Orvane/Pyannote/SpeakerSegmenterModel.h"
#include "Orvane/Pyannote/VBxClustering.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

using namespace orvane;
using sonavel::test::TempDir;

namespace {

constexpr auto kCpu = platform::MLComputeUnits::cpuOnly;

// Tiny random bundles, written once for the whole test program.
const platform::runtime::SpeakerBundlePaths& bundlePaths() {
    // Both statics are set up on the first call only, dir before paths because the lambda writes
    // into dir. They have to be static: the returned paths are used by later tests, long after the
    // first call has ended.
    static TempDir dir;
    static const auto paths = [] {
        // The writer and the path lookup must get the same dims, so they are taken once and passed
        // to both.
        const auto dims = platform::runtime::tinySpeakerDims();
        platform::runtime::writeRandomSpeakerBundles(dir.path(), dims, 3);
        return platform::runtime::speakerBundlePaths(dir.path(), dims);
    }();
    return paths;
}

// Each call builds new model objects over the same files. Two configs therefore never share a
// loaded embedder; a test that needs shared models has to reuse one config.
std::shared_ptr<SpeakerEmbedderModel> makeEmbedder() {
    const auto& p = bundlePaths();
    return std::make_shared<SpeakerEmbedderModel>(p.embedder, kCpu,
                                                  std::make_shared<SpeakerPreEmbedderModel>(p.preprocessor, kCpu),
                                                  std::make_shared<PLDAEmbedderModel>(p.plda, kCpu));
}

// The default of 2 workers is read back by the end-to-end test as numberOfSegmenterWorkers, so
// changing it here changes that expectation too.
std::shared_ptr<SpeakerSegmenterModel> makeSegmenter(int64_t workers = 2) {
    return std::make_shared<SpeakerSegmenterModel>(bundlePaths().segmenter, 16000, workers, false, kCpu);
}

// A null segmenter means the real one with its default workers. An empty embedderWorkers leaves
// the count to the actor, which picks it from the length of the audio. The clusterer is new for
// each config, so its embeddings are not mixed with those of another test.
DiarizerConfig makeConfig(std::shared_ptr<SpeakerSegmenterModel> segmenter = nullptr,
                          std::optional<int64_t> embedderWorkers = std::nullopt) {
    DiarizerConfig config;
    config.segmenterModel = segmenter ? std::move(segmenter) : makeSegmenter();
    config.embedderModel = makeEmbedder();
    config.clusterer = std::make_shared<VBxClustering>();
    config.concurrentEmbedderWorkers = embedderWorkers;
    return config;
}

// Yields one placeholder output (no features) per chunk without running the model, so that the
// embedder rejects every output; optionally slowly, watching cancellation like the real one.
class PlaceholderSegmenter : public SpeakerSegmenterModel {
public:
    // The base still gets the real bundle path because only predict is replaced: loading stays the
    // base's job, and the load-time test needs it to take measurable time.
    explicit PlaceholderSegmenter(std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : SpeakerSegmenterModel(bundlePaths().segmenter, 16000, 1, false, kCpu), delay_(delay) {}

    void predict(const std::vector<float>& audioArray, const SpeakerSegmenterStream::Continuation& out,
                 int64_t) override {
        const auto n = static_cast<int64_t>(audioArray.size());
        // Empty audio yields nothing and never reaches maxChunks. For 45 s, n is 720000 and two
        // chunks come out.
        for (int64_t c = 0; c < (n == 0 ? 0 : maxChunks(n)); ++c) {
            // Cancellation is checked before the wait and the yield, so a cancelled run adds at
            // most the output already under way. The reset test relies on this to see fewer than
            // 20 outputs.
            if (narvox::TaskCancellation::isCancelled()) break;
            std::this_thread::sleep_for(delay_);
            // The last chunk may be short: with 720000 samples, chunk 1 gets min(480000, 240000)
            // samples, which is reported as 15 s.
            const auto length = std::min<int64_t>(480000, n - c * 480000);
            out.yield(SpeakerSegmenterOutput(nullptr, c, platform::MLMultiArray(), 30,
                                             static_cast<float>(length) / 16000.0f, 58.9f, 16000.0f));
            ++yielded;
        }
        // The stream is finished after a cancelled loop as well, so that workers reading it see
        // its end instead of waiting for another output.
        out.finish();
    }
    std::atomic<int> yielded{0};

private:
    std::chrono::milliseconds delay_;
};

// Runs the real model, then replaces one chunk's output with a placeholder, or fails after the
// first output.
class ScriptedSegmenter : public SpeakerSegmenterModel {
public:
    ScriptedSegmenter(int64_t placeholderChunk, bool failAfterFirst)
        : SpeakerSegmenterModel(bundlePaths().segmenter, 16000, 1, false, kCpu),
          placeholderChunk_(placeholderChunk),
          failAfterFirst_(failAfterFirst) {}

    void predict(const std::vector<float>& audioArray, const SpeakerSegmenterStream::Continuation& out,
                 int64_t windowPadding) override {
        auto [inner, innerOut] = SpeakerSegmenterStream::makeStream();
        // The base model runs to its end before anything reads inner, so inner has to hold all
        // outputs of the audio. The loop below then ends because the base finishes innerOut.
        SpeakerSegmenterModel::predict(audioArray, innerOut, windowPadding);
        while (auto output = inner.next()) {
            // Chunk indices start at 0, so a placeholderChunk of -1 matches none and every output
            // passes through unchanged.
            if (output->chunkIndex() == placeholderChunk_) {
                // The placeholder keeps the chunk's index, length and rate and loses only its
                // features. The embedder then fails on this output alone, while the outputs around
                // it keep their place.
                out.yield(SpeakerSegmenterOutput(nullptr, output->chunkIndex(), platform::MLMultiArray(), 30,
                                                 output->waveformLength(), output->modelSampleRate(), 16000.0f));
            } else {
                out.yield(*output);
            }
            if (failAfterFirst_) {
                failAfterFirst_ = false;  // only the first run fails
                // The stream is closed before the throw so that its readers can end. The error
                // itself reaches the caller by another way, through the run task that called
                // predict.
                out.finish();
                throw OrvaneError::generic("segmenter broke down");
            }
        }
        out.finish();
    }

private:
    int64_t placeholderChunk_;
    bool failAfterFirst_;
};

// A fixed seed gives the same samples on every run with one standard library. The sequence of
// std::normal_distribution differs between libraries, so tests should not depend on exact values
// drawn here.
std::vector<float> noise(double seconds, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> x(static_cast<size_t>(seconds * 16000.0));
    for (auto& v : x) v = d(rng);
    return x;
}

// Segments are compared by speaker and frame range only. Times are left out, as they follow from
// the frames, and whole vectors of views can be compared with one EXPECT_EQ.
struct SegView {
    int64_t speaker, start, end;
    bool operator==(const SegView&) const = default;
};

std::vector<SegView> view(const std::vector<SpeakerSegment>& segments) {
    std::vector<SegView> v;
    // A segment without a speaker id becomes -1, which no real speaker has, so it cannot be
    // mistaken for speaker 0 in a comparison.
    for (const auto& s : segments) v.push_back({s.speaker.speakerId().value_or(-1), s.startFrame(), s.endFrame()});
    return v;
}

// Every invariant a result of the pipeline must keep.
void expectValidResult(const DiarizationResult& r, int64_t expectedFrames, bool exclusive) {
    EXPECT_EQ(r.totalFrames(), expectedFrames);
    EXPECT_EQ(r.speakerCount(), static_cast<int64_t>(r.binaryMatrix().size()));
    for (const auto& row : r.binaryMatrix()) {
        // An ASSERT in a helper leaves only this helper, not the calling test. It stops the loops
        // here from reading a row of the wrong length, but the caller still goes on.
        ASSERT_EQ(static_cast<int64_t>(row.size()), expectedFrames);
        for (int64_t v : row) ASSERT_TRUE(v == 0 || v == 1);
    }
    if (exclusive) {
        for (int64_t t = 0; t < r.totalFrames(); ++t) {
            int64_t active = 0;
            for (const auto& row : r.binaryMatrix()) active += row[static_cast<size_t>(t)];
            ASSERT_LE(active, 1) << "frame " << t;
        }
    }
    // Starting at -1 lets a first segment at frame 0 pass. Equal starts are allowed, because two
    // speakers can begin on the same frame when overlap is kept.
    int64_t previousStart = -1;
    for (const auto& s : r.segments) {
        ASSERT_TRUE(s.speaker.speakerId().has_value());
        const int64_t id = *s.speaker.speakerId();
        EXPECT_GE(id, 0);
        EXPECT_LT(id, r.speakerCount());
        EXPECT_LT(s.startFrame(), s.endFrame());
        EXPECT_GE(s.startFrame(), previousStart);
        previousStart = s.startFrame();
        EXPECT_FLOAT_EQ(s.startTime, static_cast<float>(s.startFrame()) / r.frameRate());
        // Every speaker that speaks has a centroid of the embedder's width.
        ASSERT_TRUE(r.speakerCentroidEmbeddings.count(id)) << "speaker " << id;
        EXPECT_EQ(r.speakerCentroidEmbeddings.at(id).size(), 256u);
    }
}

// The callback may run on a worker thread, hence the lock around units. It captures this, so the
// log has to outlive every run that was given the callback.
struct ProgressLog {
    std::mutex lock;
    std::vector<int64_t> units;
    DiarizationProgressCallback callback() {
        return [this](const platform::Progress& p) {
            std::lock_guard guard(lock);
            units.push_back(p.completedUnitCount());
        };
    }
};

// This type derives from the base options only, so the actor cannot see it as Pyannote options.
// The values in inner would change a result if they were used; the test expects the same result as
// with no options.
struct OtherOptions : DiarizationOptions {
    PyannoteDiarizationOptions inner{2, 5.0f, 0.01f};
};

// Two espeak-ng voices taking turns, with the turns' times in seconds.
struct Conversation {
    std::vector<float> samples;
    std::vector<std::pair<float, float>> turns;
    std::vector<std::vector<std::string>> words;
};

// Reads 32-bit floats in the machine's own byte order, which is how sox writes raw output by
// default. A missing file gives an empty vector, and trailing bytes that do not fill a float are
// dropped.
std::vector<float> readRawFloats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> x;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) x.push_back(v);
    return x;
}

// Lines with an even index use one voice and those with an odd index the other. The texts go to
// the shell inside single quotes, so a line must not contain an apostrophe.
Conversation makeConversation(const TempDir& dir) {
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"-v en-us -p 35 -s 150", "Good morning everyone, thanks for joining the call today."},
        {"-v en+f3 -p 80 -s 165", "Thanks, happy to be here. Shall we start with the budget?"},
        {"-v en-us -p 35 -s 150", "Yes, the budget for the next quarter is ready for review."},
        {"-v en+f3 -p 80 -s 165", "Great, I have a few questions about the travel costs."},
    };
    Conversation c;
    c.samples.assign(8000, 0.0f);  // half a second before the first turn
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto wav = dir / ("turn" + std::to_string(i) + ".wav");
        const auto raw = dir / ("turn" + std::to_string(i) + ".f32");
        // The && keeps sox from running when espeak-ng fails, so one exit code covers both steps.
        // The sox call converts to mono at 16000 Hz, the rate used for all times below.
        const std::string make = "espeak-ng " + lines[i].first + " -w '" + wav.string() + "' '" + lines[i].second +
                                 "' && sox '" + wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" +
                                 raw.string() + "'";
        if (sonavel::test::runCommand(make) != 0) throw std::runtime_error("could not make " + wav.string());
        auto turn = readRawFloats(raw);
        // Trim the synthesiser's own silence so that the turn's times are the speech's.
        auto loud = [](float v) { return std::fabs(v) > 0.01f; };
        const auto first = std::find_if(turn.begin(), turn.end(), loud);
        // The search runs backwards, and base() turns its hit into the position just after the
        // last loud sample. For {0, 0.5, 0.5, 0}, first is index 1 and last is index 3, so both
        // loud samples are copied.
        const auto last = std::find_if(turn.rbegin(), turn.rend(), loud).base();
        // The start is taken before the insertion and the end after it, so each pair brackets
        // exactly the trimmed speech. The first turn starts at 8000 / 16000 = 0.5 s.
        const float start = static_cast<float>(c.samples.size()) / 16000.0f;
        c.samples.insert(c.samples.end(), first, last);
        c.turns.emplace_back(start, static_cast<float>(c.samples.size()) / 16000.0f);
        c.samples.insert(c.samples.end(), 12800, 0.0f);  // 0.8 s between turns
        std::vector<std::string> words;
        std::istringstream text(lines[i].second);
        for (std::string w; text >> w;) words.push_back(" " + w);
        c.words.push_back(words);
    }
    return c;
}

// Both ends are cut down to whole frames and the end frame is left out. At 58.9 frames per second,
// 0.5 to 2.0 s covers frames 29 to 116. A frame counts once however many speakers are active on
// it, and a stretch without frames gives 0.
float coveredShare(const DiarizationResult& r, float start, float end) {
    int64_t covered = 0, total = 0;
    for (auto t = static_cast<int64_t>(start * r.frameRate()); t < static_cast<int64_t>(end * r.frameRate()); ++t) {
        ++total;
        for (const auto& row : r.binaryMatrix()) {
            if (row[static_cast<size_t>(t)] == 1) {
                ++covered;
                break;
            }
        }
    }
    return total ? static_cast<float>(covered) / static_cast<float>(total) : 0.0f;
}

}  // namespace

TEST(PyannoteDiarizerTest, SeekClipsFromClipTimestamps) {
    // An empty config is enough, because working out the clips touches no model.
    PyannoteDiarizerActor actor(DiarizerConfig{});
    const int64_t n = 160000;  // 10 s
    using Clips = std::vector<PyannoteDiarizerActor::SeekClip>;
    struct Case {
        std::vector<float> timestamps;
        Clips expected;
    };
    // Timestamps are taken in pairs of start and end, and a start without a partner runs to the
    // end of the audio. {1, 2, 5} gives samples 16000 to 32000 and 80000 to 160000. With {-3, 4,
    // 8, 1000}, -3 becomes 0 and 1000 becomes 160000.
    const std::vector<Case> cases = {
        {{}, {{0, n}}},
        {{1.5f}, {{24000, n}}},
        {{1, 2, 5}, {{16000, 32000}, {80000, n}}},
        {{0, 2}, {{0, 32000}}},
        {{0.00003f}, {{0, n}}},  // 0.48 samples rounds to 0
        {{0.0000313f}, {{1, n}}},  // 0.5008 samples rounds to 1
        // Outside the audio: clamped to it.
        {{-3, 4, 8, 1000}, {{0, 64000}, {128000, n}}},
        {{std::numeric_limits<float>::infinity()}, {{n, n}}},
        {{2, 2}, {{32000, 32000}}},
    };
    for (const auto& c : cases) {
        PyannoteDiarizationOptions options;
        options.clipTimestamps = c.timestamps;
        EXPECT_EQ(actor.prepareSeekClips(n, &options), c.expected) << ::testing::PrintToString(c.timestamps);
    }
    // Null options behave like an empty list. Audio without samples still gives one clip, of
    // length zero, rather than no clips.
    EXPECT_EQ(actor.prepareSeekClips(n, nullptr), (Clips{{0, n}}));
    EXPECT_EQ(actor.prepareSeekClips(0, nullptr), (Clips{{0, 0}}));

    // An end before its start is refused, while the equal pair {2, 2} above is accepted as an
    // empty clip. NaN cannot be placed or clamped, so it is refused too.
    for (const auto& bad : std::vector<std::vector<float>>{{5, 2}, {std::nanf("")}}) {
        PyannoteDiarizationOptions options;
        options.clipTimestamps = bad;
        try {
            actor.prepareSeekClips(n, &options);
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(bad);
        } catch (const OrvaneError& e) {
            EXPECT_EQ(e.kind(), OrvaneError::Kind::invalidConfiguration);
        }
    }
}

TEST(PyannoteDiarizerTest, TwoVoiceConversationEndToEnd) {
    if (!sonavel::test::haveProgram("espeak-ng") || !sonavel::test::haveProgram("sox")) {
        SONAVEL_SKIP_MISSING("espeak-ng and sox are needed");
    }
    TempDir dir;
    const Conversation conversation = makeConversation(dir);
    ASSERT_LT(conversation.samples.size(), 480000u);  // one chunk keeps the test fast

    PyannoteDiarizerActor actor(makeConfig());
    ProgressLog progress;
    const auto result = actor.diarize(conversation.samples, nullptr, progress.callback());

    // The grid covers whole chunks, not the length of the speech: 30 s at 58.9 frames per second
    // is 1767 frames.
    expectValidResult(result, 1767, true);
    EXPECT_NEAR(result.frameRate(), 58.9f, 1e-3f);
    // The weights are random, so two separate voices cannot be expected. The test asks for at
    // least one speaker and for 90 % of each turn to be covered by anyone.
    ASSERT_GE(result.speakerCount(), 1);
    ASSERT_FALSE(result.segments.empty());
    for (const auto& [start, end] : conversation.turns) {
        EXPECT_GE(coveredShare(result, start, end), 0.9f) << "turn " << start << "-" << end;
    }

    const auto timings = actor.timings();
    // The result holds its timings through a base pointer, so the cast checks their real type. The
    // assertion after it must come before carried is used.
    const auto* carried = dynamic_cast<const PyannoteDiarizationTimings*>(result.timings.get());
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->fullPipeline, timings.fullPipeline);
    EXPECT_EQ(carried->numberOfEmbeddings, timings.numberOfEmbeddings);
    EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, static_cast<double>(conversation.samples.size()) / 16000.0);
    EXPECT_EQ(timings.numberOfChunks, 1);
    EXPECT_GT(timings.numberOfEmbeddings, 0);
    EXPECT_EQ(timings.numberOfSpeakers, result.speakerCount());
    EXPECT_EQ(timings.numberOfSegmenterWorkers, 2);
    EXPECT_EQ(timings.numberOfEmbedderWorkers, 2);
    EXPECT_GT(timings.modelLoading, 0);
    EXPECT_GT(timings.segmenterTime, 0);
    EXPECT_GT(timings.embedderTime, 0);
    EXPECT_GE(timings.fullPipeline, timings.clusteringTime);
    EXPECT_GT(timings.pipelineStart, 7e8);  // seconds since 2001
    EXPECT_FALSE(actor.hasDiarizationTask());

    {
        std::lock_guard guard(progress.lock);
        // One chunk: its output brings the first stage to 99 % of 85 at once, the end of the clip to
        // 85; clustering and post-processing then report 92, 97 and 100.
        EXPECT_EQ(progress.units, (std::vector<int64_t>{0, 84, 85, 92, 97, 100}));
    }

    // The result does not depend on the number of workers or on options of another type.
    PyannoteDiarizerActor other(makeConfig(makeSegmenter(3), 5));
    const OtherOptions ignored;
    // With five workers the outputs can be finished in another order than with two. Exact equality
    // of matrix and centroids therefore also checks that the order of arrival does not leak into
    // the result.
    const auto again = other.diarize(conversation.samples, &ignored);
    EXPECT_EQ(again.binaryMatrix(), result.binaryMatrix());
    EXPECT_EQ(again.speakerCentroidEmbeddings, result.speakerCentroidEmbeddings);
    EXPECT_EQ(view(again.segments), view(result.segments));
    EXPECT_EQ(other.timings().numberOfEmbedderWorkers, 5);

    // Two speakers forced, overlapping speech kept: the result stays valid, and every speaker has a centroid.
    PyannoteDiarizationOptions two;
    two.numberOfSpeakers = 2;
    two.useExclusiveReconciliation = false;
    const auto forced = other.diarize(conversation.samples, &two);
    expectValidResult(forced, 1767, false);

    // Word attribution on a crafted transcript of the turns, over the two-speaker result.
    const DiarizationResult& attributedResult = forced;
    std::vector<narvox::TranscriptionSegment> transcript;
    for (size_t i = 0; i < conversation.turns.size(); ++i) {
        const auto [start, end] = conversation.turns[i];
        const auto& words = conversation.words[i];
        narvox::TranscriptionSegment segment;
        segment.id = static_cast<int64_t>(i);
        segment.start = start;
        segment.end = end;
        std::vector<narvox::WordTiming> timings;
        // The words share the turn evenly and each fills 90 % of its step. A turn of 3 s with 10
        // words has steps of 0.3 s and gaps of 0.03 s, well below 0.15 s. The 0.8 s between turns
        // is well above it, so each turn stays one run.
        const float step = (end - start) / static_cast<float>(words.size());
        for (size_t w = 0; w < words.size(); ++w) {
            narvox::WordTiming word;
            word.word = words[w];
            word.start = start + step * static_cast<float>(w);
            word.end = word.start + step * 0.9f;  // gaps below the 0.15-s subsegment threshold
            timings.push_back(word);
        }
        segment.words = timings;
        transcript.push_back(segment);
    }
    // Seconds of overlap between a diarization segment and a stretch.
    auto overlap = [](const SpeakerSegment& d, float start, float end) {
        return std::max(0.0f, std::min(d.endTime, end) - std::max(d.startTime, start));
    };
    const auto bySegment = attributedResult.addSpeakerInfo({transcript}, SpeakerInfoStrategy::segment());
    const auto bySubsegment = attributedResult.addSpeakerInfo({transcript}, SpeakerInfoStrategy::subsegment(0.15f));
    ASSERT_EQ(bySegment.size(), 1u);
    ASSERT_EQ(bySegment[0].size(), transcript.size());
    ASSERT_EQ(bySubsegment.size(), 1u);
    ASSERT_EQ(bySubsegment[0].size(), transcript.size());  // one run of words per turn
    for (size_t i = 0; i < transcript.size(); ++i) {
        const float start = transcript[i].start, end = transcript[i].end;
        const auto& whole = bySegment[0][i];
        ASSERT_TRUE(whole.speaker.speakerId().has_value()) << "turn " << i;
        ASSERT_EQ(whole.speakerWords.size(), conversation.words[i].size());
        for (const auto& word : whole.speakerWords) EXPECT_EQ(word.speaker, whole.speaker);
        EXPECT_EQ(whole.transcription, transcript[i]);
        // The chosen speaker does speak during the turn.
        float spoken = 0;
        for (const auto& d : attributedResult.segments) {
            if (d.speaker == whole.speaker) spoken += overlap(d, start, end);
        }
        EXPECT_GT(spoken, 0.0f) << "turn " << i;
        // By subsegment, the single diarization segment with the most overlap wins.
        const auto& run = bySubsegment[0][i];
        // The last word ends a tenth of a step before the turn does, so the overlap is measured up
        // to that word and not up to the segment's end.
        const float wordsEnd = run.speakerWords.back().wordTiming.end;
        const SpeakerSegment* best = nullptr;
        for (const auto& d : attributedResult.segments) {
            // A later segment replaces the best one only if it overlaps by more than one extra
            // frame, about 0.017 s. Near ties thus stay with the earlier segment and do not hang
            // on float rounding.
            if (!best || overlap(d, start, wordsEnd) > overlap(*best, start, wordsEnd) + 1.0f / attributedResult.frameRate()) {
                best = &d;
            }
        }
        ASSERT_NE(best, nullptr);
        EXPECT_EQ(run.speaker, best->speaker) << "turn " << i;
    }
}

TEST(PyannoteDiarizerTest, EmptyAudioGivesTheEmptyResultAndFullProgress) {
    PyannoteDiarizerActor actor(makeConfig());
    ProgressLog progress;
    const auto result = actor.diarize({}, nullptr, progress.callback());
    EXPECT_EQ(result.speakerCount(), 0);
    EXPECT_EQ(result.totalFrames(), 0);
    EXPECT_TRUE(result.segments.empty());
    EXPECT_TRUE(result.speakerCentroidEmbeddings.empty());
    EXPECT_NEAR(result.frameRate(), 58.9f, 1e-3f);
    // Without outputs the 84 step is missing: the first stage jumps from 0 to 85 when the empty
    // clip ends.
    EXPECT_EQ(progress.units, (std::vector<int64_t>{0, 85, 92, 97, 100}));
    EXPECT_EQ(actor.timings().numberOfChunks, 0);
    EXPECT_EQ(actor.timings().inputAudioSeconds, 0.0);
}

TEST(PyannoteDiarizerTest, EmbeddingWorkersPerClipAndFailedOutputsAreCounted) {
    struct Case {
        double seconds;
        std::optional<int64_t> configured;
        int64_t workers;
        std::vector<float> clipTimestamps;
        double inputSeconds;
        int64_t chunks;
    };
    // Without a configured count, the rows fit the number of chunks held between 2 and 8: 2 chunks
    // give 2 workers, 3 give 3 and 20 give 8. A configured count wins, and a negative one becomes
    // 0. Clips {1, 2, 5} of 10 s add up to 1 + 5 = 6 s.
    const std::vector<Case> cases = {
        {45, std::nullopt, 2, {}, 45, 2},
        {90, std::nullopt, 3, {}, 90, 3},
        {600, std::nullopt, 8, {}, 600, 20},
        {10, 5, 5, {}, 10, 1},
        {10, std::nullopt, 2, {1, 2, 5}, 6, 2},  // two clips of one chunk each
        {10, 0, 0, {}, 10, 0},                   // nobody takes the outputs
        {10, -3, 0, {}, 10, 0},
    };
    for (const auto& c : cases) {
        tessar::test::LogCapture log(tessar::Logging::LogLevel::error);
        auto segmenter = std::make_shared<PlaceholderSegmenter>();
        PyannoteDiarizerActor actor(makeConfig(segmenter, c.configured));
        PyannoteDiarizationOptions options;
        options.clipTimestamps = c.clipTimestamps;
        const auto result = actor.diarize(std::vector<float>(static_cast<size_t>(c.seconds * 16000), 0.0f), &options);
        const auto timings = actor.timings();
        const std::string name = std::to_string(c.seconds) + " s";
        EXPECT_EQ(timings.numberOfEmbedderWorkers, c.workers) << name;
        EXPECT_DOUBLE_EQ(timings.inputAudioSeconds, c.inputSeconds) << name;
        EXPECT_EQ(timings.numberOfChunks, c.chunks) << name;
        EXPECT_EQ(timings.numberOfEmbeddings, 0) << name;
        EXPECT_EQ(result.speakerCount(), 0) << name;
        // The error is logged by a worker that takes an output, so it must be absent when there
        // are no workers. Rejected outputs still count as chunks but add no embeddings.
        EXPECT_EQ(log.contains("[PyannoteDiarizer] Error processing embeddings: Missing required segmenter model output"),
                  c.chunks > 0)
            << name;
    }
}

TEST(PyannoteDiarizerTest, FirstStageProgressFollowsTheOutputs) {
    // Twenty chunks taken by one worker: the caller sees the first stage grow output by output up
    // to 99 % of its 85 units, then 85 when the clip ends, then the clustering stage.
    PyannoteDiarizerActor actor(makeConfig(std::make_shared<PlaceholderSegmenter>(), 1));
    ProgressLog progress;
    actor.diarize(std::vector<float>(480000 * 20, 0.0f), nullptr, progress.callback());
    std::lock_guard guard(progress.lock);
    const auto& units = progress.units;
    ASSERT_GE(units.size(), 20u);
    EXPECT_EQ(units.front(), 0);
    // One twentieth of 85 is 4.25, reported as 4.
    EXPECT_EQ(units[1], 4);  // one output of twenty: 5 % of the stage
    EXPECT_TRUE(std::is_sorted(units.begin(), units.end()));
    // Sorted order alone would allow repeats; finding no equal neighbours makes the sequence
    // strictly rising.
    EXPECT_EQ(std::adjacent_find(units.begin(), units.end()), units.end());
    EXPECT_EQ(std::vector<int64_t>(units.end() - 5, units.end()), (std::vector<int64_t>{84, 85, 92, 97, 100}));
}

TEST(PyannoteDiarizerTest, AFailedOutputAmongSeveralLeavesTheOthers) {
    auto segmenter = std::make_shared<ScriptedSegmenter>(1, false);
    PyannoteDiarizerActor actor(makeConfig(segmenter));
    const auto result = actor.diarize(noise(40));
    EXPECT_EQ(actor.timings().numberOfChunks, 2);
    // The config shares its clusterer with the actor, and the embeddings of the last run stay in
    // it until the next reset.
    const auto embeddings = actor.config().clusterer->speakerEmbeddings();
    ASSERT_FALSE(embeddings.empty());
    for (const auto& e : embeddings) EXPECT_LT(e.windowIndex, 30);  // all from chunk 0
    // The lost chunk still takes its place on the grid: 40 s needs two chunks, so 3534 frames.
    expectValidResult(result, 1767 * 2, true);
    ASSERT_FALSE(result.segments.empty());
    EXPECT_LE(result.segments.back().endTime, 30.0f);
}

TEST(PyannoteDiarizerTest, SegmenterAndLoadFailuresReachTheCaller) {
    {
        auto segmenter = std::make_shared<ScriptedSegmenter>(-1, true);
        PyannoteDiarizerActor actor(makeConfig(segmenter));
        ProgressLog progress;
        try {
            actor.diarize(noise(40), nullptr, progress.callback());
            ADD_FAILURE() << "no error";
        } catch (const OrvaneError& e) {
            EXPECT_STREQ(e.what(), "segmenter broke down");
        }
        EXPECT_TRUE(actor.hasDiarizationTask());  // kept until the next run's reset
        // The failure came while waiting for the run task: the clustering stage never reported.
        ASSERT_FALSE(progress.units.empty());
        EXPECT_LT(progress.units.back(), 85);
        // The same actor serves the next run.
        EXPECT_NO_THROW(actor.diarize(noise(2)));
        EXPECT_FALSE(actor.hasDiarizationTask());
    }
    {
        // Loading fails before any run task is made, so unlike the case above no task is left
        // behind and no load time is recorded.
        auto config = makeConfig(std::make_shared<SpeakerSegmenterModel>("/nonexistent/SpeakerSegmenter.mlmodelc",
                                                                         16000, 1, false, kCpu));
        PyannoteDiarizerActor actor(config);
        EXPECT_ANY_THROW(actor.diarize(noise(2)));
        EXPECT_FALSE(actor.hasDiarizationTask());
        EXPECT_EQ(actor.modelLoadTime(), 0.0);
    }
}

TEST(PyannoteDiarizerTest, ModelLoadTimeIsTheActorsOwnLastLoad) {
    auto config = makeConfig(std::make_shared<PlaceholderSegmenter>());
    PyannoteDiarizerActor first(config);
    first.diarize(noise(1));
    const double loadTime = first.modelLoadTime();
    EXPECT_GT(loadTime, 0.0);
    EXPECT_EQ(first.timings().modelLoading, loadTime);
    first.diarize(noise(1));  // models already loaded: the earlier load is reported
    EXPECT_EQ(first.timings().modelLoading, loadTime);
    // Copying the config copies pointers, so this actor finds the models loaded. It reports 0.0
    // because the load belongs to the first actor.
    PyannoteDiarizerActor second(config);  // same models, never loaded by this actor
    second.diarize(noise(1));
    EXPECT_EQ(second.timings().modelLoading, 0.0);
}

TEST(PyannoteDiarizerTest, OptionsReachClusteringAndSegments) {
    const auto audio = noise(20, 7);
    PyannoteDiarizerActor actor(makeConfig());
    const auto plain = actor.diarize(audio);

    PyannoteDiarizationOptions bridged;
    bridged.minActiveOffset = 2.0f;
    const auto merged = actor.diarize(audio, &bridged);
    // The offset acts on segments only. Rebuilding the plain result's segments with 2.0 must
    // therefore give the merged ones, while the binary matrices stay equal.
    auto expected = plain;
    expected.updateSegments(2.0f);
    EXPECT_EQ(merged.binaryMatrix(), plain.binaryMatrix());
    EXPECT_EQ(view(merged.segments), view(expected.segments));

    PyannoteDiarizationOptions forced;
    forced.numberOfSpeakers = 2;
    forced.useExclusiveReconciliation = false;
    const auto two = actor.diarize(audio, &forced);
    expectValidResult(two, 1767, false);
    EXPECT_EQ(two.speakerCount(), 2);
    EXPECT_EQ(actor.timings().numberOfSpeakers, 2);
}

TEST(PyannoteDiarizerTest, ClipsLieAtTheirOwnPlaceOnTheResult) {
    const auto audio = noise(40, 9);
    PyannoteDiarizerActor actor(makeConfig());
    PyannoteDiarizationOptions options;
    options.clipTimestamps = {20.0f};
    const auto result = actor.diarize(audio, &options);
    expectValidResult(result, 1767 * 2, true);
    ASSERT_FALSE(result.segments.empty());
    // The clip starts at 20 s on the full 60 s grid, and one frame of leeway covers rounding to
    // the frame grid.
    for (const auto& s : result.segments) EXPECT_GE(s.startTime, 20.0f - 1.0f / result.frameRate());
    EXPECT_DOUBLE_EQ(actor.timings().inputAudioSeconds, 20.0);
}

TEST(PyannoteDiarizerTest, ResetCancelsARunningTask) {
    auto segmenter = std::make_shared<PlaceholderSegmenter>(std::chrono::milliseconds(100));
    auto config = makeConfig(segmenter);
    PyannoteDiarizerActor actor(config);
    auto audio = std::make_shared<const std::vector<float>>(480000 * 20, 0.0f);  // 20 chunks, 0.1 s each
    // Calling initialize directly starts the run and returns, whereas diarize would wait for its
    // end. All 20 chunks would take about 2 s, so the reset after 150 ms falls well inside the
    // run.
    actor.initialize(audio, nullptr, {});
    EXPECT_TRUE(actor.hasDiarizationTask());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    actor.reset();
    EXPECT_FALSE(actor.hasDiarizationTask());
    EXPECT_LT(segmenter->yielded.load(), 20);
    EXPECT_TRUE(config.clusterer->speakerEmbeddings().empty());
    EXPECT_EQ(actor.timings().numberOfChunks, 0);

    // A run still going when the actor goes away is cancelled and waited for.
    {
        // The block's end destroys the actor with its run still active. The test passes if that
        // neither hangs nor crashes.
        PyannoteDiarizerActor doomed(config);
        doomed.initialize(audio, nullptr, {});
    }
    SUCCEED();
}

namespace {

// Outputs that count how many of them are alive at once; the first one's features are read only
// once the segmenter has yielded every chunk or has stood still a while (waiting for room).
class CountingSegmenter : public SpeakerSegmenterModel {
public:
    // The number of outputs is fixed here and the audio is ignored, so a short buffer can stand
    // for a long recording.
    explicit CountingSegmenter(int64_t chunks)
        : SpeakerSegmenterModel(bundlePaths().segmenter, 16000, 1, false, kCpu), chunks_(chunks) {}

    void predict(const std::vector<float>&, const SpeakerSegmenterStream::Continuation& out, int64_t) override {
        for (int64_t c = 0; c < chunks_; ++c) {
            if (narvox::TaskCancellation::isCancelled()) break;
            // Copies of an output share one Features object, so alive counts distinct outputs and
            // not copies. Each Features refers back to the segmenter, which must outlive them all.
            out.yield(SpeakerSegmenterOutput(std::make_shared<Features>(*this, c == 0), c, platform::MLMultiArray(),
                                             30, 30.0f, 58.9f, 16000.0f));
            ++yielded;
        }
        out.finish();
    }

    std::atomic<int> yielded{0};
    std::atomic<int> alive{0};
    std::atomic<int> mostAlive{0};

private:
    struct Features : platform::MLFeatureProvider {
        Features(CountingSegmenter& owner, bool first) : owner(owner), first(first) {
            const int now = ++owner.alive;
            int most = owner.mostAlive.load();
            // This raises a maximum without a lock. A failed exchange reloads most, so the loop
            // retries with the newer value and stops once another thread has stored one at least
            // as high.
            while (now > most && !owner.mostAlive.compare_exchange_weak(most, now)) {
            }
        }
        ~Features() override { --owner.alive; }
        std::set<std::string> featureNames() const override { return {}; }
        std::optional<platform::MLFeatureValue> featureValue(const std::string&) const override {
            if (first) {
                int seen = -1;
                // The wait ends when all chunks are yielded or after 20 polls in a row without
                // change, about 0.4 s. Starting seen at -1 makes the first poll count as a change.
                // The limit on still is needed because a full queue keeps yielded below chunks_
                // for as long as this worker waits.
                for (int still = 0; still < 20 && owner.yielded.load() < owner.chunks_;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    const int now = owner.yielded.load();
                    still = now == seen ? still + 1 : 0;
                    seen = now;
                }
            }
            return std::nullopt;  // the embedder rejects the output
        }
        CountingSegmenter& owner;
        bool first;
    };
    int64_t chunks_;
};

}  // namespace

TEST(PyannoteDiarizerTest, TheSegmenterRunsOnlyAFewOutputsAheadOfTheEmbedders) {
    // Each output holds a padded chunk and its windows: a long meeting's, queued all at once, took
    // gigabytes while the slower embedders caught up.
    for (const int64_t workers : {int64_t{1}, int64_t{3}}) {
        tessar::test::LogCapture log(tessar::Logging::LogLevel::error);
        auto segmenter = std::make_shared<CountingSegmenter>(60);
        PyannoteDiarizerActor actor(makeConfig(segmenter, workers));
        // Only 30 s of silence is passed in, yet 60 outputs come, so the test needs little memory
        // of its own.
        actor.diarize(std::vector<float>(480000, 0.0f));
        EXPECT_EQ(segmenter->yielded.load(), 60) << workers << " workers";
        EXPECT_EQ(actor.timings().numberOfChunks, 60) << workers << " workers";
        EXPECT_EQ(segmenter->alive.load(), 0);
        // Queued, in the workers' hands, and the one being yielded.
        EXPECT_LE(segmenter->mostAlive.load(), 3 * workers + 1) << workers << " workers";
    }
}

TEST(PyannoteDiarizerTest, ACancelledRunEndsWhileTheSegmenterWaitsForRoom) {
    // The only worker is held inside its first output while the segmenter fills the queue and
    // waits for room; the worker then stops, and nothing else would make room.
    auto segmenter = std::make_shared<CountingSegmenter>(1000);
    PyannoteDiarizerActor actor(makeConfig(segmenter, 1));
    actor.initialize(std::make_shared<const std::vector<float>>(480000, 0.0f), nullptr, {});
    // Waits for three yields, but no longer than about 30 s, so a stalled segmenter fails the
    // checks below instead of hanging the loop.
    for (int i = 0; i < 3000 && segmenter->yielded.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The reset has to wake a yield that is waiting for room as well as cancel the worker;
    // otherwise it would wait for the run forever.
    actor.reset();
    EXPECT_FALSE(actor.hasDiarizationTask());
    EXPECT_LT(segmenter->yielded.load(), 1000);
    EXPECT_EQ(segmenter->alive.load(), 0);
}
