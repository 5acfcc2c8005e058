/*
 * Runs complete diarizations through the Orvane facade on synthetic 16 kHz audio, using tiny
 * bundles with random weights written to a temporary folder. Since random weights cannot find the
 * true speakers, the tests check the form of a result rather than who spoke when: matrix shape,
 * segment bounds, speaker ids and centroids, gathered in expectValidResult. One test sends a
 * series of unusual tracks through a single facade. The other follows one track through progress
 * reports, timings, an unload and reload with a changed worker count, and the RTTM export.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "Orvane/Orvane.h"
#include "Orvane/OrvaneDiarizer.h"
#include "Orvane/Pyannote/PyannoteConfig.h"
#include "Orvane/Pyannote/PyannoteDiarizationTimings.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "TessarCore/Logging.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

using namespace orvane;
namespace fs = std::filesystem;
using tessar::ModelState;

namespace {

constexpr float kRate = 16000.0f;

// Two synthetic "voices" (voiced harmonics at 110 Hz and 230 Hz with a syllable rhythm) taking turns
// with short pauses: 1-4 s voice A, 4.5-8 s voice B, 8.5-11 s voice A, 11.5-14 s voice B, 14 s of audio.
std::vector<float> twoVoiceSignal() {
    // 14 s at 16000 samples per second gives 224000 zeros; whatever the turns do not overwrite
    // stays as silent pauses.
    std::vector<float> samples(static_cast<size_t>(14 * kRate), 0.0f);
    struct Turn {
        float start, end, pitch;
    };
    const Turn turns[] = {{1.0f, 4.0f, 110.0f}, {4.5f, 8.0f, 230.0f}, {8.5f, 11.0f, 110.0f}, {11.5f, 14.0f, 230.0f}};
    for (const auto& turn : turns) {
        // The start is included and the end is not, so the first turn fills samples 16000 to
        // 63999. A turn must end by 14 s, because this loop, unlike addVoice, does not clamp to
        // the buffer.
        for (size_t i = static_cast<size_t>(turn.start * kRate); i < static_cast<size_t>(turn.end * kRate); ++i) {
            const float t = static_cast<float>(i) / kRate;
            const float syllables = 0.5f + 0.5f * std::sin(2.0f * float(M_PI) * 4.0f * t);
            float v = 0;
            // Six harmonics weighted 1/h add up to at most 2.45, so after the factor 0.2 a voice
            // stays below 0.5 in amplitude. The highest one, 6 * 230 = 1380 Hz, is far below the
            // 8000 Hz limit of this sample rate.
            for (int h = 1; h <= 6; ++h) v += std::sin(2.0f * float(M_PI) * turn.pitch * float(h) * t) / float(h);
            samples[i] = 0.2f * syllables * v;
        }
    }
    return samples;
}

// The invariants every result must keep, whatever the random weights decide.
void expectValidResult(const DiarizationResult& result, double audioSeconds) {
    const auto& matrix = result.binaryMatrix();
    // The matrix has one row per speaker and one column per frame. No speakers at all is a valid
    // outcome here: the matrix is then empty and the loops below have nothing to check.
    EXPECT_EQ(static_cast<int64_t>(matrix.size()), result.speakerCount());
    EXPECT_GT(result.frameRate(), 0.0f);
    for (const auto& row : matrix) {
        EXPECT_EQ(static_cast<int64_t>(row.size()), result.totalFrames());
        for (const auto v : row) EXPECT_TRUE(v == 0 || v == 1);
    }
    // The frame grid spans whole 30-s chunks of the audio.
    const double gridSeconds = static_cast<double>(result.totalFrames()) / result.frameRate();
    // 14 s of audio rounds up to one chunk, so the grid may reach 30.5 s; 45 s rounds up to two,
    // which allows 60.5 s. The half second leaves room for frame rounding.
    EXPECT_LE(gridSeconds, std::ceil(audioSeconds / 30.0) * 30.0 + 0.5);
    for (const auto& segment : result.segments) {
        const auto id = segment.speaker.speakerId();
        // The id is optional, so it must be present before it is dereferenced below. A failed
        // ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(id) << segment.description();
        EXPECT_GE(*id, 0);
        EXPECT_LT(*id, result.speakerCount());
        EXPECT_GE(segment.startTime, 0.0f);
        EXPECT_LT(segment.startTime, segment.endTime);
        // Only the grid bounds the end here, so a segment may run past the audio into the padded
        // part of a chunk. OddCallTracksGiveWellFormedResults adds the tighter bound.
        EXPECT_LE(segment.endTime, gridSeconds + 1e-3);
    }
    size_t width = 0;
    for (const auto& [id, centroid] : result.speakerCentroidEmbeddings) {
        EXPECT_GE(id, 0);
        EXPECT_LT(id, result.speakerCount());
        EXPECT_FALSE(centroid.empty());
        // Zero means that no centroid has been seen yet. The first one sets the width and the
        // later ones must match it.
        if (width == 0) width = centroid.size();
        EXPECT_EQ(centroid.size(), width);
        for (const float v : centroid) EXPECT_TRUE(std::isfinite(v));
    }
}

// A voiced sound at `pitch` Hz with a syllable rhythm, added over [start, end) seconds.
void addVoice(std::vector<float>& samples, float start, float end, float pitch) {
    // Clamped so that an end beyond the track, or one rounded up by the float product, cannot
    // write past the buffer.
    const auto last = std::min(samples.size(), static_cast<size_t>(end * kRate));
    for (size_t i = static_cast<size_t>(start * kRate); i < last; ++i) {
        const float t = static_cast<float>(i) / kRate;
        const float syllables = 0.5f + 0.5f * std::sin(2.0f * float(M_PI) * 4.0f * t);
        float v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2.0f * float(M_PI) * pitch * float(h) * t) / float(h);
        // Adds instead of assigning, so two calls over the same span mix their voices. Two
        // overlapping voices still stay below 1.0 in amplitude.
        samples[i] += 0.2f * syllables * v;
    }
}

}  // namespace

// Call tracks as they come: shorter than a second, silent, one burst, one voice past a window,
// two voices at once throughout. Whatever the weights decide, each gives a well-formed result whose
// speakers all have a centroid, and nothing past the end of the audio.
TEST(OrvaneEndToEndTest, OddCallTracksGiveWellFormedResults) {
    sonavel::test::TempDir models;
    platform::runtime::writeRandomSpeakerBundles(models.path(), platform::runtime::tinySpeakerDims(), 7);
    PyannoteConfig::HubArguments a;
    a.modelFolder = models.path().string();
    a.download = true;
    a.load = true;
    a.modelEndpoint = "http://127.0.0.1:9";
    a.concurrentSegmenterWorkers = 2;
    a.concurrentEmbedderWorkers = 2;
    // One facade serves all the tracks below, so each run also starts from whatever the runs
    // before it left behind.
    Orvane orvane(std::make_shared<PyannoteConfig>(a));

    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    std::vector<Case> cases;
    // Makes a silent track of the given length; addVoice then fills the entry just pushed, through
    // cases.back().
    auto track = [](double seconds) { return std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f); };
    cases.push_back({"a tenth of a second", track(0.1)});
    addVoice(cases.back().samples, 0.0f, 0.1f, 110.0f);
    cases.push_back({"under a second", track(0.9)});
    addVoice(cases.back().samples, 0.0f, 0.9f, 230.0f);
    cases.push_back({"silence", track(20)});
    cases.push_back({"near silence", track(20)});
    // A peak of 1e-5 is about 100 dB below full scale but not zero, so code that only looks for
    // exact zeros would not treat this track as silence.
    for (size_t i = 0; i < cases.back().samples.size(); ++i)
        cases.back().samples[i] = 1e-5f * std::sin(0.37f * static_cast<float>(i));
    cases.push_back({"one short burst", track(29)});
    addVoice(cases.back().samples, 10.0f, 10.3f, 110.0f);
    // At 45 s the track needs a second 30 s chunk, and the voice runs across the boundary between
    // the two.
    cases.push_back({"one voice past a window", track(45)});
    addVoice(cases.back().samples, 0.5f, 44.5f, 110.0f);
    cases.push_back({"two voices at once", track(40)});
    addVoice(cases.back().samples, 0.0f, 40.0f, 110.0f);
    addVoice(cases.back().samples, 0.0f, 40.0f, 230.0f);

    const PyannoteDiarizationOptions manySpeakers(40);
    for (const auto& c : cases) {
        // Each track runs twice, without options and with 40 speakers requested. The casts give
        // both list elements one type, which the braced list needs for deduction.
        for (const DiarizationOptions* options : {static_cast<const DiarizationOptions*>(nullptr),
                                                  static_cast<const DiarizationOptions*>(&manySpeakers)}) {
            SCOPED_TRACE(std::string(c.name) + (options ? ", 40 speakers asked" : ""));
            const double seconds = static_cast<double>(c.samples.size()) / kRate;
            DiarizationResult result;
            ASSERT_NO_THROW(result = orvane.diarize(c.samples, options));
            expectValidResult(result, seconds);
            for (const auto& segment : result.segments) {
                // For the 45 s track the frame grid may reach 60 s, but no segment may end after
                // 45 s. The 1e-3 allows for float rounding of the times.
                EXPECT_LE(segment.endTime, seconds + 1e-3) << segment.description();
                EXPECT_TRUE(result.speakerCentroidEmbeddings.count(*segment.speaker.speakerId()))
                    << segment.description();
            }
        }
    }
}

TEST(OrvaneEndToEndTest, FacadeDiarizesTwoVoicesWithTinyBundles) {
    sonavel::test::TempDir models;
    platform::runtime::writeRandomSpeakerBundles(models.path(), platform::runtime::tinySpeakerDims(), 7);
    PyannoteConfig::HubArguments a;
    a.modelFolder = models.path().string();
    a.download = true;  // with a folder, "download" is only a state change
    a.load = true;
    a.modelEndpoint = "http://127.0.0.1:9";
    a.concurrentSegmenterWorkers = 2;
    a.concurrentEmbedderWorkers = 2;
    auto config = std::make_shared<PyannoteConfig>(a);
    Orvane orvane(config);
    ASSERT_EQ(orvane.diarizer()->modelState(), ModelState::loaded);

    const auto samples = twoVoiceSignal();
    const double seconds = static_cast<double>(samples.size()) / kRate;
    std::mutex lock;
    std::vector<int64_t> progress;
    const auto result = orvane.diarize(samples, nullptr, [&](const platform::Progress& p) {
        // The lock keeps the vector intact if progress is reported from more than one thread.
        std::lock_guard guard(lock);
        progress.push_back(p.completedUnitCount());
    });
    expectValidResult(result, seconds);
    EXPECT_GE(result.speakerCount(), 1);
    EXPECT_FALSE(result.segments.empty());
    EXPECT_FALSE(result.speakerCentroidEmbeddings.empty());
    // Every segment's speaker has a centroid.
    for (const auto& segment : result.segments) {
        EXPECT_TRUE(result.speakerCentroidEmbeddings.count(*segment.speaker.speakerId())) << segment.description();
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // Neighbouring reports may be equal but must not fall, so a progress bar fed by them does not
    // move backwards.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);

    // The result holds its timings through a base pointer; the cast gives null for another type,
    // hence the ASSERT before the fields are read.
    const auto* timings = dynamic_cast<const PyannoteDiarizationTimings*>(result.timings.get());
    ASSERT_NE(timings, nullptr);
    EXPECT_DOUBLE_EQ(timings->inputAudioSeconds, seconds);
    EXPECT_GE(timings->numberOfChunks, 1);
    EXPECT_EQ(timings->numberOfEmbedderWorkers, 2);
    EXPECT_EQ(timings->numberOfSpeakers, result.speakerCount());

    // The configuration is shared: a new worker count reaches the next run. Unloading in between makes
    // the facade load again first.
    config->concurrentEmbedderWorkers = 3;
    orvane.unloadModels();
    ASSERT_EQ(orvane.diarizer()->modelState(), ModelState::unloaded);
    const PyannoteDiarizationOptions twoSpeakers(2);
    const auto second = orvane.diarize(samples, &twoSpeakers);
    EXPECT_EQ(orvane.diarizer()->modelState(), ModelState::loaded);
    expectValidResult(second, seconds);
    const auto* secondTimings = dynamic_cast<const PyannoteDiarizationTimings*>(second.timings.get());
    ASSERT_NE(secondTimings, nullptr);
    EXPECT_EQ(secondTimings->numberOfEmbedderWorkers, 3);
    // Two speakers were requested, but the random weights may lead to fewer, so only the upper
    // bound is checked.
    EXPECT_LE(second.speakerCentroidEmbeddings.size(), 2u);

    // The RTTM export of the result: one line per segment, named by letter.
    const auto lines = Orvane::generateRTTM(second, SpeakerInfoStrategy::segment(), std::nullopt, "call");
    // The export builds its own segments from the matrix, so the expected count comes from doing
    // the same on a copy with a gap of 0. This leaves the segments of second as they were.
    EXPECT_EQ(lines.size(), [&] {
        DiarizationResult copy = second;
        copy.updateSegments(0.0f);
        return copy.segments.size();
    }());
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    for (const auto& line : lines) EXPECT_EQ(line.description().rfind("SPEAKER call 1 ", 0), 0u);
}
