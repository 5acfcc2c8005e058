/*
 * Checks how loudness becomes numbers and how those numbers become decisions about speech. Simple
 * signals have a root mean square known in advance, so the expected energies follow from plain
 * decibel arithmetic. One test feeds an audio processor by hand, with no device, and watches its
 * samples, energies and log together. The detector tests split samples into loud and quiet frames
 * and turn those into sample ranges, times and the longest silence.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Core/Audio/VoiceActivityDetector.h"
#include "tests/Narvox/Audio/AudioTestSupport.h"

namespace narvox {
namespace {

std::vector<float> constant(size_t n, float value) { return std::vector<float>(n, value); }

TEST(RelativeEnergy, MapsDecibelsOntoZeroToOne) {
    std::vector<float> square(1600);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 8) % 2 ? 1.0f : -1.0f;
    // The result is the distance from the reference towards 0 dB, linear in decibels. For 0.01
    // against 0.001 that is (-40 + 60) / 60 = 1/3. With no reference given, 0.001 already maps to
    // 0. A NaN reference gives the same result as 0, and an infinite one gives 0.
    struct Case {
        std::vector<float> samples;
        std::optional<float> reference;
        float expected;
    } cases[] = {
        {square, std::nullopt, 1.0f},
        {constant(1600, 0.001f), std::nullopt, 0.0f},          // -60 dB
        {constant(1600, 0.0f), std::nullopt, 0.0f},
        {constant(1600, 0.0f), 0.0f, 0.0f},
        {constant(1600, 1e-4f), 0.0f, 0.5f},                   // -80 dB against the -160 dB floor
        {constant(1600, 1e-4f), std::nanf(""), 0.5f},
        {constant(1600, 0.1f), std::numeric_limits<float>::infinity(), 0.0f},
        {constant(1600, 0.01f), 0.001f, 1.0f / 3.0f},          // -40 dB against -60 dB
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(c.samples, c.reference), c.expected, 1e-4)
            << c.samples[0] << " ref " << c.reference.value_or(-1);
    }
    const std::vector<float> mixed{0.5f, -0.25f, 0.0f, -1.0f};
    const AudioEnergyValues e = AudioProcessor::calculateEnergy(mixed);
    // The average is a root mean square, while the largest and smallest values are magnitudes:
    // -1.0 gives the maximum of 1.0, and 0.0 the minimum.
    EXPECT_NEAR(e.avg, std::sqrt((0.25f + 0.0625f + 1.0f) / 4), 1e-6);
    EXPECT_EQ(e.max, 1.0f);
    EXPECT_EQ(e.min, 0.0f);
}

TEST(VoiceGate, ChecksOnlyTheOlderPartOfALongTail) {
    std::vector<float> fifteen(15, 0.1f);
    fifteen.back() = 0.9f;
    std::vector<float> thirty(30, 0.1f);
    thirty[19] = 0.9f;
    std::vector<float> thirtyLate(30, 0.1f);
    thirtyLate[20] = 0.9f;
    // Each value stands for 0.1 s. Over 3 s the last 30 are considered and the newest 10 of them
    // left out, so a peak at index 19 counts and one at 20 does not. Over 1.5 s the newest value
    // is left out too, but a tail of 1 s is read to its end.
    struct Case {
        std::vector<float> energy;
        float seconds;
        bool expected;
    } cases[] = {
        {{}, 1.0f, false},
        {{0.1f, 0.1f, 0.5f}, 1.0f, true},
        {fifteen, 1.5f, false},
        {fifteen, 1.0f, true},
        {thirty, 3.0f, true},
        {thirtyLate, 3.0f, false},
        {{0.3f}, 1.0f, false},  // at the threshold is not above it
        {{0.9f}, 0.0f, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AudioProcessor::isVoiceDetected(c.energy, c.seconds, 0.3f), c.expected)
            << c.energy.size() << " values, " << c.seconds << " s";
    }
}

TEST(CapturedSamples, MeasuresEachBufferAgainstTheQuietestRecentOne) {
    test::LogCapture log;
    AudioProcessor processor;
    std::vector<std::vector<float>> seen;
    processor.setAudioBufferCallback([&](const std::vector<float>& b) { seen.push_back(b); });
    for (int i = 0; i < 40; ++i) processor.processBuffer(constant(1600, i % 2 ? 0.1f : 0.01f));
    const auto energy = processor.audioEnergy();
    ASSERT_EQ(energy.size(), 40u);
    EXPECT_EQ(energy[0].rel, 0.0f);  // nothing to compare the first buffer with
    EXPECT_NEAR(energy[1].rel, 1.0f / 2.0f, 1e-4);  // -20 dB against -40 dB
    EXPECT_NEAR(energy[1].avg, 0.1f, 1e-6);
    EXPECT_EQ(processor.relativeEnergy().size(), 40u);
    EXPECT_EQ(processor.audioSamples().size(), 64000u);
    EXPECT_EQ(seen.size(), 40u);
    // The size line comes every 32000 samples with the defaults (20 buffers of 1600).
    EXPECT_EQ(log.count("Current audio size: "), 2u);
    EXPECT_TRUE(log.contains("Current audio size: 32000 samples, most recent buffer: 1600 samples"));

    // A buffer that steps over a multiple does not log.
    processor.processBuffer(constant(1000, 0.1f));
    // The totals run 65000, 96500 and 97000, passing 96000 without landing on it.
    processor.processBuffer(constant(31500, 0.1f));
    processor.processBuffer(constant(500, 0.1f));
    EXPECT_EQ(log.count("Current audio size: "), 2u);

    processor.setInputSuppressed(true);
    std::vector<float> loud = constant(10, 0.7f);
    processor.suppressInputIfNeeded(loud);
    EXPECT_EQ(loud, constant(10, 0.0f));

    // The argument is how many samples to keep, not how many to drop, so 100000 changes nothing
    // while only 97000 exist. Energies are not purged: one remains for each of the 43 buffers.
    processor.purgeAudioSamples(100000);
    EXPECT_EQ(processor.audioSamples().size(), 97000u);
    processor.purgeAudioSamples(10);
    EXPECT_EQ(processor.audioSamples().size(), 10u);
    processor.purgeAudioSamples(0);
    EXPECT_TRUE(processor.audioSamples().empty());
    EXPECT_EQ(processor.audioEnergy().size(), 43u);
}

TEST(EnergyVAD, FramesAndThreshold) {
    const EnergyVAD vad;
    EXPECT_EQ(vad.sampleRate(), 16000);
    EXPECT_EQ(vad.frameLengthSamples(), 1600);
    EXPECT_EQ(vad.energyThreshold(), 0.02f);
    EXPECT_TRUE(vad.voiceActivity({}).empty());
    EXPECT_TRUE(vad.calculateActiveChunks({}).empty());

    // 1601 samples: two frames, the second measuring one loud sample.
    std::vector<float> samples(1601, 0.0f);
    samples.back() = 0.5f;
    // The short last frame is measured over its own length. Averaged over a full 1600 samples its
    // root mean square would be 0.5 / 40 = 0.0125, under the 0.02 threshold, and the frame would
    // look silent.
    EXPECT_EQ(vad.voiceActivity(samples), (std::vector<bool>{false, true}));
    EXPECT_EQ(vad.calculateActiveChunks(samples), (std::vector<SampleRange>{{1600, 1601}}));

    // Exactly at the threshold is inactive (0.25 is exact in binary).
    const EnergyVAD exact(16000, int64_t(4), int64_t(0), 0.25f);
    EXPECT_EQ(exact.voiceActivity({0.25f, -0.25f, 0.25f, -0.25f, 0.5f, 0.5f, 0.5f, 0.5f}),
              (std::vector<bool>{false, true}));

    // The overlap widens what a frame measures, not the range it reports.
    std::vector<float> late(3200, 0.0f);
    std::fill(late.begin() + 1700, late.begin() + 2400, 0.3f);
    const EnergyVAD overlapping(16000, int64_t(1600), int64_t(800), 0.02f);
    // The first frame, 0 to 1600, holds no loud sample itself but measures up to 2400 with the
    // overlap and so turns active. Without overlap only the second frame does, as the last check
    // in this group shows.
    EXPECT_EQ(overlapping.voiceActivity(late), (std::vector<bool>{true, true}));
    EXPECT_EQ(overlapping.calculateActiveChunks(late), (std::vector<SampleRange>{{0, 3200}}));
    EXPECT_EQ(vad.voiceActivity(late), (std::vector<bool>{false, true}));

    // Seconds-based construction and index conversions.
    const EnergyVAD bySeconds(16000, 0.1f, 0.05f, 0.02f);
    EXPECT_EQ(bySeconds.frameLengthSamples(), 1600);
    EXPECT_EQ(bySeconds.frameOverlapSamples(), 800);
    EXPECT_FLOAT_EQ(vad.voiceActivityIndexToSeconds(5), 0.5f);
    EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(3), 4800);
}

TEST(EnergyVAD, ActiveRangesAndLongestSilence) {
    std::vector<float> samples(6400, 0.0f);
    std::fill(samples.begin(), samples.begin() + 3200, 0.5f);
    std::fill(samples.begin() + 4800, samples.end(), 0.5f);
    const EnergyVAD vad;
    EXPECT_EQ(vad.calculateActiveChunks(samples), (std::vector<SampleRange>{{0, 3200}, {4800, 6400}}));
    EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(samples), vad.calculateActiveChunks(samples));
    EXPECT_EQ(vad.calculateSeekTimestamps(samples), (std::vector<SeekTimestamps>{{0.0f, 0.2f}, {0.3f, 0.4f}}));
    EXPECT_EQ(vad.voiceActivityClipTimestamps(samples), (std::vector<float>{0.0f, 0.2f, 0.3f, 0.4f}));

    // Ranges count frames, not samples, with the end left out. Between two silences of equal
    // length the earlier wins, and a silence that runs to the last frame is closed there although
    // no active frame follows.
    struct Case {
        std::vector<bool> frames;
        std::optional<SampleRange> expected;
    } cases[] = {
        {{}, std::nullopt},
        {{false, false, true, false, false}, SampleRange{0, 2}},
        {{true, false, true}, SampleRange{1, 2}},
        {{true, true, true}, std::nullopt},
        {{false, false, false, false}, SampleRange{0, 4}},
        {{true, false, true, false, false, false, true, false, false}, SampleRange{3, 6}},
    };
    for (const auto& c : cases) EXPECT_EQ(vad.findLongestSilence(c.frames), c.expected);
}

}  // namespace
}  // namespace narvox
