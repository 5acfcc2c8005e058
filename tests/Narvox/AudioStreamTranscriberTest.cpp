/*
 * Checks the rule that cuts a decoding short, then runs a live transcription twice, from start to
 * stop, on a fixed recording. The rule is tested as a plain function over a table of token lists
 * and thresholds. The streaming test puts RecordedInput in the microphone's place, runs the
 * transcriber's loop on its own thread and follows it through the state callback, which updates
 * shared variables under a mutex and wakes the waiting test. Both runs use one transcriber, so
 * leftovers of the first would show in the second.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "Narvox/Core/Audio/AudioStreamTranscriber.h"
#include "Platform/Foundation/WorkQueue.h"
#include "tests/Narvox/support/TinyWhisperPipeline.h"

namespace {

using narvox::AudioStreamTranscriber;
using narvox::DecodingOptions;
using narvox::TranscriptionProgress;

TEST(AudioStreamTranscriber, EarlyStopTest) {
    std::vector<int64_t> looping;
    // Forty rounds of three ids give 120 tokens, the same length as the varied list, so the two
    // differ in repetition and not in size.
    for (int i = 0; i < 40; ++i) looping.insert(looping.end(), {634, 1379, 257});
    std::vector<int64_t> varied;
    // 7919 and 40000 share no factor, so the 120 ids are all different: 1000, 8919, 16838 and so
    // on.
    for (int i = 0; i < 120; ++i) varied.push_back(1000 + (i * 7919) % 40000);
    struct Case {
        const char* name;
        std::vector<int64_t> tokens;
        std::optional<float> avg;
        std::optional<float> compressionThreshold;
        std::optional<float> logProbThreshold;
        // False is the verdict to stop; an empty optional means no verdict, and the comparison
        // below keeps the two apart.
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"repeating tokens", looping, -0.1f, 2.4f, -1.0f, false},
        {"varied tokens", varied, -0.1f, 2.4f, -1.0f, std::nullopt},
        {"no compression threshold: no repetition test", looping, -0.1f, std::nullopt, -1.0f, std::nullopt},
        {"too few tokens to measure", {634, 634}, -0.1f, 2.4f, -1.0f, std::nullopt},
        {"low average log-probability", varied, -2.0f, 2.4f, -1.0f, false},
        {"no log-probability threshold", varied, -2.0f, 2.4f, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionProgress progress;
        progress.tokens = c.tokens;
        progress.avgLogprob = c.avg;
        DecodingOptions options;
        options.compressionRatioThreshold = c.compressionThreshold;
        options.logProbThreshold = c.logProbThreshold;
        EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 60), c.expected);
    }
}

// Stands in for the microphone: hands out a fixed recording once capture starts.
class RecordedInput : public narvox::AudioProcessing {
public:
    explicit RecordedInput(std::vector<float> recording) : recording_(std::move(recording)) {}
    // Empty before the start and after a stop. The lock is needed because the loop thread reads
    // while the test thread may be stopping the capture.
    std::vector<float> audioSamples() const override {
        std::lock_guard lock(mutex_);
        return capturing_ ? recording_ : std::vector<float>{};
    }
    // Keeps the recording whole, so that a second run can hear it again from the first sample.
    void purgeAudioSamples(int64_t) override {}
    std::vector<float> relativeEnergy() const override { return std::vector<float>(50, 0.9f); }
    int64_t relativeEnergyWindow() const override { return 20; }
    void setRelativeEnergyWindow(int64_t) override {}
    void startRecordingLive(std::optional<narvox::AudioDeviceID>, narvox::AudioBufferCallback callback) override {
        std::lock_guard lock(mutex_);
        capturing_ = true;
        ++starts;
        // Runs with mutex_ held, so the callback must not call back into a method of this object
        // that locks it.
        if (callback) callback(recording_);
    }
    std::pair<narvox::AudioSampleStream, narvox::AudioSampleStream::Continuation> startStreamingRecordingLive(
        std::optional<narvox::AudioDeviceID>) override {
        return narvox::AudioSampleStream::makeStream();
    }
    void pauseRecording() override {}
    void stopRecording() override {
        std::lock_guard lock(mutex_);
        capturing_ = false;
        // Counts calls, not captures, which is why the test asks for at least one stop and not
        // exactly one.
        ++stops;
    }
    void resumeRecordingLive(std::optional<narvox::AudioDeviceID>, narvox::AudioBufferCallback) override {}
    std::optional<platform::MLMultiArray> padOrTrim(const std::vector<float>& audio, int64_t startAt,
                                                    int64_t toLength) override {
        return narvox::AudioProcessor::padOrTrimAudio(audio, startAt, toLength);
    }
    std::atomic<int> starts{0}, stops{0};

private:
    mutable std::mutex mutex_;
    std::vector<float> recording_;
    bool capturing_ = false;
};

TEST(AudioStreamTranscriber, ConfirmsSegmentsAndRestartsClean) {
    narvox::test::TinyWhisperPipeline pipeline;
    const auto jfk = narvox::AudioProcessor::loadAudioAsFloatArray(
        (sonavel::test::sharedDataDir() / "audio" / "jfk.flac").string());
    // Four seconds at 16000 samples each, 64000 in all; the clip must be at least that long.
    auto input = std::make_shared<RecordedInput>(std::vector<float>(jfk.begin(), jfk.begin() + 16000 * 4));
    DecodingOptions options;
    options.sampleLength = 24;
    options.temperatureFallbackCount = 0;
    options.withoutTimestamps = true;  // one segment per window

    // Guards confirmedCount and sawCleanStart, which the callback changes while the test waits.
    // The callback holds them by reference, so they are declared before the transcriber.
    std::mutex mutex;
    std::condition_variable changed;
    size_t confirmedCount = 0;
    bool sawCleanStart = false;
    auto transcriber = std::make_shared<AudioStreamTranscriber>(
        pipeline.audioEncoder, pipeline.featureExtractor, pipeline.segmentSeeker, pipeline.textDecoder,
        pipeline.tokenizer, input, options, 0, 0.3f, 60, false, std::nullopt,
        [&](const AudioStreamTranscriber::State& before, const AudioStreamTranscriber::State& after) {
            std::lock_guard lock(mutex);
            // Matches the reset between runs: segments were there before, and none remain while
            // recording is still off. The first run has no earlier segments to lose.
            if (!before.isRecording && !after.isRecording && after.confirmedSegments.empty() &&
                after.lastBufferSize == 0 && !before.confirmedSegments.empty())
                sawCleanStart = true;
            confirmedCount = after.confirmedSegments.size();
            changed.notify_all();
        });

    auto runUntilConfirmed = [&] {
        {
            std::lock_guard lock(mutex);
            // Without this reset the second call would find the count left by the first and stop
            // before anything was decoded.
            confirmedCount = 0;
        }
        std::thread loop([&] { transcriber->startStreamTranscription(); });
        {
            std::unique_lock lock(mutex);
            // The predicate is checked before sleeping, so a notification sent before this point
            // is not lost.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return confirmedCount > 0; }));
        }
        // Called with the mutex released, since a state change during the stop would enter the
        // callback, which takes the same mutex.
        transcriber->stopStreamTranscription();
        loop.join();
    };

    runUntilConfirmed();
    // A copy, so the second run cannot change what it is compared with.
    const auto first = transcriber->state();
    ASSERT_EQ(first.confirmedSegments.size(), 1u);
    EXPECT_FALSE(first.isRecording);
    EXPECT_EQ(first.lastBufferSize, 16000 * 4);
    EXPECT_GT(first.lastConfirmedSegmentEndSeconds, 0.0f);
    EXPECT_EQ(input->starts.load(), 1);
    EXPECT_GE(input->stops.load(), 1);

    // A second run starts from nothing: the same recording is decoded again from its start and
    // confirmed once, not appended to what the first run kept.
    runUntilConfirmed();
    const auto second = transcriber->state();
    EXPECT_TRUE(sawCleanStart);
    ASSERT_EQ(second.confirmedSegments.size(), 1u);
    EXPECT_EQ(second.confirmedSegments[0].tokens, first.confirmedSegments[0].tokens);
    EXPECT_EQ(second.confirmedSegments[0].start, 0.0f);
    platform::WorkQueue::shared().waitUntilIdle();
}

}  // namespace
