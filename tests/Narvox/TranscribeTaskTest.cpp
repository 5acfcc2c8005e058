/*
 * Runs whole transcriptions with a tiny Whisper pipeline and checks the control flow around the
 * decoder more than the words it produces. Audio passes in windows through feature extraction,
 * encoder, decoder and segment seeker, while the task tracks the seek position, timings and
 * progress. The tests cover repeatability, retries at higher temperatures, silent and empty input,
 * early stops and language detection. Two subclasses of real components force a stuck seek and
 * record the decoder's state at the start of each window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "Narvox/Core/Audio/AudioProcessor.h"
#include "Narvox/Core/TranscribeTask.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Foundation/WorkQueue.h"
#include "tests/Narvox/support/TinyWhisperPipeline.h"

namespace {

using narvox::DecodingOptions;
using narvox::TranscriptionSegment;
using narvox::test::TinyWhisperPipeline;

// The file is decoded on the first call and kept until the program ends, so the returned reference
// stays valid in every test.
const std::vector<float>& jfk() {
    static const std::vector<float> samples = narvox::AudioProcessor::loadAudioAsFloatArray(
        (sonavel::test::sharedDataDir() / "audio" / "jfk.flac").string());
    return samples;
}

// A short sample length and no retries limit each window to one brief attempt; tests that need
// more raise these values themselves.
DecodingOptions quickOptions() {
    DecodingOptions options;
    options.sampleLength = 24;
    options.temperatureFallbackCount = 0;
    return options;
}

std::vector<int64_t> allTokens(const std::vector<TranscriptionSegment>& segments) {
    std::vector<int64_t> out;
    for (const auto& s : segments) out.insert(out.end(), s.tokens.begin(), s.tokens.end());
    return out;
}

TEST(TranscribeTask, DeterministicAtTemperatureZero) {
    TinyWhisperPipeline pipeline;
    // Each run gets a new task on the same pipeline, so state left behind in the shared models
    // would show up as a difference.
    const auto first = pipeline.task()->run(jfk(), quickOptions());
    const auto second = pipeline.task()->run(jfk(), quickOptions());
    ASSERT_FALSE(first->segments().empty());
    EXPECT_EQ(first->text(), second->text());
    EXPECT_EQ(allTokens(first->segments()), allTokens(second->segments()));
    for (const auto& s : first->segments()) {
        // The recording lasts 11 s and fits in one 30 s window, so the seek never leaves 0.
        EXPECT_EQ(s.seek, 0);
        EXPECT_FLOAT_EQ(s.temperature, 0.0f);
        EXPECT_LE(s.start, s.end);
        EXPECT_EQ(s.tokens.size(), s.tokenLogProbs.size());
    }
    EXPECT_EQ(first->timings().totalDecodingWindows, 1);
    EXPECT_EQ(first->timings().totalLogmelRuns, 1);
    EXPECT_NEAR(first->timings().inputAudioSeconds, jfk().size() / 16000.0, 1e-9);
    EXPECT_GT(first->timings().totalDecodingLoops, 0);
    EXPECT_FALSE(first->language().empty());
}

TEST(TranscribeTask, FallsBackThroughTheTemperatures) {
    TinyWhisperPipeline pipeline;
    auto options = quickOptions();
    // Two retries allow three attempts, at temperatures 0, 0.2 and 0.4. The last one is kept
    // although it fails the threshold as well.
    options.temperatureFallbackCount = 2;
    options.compressionRatioThreshold = 0.0f;  // every window "compresses too well"
    options.logProbThreshold = std::nullopt;
    options.firstTokenLogProbThreshold = std::nullopt;
    std::mutex mutex;
    std::set<int64_t> windowIds;
    auto task = pipeline.task();
    // An empty return value expresses no wish, so decoding goes on; only false asks it to stop.
    const auto result = task->run(jfk(), options, [&](const narvox::TranscriptionProgress& p) -> std::optional<bool> {
        std::lock_guard lock(mutex);
        windowIds.insert(p.windowId);
        return std::nullopt;
    });
    // Progress callbacks go through the work queue, so they have to finish before windowIds is
    // read and before the captured locals disappear.
    platform::WorkQueue::shared().waitUntilIdle();
    EXPECT_EQ(result->timings().totalDecodingFallbacks, 2);
    EXPECT_GT(result->timings().decodingFallback, 0);
    ASSERT_FALSE(result->segments().empty());
    EXPECT_FLOAT_EQ(result->segments().front().temperature, 0.4f);  // 0.39990234375 rounded to 3 places
    // Retries decode the same window again, so they report the same id.
    EXPECT_EQ(windowIds, (std::set<int64_t>{0}));
}

TEST(TranscribeTask, WalksALongFileInWindows) {
    TinyWhisperPipeline pipeline;
    std::vector<float> audio;
    for (int i = 0; i < 4; ++i) audio.insert(audio.end(), jfk().begin(), jfk().end());  // 44 s
    std::vector<std::vector<TranscriptionSegment>> discovered;
    auto task = pipeline.task();
    // Called once per decoded window, so the number of entries can be compared with the window
    // count in the timings.
    task->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& s) { discovered.push_back(s); });
    auto options = quickOptions();
    options.wordTimestamps = true;
    const auto result = task->run(audio, options);
    ASSERT_GE(discovered.size(), 2u);
    EXPECT_EQ(static_cast<double>(discovered.size()), result->timings().totalDecodingWindows);
    // Starts at -1 so that the first window, with seek 0, passes the strict comparison below.
    int64_t previousSeek = -1;
    size_t index = 0;
    for (const auto& window : discovered) {
        for (const auto& s : window) {
            // Ids run on from one window to the next and do not restart at 0.
            EXPECT_EQ(s.id, static_cast<int64_t>(index++));
            EXPECT_GE(s.seek, previousSeek);
            EXPECT_LT(s.start, s.end);  // the word-timing filter keeps only real spans
            EXPECT_TRUE(s.words.has_value());
        }
        if (!window.empty()) {
            // Segments of one window share a seek, so strict growth is asked for only between
            // windows. An empty window has no seek to compare and leaves previousSeek as it was.
            EXPECT_GT(window.front().seek, previousSeek);
            previousSeek = window.front().seek;
        }
    }
    // Progress is counted in samples, and it must reach the total even when the last window is
    // shorter than the others.
    EXPECT_EQ(task->progress()->completedUnitCount(), static_cast<int64_t>(audio.size()));
    EXPECT_EQ(task->progress()->totalUnitCount(), static_cast<int64_t>(audio.size()));
}

TEST(TranscribeTask, SilentWindowsAndEmptyAudio) {
    TinyWhisperPipeline pipeline;
    auto options = quickOptions();
    options.noSpeechThreshold = -1.0f;  // the decoder reports 0, so every window counts as silent
    // Switched off so that the no-speech value alone decides about the window.
    options.logProbThreshold = std::nullopt;
    bool called = false;
    auto task = pipeline.task();
    task->setSegmentDiscoveryCallback([&](const auto&) { called = true; });
    auto result = task->run(jfk(), options);
    EXPECT_TRUE(result->segments().empty());
    EXPECT_EQ(result->text(), "");
    EXPECT_FALSE(called);
    EXPECT_EQ(result->timings().totalDecodingWindows, 0);
    // Silence is known only after encoding and decoding, so the encoder has run once although no
    // window is counted as decoded.
    EXPECT_EQ(result->timings().totalEncodingRuns, 1);

    result = pipeline.task()->run({}, quickOptions());
    EXPECT_EQ(result->text(), "");
    // With no window there is nothing to detect a language from, and the result falls back to
    // English.
    EXPECT_EQ(result->language(), "en");
    EXPECT_EQ(result->timings().totalEncodingRuns, 0);
    // Audio no longer than the tail margin gives no window either.
    result = pipeline.task()->run(std::vector<float>(16000, 0.0f), quickOptions());
    // 16000 samples are one second of audio, and even that does not reach the encoder.
    EXPECT_EQ(result->timings().totalEncodingRuns, 0);
}

// A seeker that never moves the seek and, every other window, finds no segments.
class StuckSeeker : public narvox::SegmentSeeker {
public:
    narvox::SeekResult findSeekPointAndSegments(const narvox::DecodingResult& r, const DecodingOptions& o, int64_t count,
                                                int64_t seek, int64_t size, int64_t rate, int64_t time, int64_t special,
                                                const narvox::WhisperTokenizer& t) const override {
        auto found = SegmentSeeker::findSeekPointAndSegments(r, o, count, seek, size, rate, time, special, t);
        // Returns the seek it was given. A task that took this value as it stands would decode the
        // same window for ever.
        found.seek = seek;
        // The counter is raised before the test, so the first window loses its segments and the
        // second keeps them.
        if (++calls % 2 == 1) found.segments.reset();
        return found;
    }
    mutable int calls = 0;
};

// Records the state of the decoder inputs at the start of every window decode.
class RecordingDecoder : public narvox::TextDecoder {
public:
    narvox::DecodingResult decodeText(const platform::MLMultiArray& encoderOutput, narvox::DecodingInputs& inputs,
                                      narvox::TokenSampling& sampler, const DecodingOptions& options,
                                      const narvox::TranscriptionCallback& callback) override {
        // A fresh start means that column 0 is the one to write, column 1 is closed and the cache
        // length is 0. It is read before the base class runs, because decoding changes the inputs
        // in place.
        openAtStart.push_back(inputs.kvCacheUpdateMask.scalar({0, 0}) == 1 && inputs.kvCacheUpdateMask.scalar({0, 1}) == 0 &&
                              inputs.cacheLength.scalar({0}) == 0);
        return TextDecoder::decodeText(encoderOutput, inputs, sampler, options, callback);
    }
    std::vector<bool> openAtStart;
};

TEST(TranscribeTask, AlwaysMovesForwardAndStartsEveryWindowClean) {
    TinyWhisperPipeline pipeline;
    auto decoder = std::make_shared<RecordingDecoder>();
    // The model is shared with the pipeline, but tokenizer and multilingual flag belong to the
    // decoder and have to be set again.
    decoder->setModel(pipeline.textDecoder->model());
    decoder->setTokenizer(pipeline.tokenizer);
    decoder->setIsModelMultilingual(true);
    auto seeker = std::make_shared<StuckSeeker>();
    narvox::TranscribeTask task(narvox::TranscriptionTimings{}, nullptr, nullptr, pipeline.audioEncoder,
                                pipeline.featureExtractor, seeker, decoder, pipeline.tokenizer);
    std::vector<float> audio(16000 * 35, 0.0f);
    // A low tone, so the two windows hold a signal and not plain silence.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    const auto result = task.run(audio, quickOptions());
    // Two windows (30 s, then the remaining 5 s); the stuck seek advanced by the window each time.
    EXPECT_EQ(seeker->calls, 2);
    ASSERT_EQ(decoder->openAtStart.size(), 2u);
    EXPECT_TRUE(decoder->openAtStart[0]);
    // Checks the reset on the path where the seeker found nothing, which leaves the window early.
    EXPECT_TRUE(decoder->openAtStart[1]);  // also after the window without segments
    // The first window had no segments and is not counted, so only the second remains.
    EXPECT_EQ(result->timings().totalDecodingWindows, 1);
}

// Compares a full run with one whose callback returns false. The exact stopping point is not
// fixed, so the test only asks for fewer tokens.
TEST(TranscribeTask, FalseFromTheProgressCallbackCutsTheWindowShort) {
    TinyWhisperPipeline pipeline;
    auto options = quickOptions();
    options.sampleLength = 200;
    options.compressionRatioThreshold = std::nullopt;
    options.logProbThreshold = std::nullopt;
    options.firstTokenLogProbThreshold = std::nullopt;
    options.withoutTimestamps = true;  // one segment with every decoded token
    // Without the end token the full run goes on to its length limit, which leaves clear room for
    // the stopped run to be shorter.
    options.suppressTokens = {pipeline.tokenizer->specialTokens().endToken};
    const auto full = pipeline.task()->run(jfk(), options);
    // Atomic because the callback may run on another thread than the one that reads the count.
    std::atomic<int> calls{0};
    const auto stopped = pipeline.task()->run(jfk(), options, [&](const narvox::TranscriptionProgress&) -> std::optional<bool> {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    });
    platform::WorkQueue::shared().waitUntilIdle();
    ASSERT_FALSE(full->segments().empty());
    ASSERT_FALSE(stopped->segments().empty());
    EXPECT_GT(calls.load(), 0);
    EXPECT_LT(allTokens(stopped->segments()).size(), allTokens(full->segments()).size());
}

TEST(TranscribeTask, DetectsTheLanguageWhenAsked) {
    TinyWhisperPipeline pipeline;
    auto options = quickOptions();
    options.detectLanguage = true;
    const auto result = pipeline.task()->run(jfk(), options);
    // Which language this model picks is not fixed, only that it is a known one; the chosen code
    // is printed on failure.
    EXPECT_TRUE(narvox::Constants::languageCodes().count(result->language())) << result->language();
    // Kept in a local variable so that the reference to the tokens below has an owner that
    // outlives it.
    const auto segments = result->segments();
    ASSERT_FALSE(segments.empty());
    const auto& tokens = segments.front().tokens;
    ASSERT_GE(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], pipeline.tokenizer->specialTokens().startOfTranscriptToken);
    // The detected language must also be in the prompt: if the result says de, the second token
    // has to decode to the German language token.
    EXPECT_EQ(pipeline.tokenizer->decode({tokens[1]}), "<|" + result->language() + "|>");
}

}  // namespace
