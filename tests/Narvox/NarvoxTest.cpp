/*
 * Runs the whole pipeline on small random-weight models: loading with its state changes,
 * transcription of arrays, files and batches, and the cutting of long audio into pieces. The
 * random weights make the text meaningless, so the tests compare runs with each other or look at
 * counts, times, states and errors. Audio is synthetic at 16000 samples per second, and a window
 * is 480000 samples, or 30 s. Pieces may be transcribed by two workers at once, so the helper
 * classes that receive them guard their shared state.
 */
#include "Narvox/Core/Narvox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "Narvox/Core/Audio/VADAudioChunker.h"
#include "Narvox/Core/AudioEncoder.h"
#include "Narvox/Core/TextDecoder.h"
#include "Narvox/Utilities/WhisperError.h"
#include "Platform/Foundation/WorkQueue.h"
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

namespace narvox {
namespace {

namespace fs = std::filesystem;
using tessar::ModelState;

// Tiny random-weight bundles beside the real multilingual tokenizer, as a user's model folder.
const fs::path& modelFolder() {
    // The folder is built on first use and shared by the tests in this process, so a test must not
    // change it. dir is declared first because the initialiser of folder writes into it.
    static sonavel::test::TempDir dir;
    static const fs::path folder = [] {
        platform::runtime::writeRandomWhisperBundles(dir.path(), platform::runtime::tinyWhisperDims(), 11);
        const auto tokenizer = sonavel::test::sharedDataDir() / "whisper-multilingual-tokenizer";
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
            fs::copy_file(tokenizer / name, dir.path() / name, fs::copy_options::overwrite_existing);
        return dir.path();
    }();
    return folder;
}

// Keeps decoding short and without temperature retries, so that the tests stay quick. Two workers
// let batch items and pieces overlap. Leaving out chunking gives the plain, unchunked path.
DecodingOptions shortOptions(std::optional<ChunkingStrategy> chunking = std::nullopt) {
    return DecodingOptions({.temperatureFallbackCount = 0,
                            .sampleLength = 6,
                            .concurrentWorkerCount = 2,
                            .chunkingStrategy = chunking});
}

// A sine of 220 Hz at 16000 samples per second; tone(3.0) gives 48000 samples and tone(25.0) gives
// 400000.
std::vector<float> tone(double seconds, double amplitude = 0.3) {
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            static_cast<float>(amplitude * std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

// No load value is set, so the given model folder alone makes the constructor load, and callers
// get an instance that is ready to transcribe.
std::unique_ptr<Narvox> loadedNarvox() {
    return std::make_unique<Narvox>(NarvoxConfig({.modelFolder = modelFolder().string(), .verbose = false}));
}

TEST(NarvoxModels, LoadsFromAFolderAndReportsEveryStateChange) {
    auto narvox = loadedNarvox();
    EXPECT_EQ(narvox->modelState(), ModelState::loaded);
    ASSERT_NE(narvox->tokenizer(), nullptr);
    // The decoder has to use the very same tokenizer object, so this compares pointers and not
    // contents.
    EXPECT_EQ(narvox->textDecoder->tokenizer(), narvox->tokenizer());
    EXPECT_TRUE(narvox->textDecoder->isModelMultilingual());

    std::vector<std::pair<std::optional<ModelState>, ModelState>> seen;
    // The callback is attached after the constructor has loaded the models, so the first change
    // recorded is the one from loaded to unloading.
    narvox->modelStateCallback = [&](std::optional<ModelState> old, ModelState now) {
        seen.emplace_back(old, now);
    };
    narvox->unloadModels();
    narvox->prewarmModels();
    narvox->loadModels(false);
    // Each of the three calls reports a start and an end. The old state in each pair equals the
    // new state of the pair before, so a skipped or repeated change would show up.
    const std::vector<std::pair<std::optional<ModelState>, ModelState>> expected = {
        {ModelState::loaded, ModelState::unloading},    {ModelState::unloading, ModelState::unloaded},
        {ModelState::unloaded, ModelState::prewarming}, {ModelState::prewarming, ModelState::prewarmed},
        {ModelState::prewarmed, ModelState::loading},   {ModelState::loading, ModelState::loaded}};
    EXPECT_EQ(seen, expected);
    EXPECT_GT(narvox->currentTimings().modelLoading, 0.0);
}

TEST(NarvoxModels, MissingFolderOrBundleCarriesItsMessage) {
    // With neither a folder nor a download there is nothing to load, so construction succeeds and
    // the error waits for the explicit call.
    Narvox noFolder(NarvoxConfig({.verbose = false, .download = false}));
    try {
        noFolder.loadModels(false);
        FAIL() << "expected an error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "Model folder is not set.");
    }

    sonavel::test::TempDir partial;
    for (const char* name : {"MelSpectrogram.mlmodelc", "TextDecoder.mlmodelc"})
        fs::copy(modelFolder() / name, partial.path() / name, fs::copy_options::recursive);
    std::vector<ModelState> states;
    // load = false holds back the loading that the folder would otherwise start in the
    // constructor, which leaves time to attach the callback and to catch the error from
    // loadModels().
    Narvox narvox(NarvoxConfig({.modelFolder = partial.path().string(), .verbose = false, .load = false}));
    narvox.modelStateCallback = [&](std::optional<ModelState>, ModelState now) { states.push_back(now); };
    try {
        narvox.loadModels(false);
        FAIL() << "expected an error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(),
                  "Model file not found at " + (partial.path() / "AudioEncoder.mlmodelc").string());
    }
    // The missing encoder is found after loading has been announced, and no further state is
    // reported before the exception arrives.
    EXPECT_EQ(states, std::vector<ModelState>{ModelState::loading});
}

TEST(NarvoxTranscription, ArrayFileAndBatchAgreeOnOneWindow) {
    auto narvox = loadedNarvox();
    const auto samples = tone(3.0);
    const auto direct = narvox->transcribe(samples, shortOptions());
    ASSERT_EQ(direct.size(), 1u);

    sonavel::test::TempDir dir;
    const auto wav = dir / "tone.wav";
    // The file holds the same pitch, length and level as the array, but 16-bit rounding makes its
    // samples differ slightly. The file run is therefore checked for its result count and states,
    // not for equal text.
    ASSERT_EQ(sonavel::test::runCommand("sox -n -r 16000 -c 1 -b 16 '" + wav.string() +
                                        "' synth 3 sine 220 vol 0.3"),
              0);
    std::vector<TranscriptionState> states;
    narvox->transcriptionStateCallback = [&](TranscriptionState s) { states.push_back(s); };
    const auto fromFile = narvox->transcribe(wav.string(), std::nullopt, shortOptions());
    ASSERT_EQ(fromFile.size(), 1u);
    // Conversion is reported before transcription because a path has to be read and converted
    // first.
    EXPECT_EQ(states, (std::vector<TranscriptionState>{TranscriptionState::convertingAudio,
                                                       TranscriptionState::transcribing,
                                                       TranscriptionState::finished}));

    const auto batch =
        narvox->transcribeWithResults(std::vector<std::vector<float>>{samples, samples}, shortOptions());
    ASSERT_EQ(batch.size(), 2u);
    for (const auto& outcome : batch) {
        ASSERT_TRUE(std::holds_alternative<TranscriptionResults>(outcome));
        // The two batch items hold the samples of the direct call, so their text must equal its
        // text even when they are decoded side by side.
        EXPECT_EQ(std::get<TranscriptionResults>(outcome).front()->text(), direct.front()->text());
    }

    const auto files = narvox->transcribeWithResults(
        std::vector<std::string>{wav.string(), (dir / "missing.wav").string()}, std::nullopt, shortOptions());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<TranscriptionResults>(files[0]));
    // A failed input fills its own slot with an exception and leaves the others alone; the
    // outcomes keep the order of the inputs.
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(files[1]));
}

// Two arrays with one set of options can't be paired, so the call gives a single failed outcome,
// neither throwing nor returning one per array.
TEST(NarvoxTranscription, UnbalancedBatchIsOneFailure) {
    auto narvox = loadedNarvox();
    const auto outcomes = narvox->transcribeWithOptions({tone(1.0), tone(1.0)}, {shortOptions()});
    ASSERT_EQ(outcomes.size(), 1u);
    try {
        // If the outcome held results instead, std::get would throw bad_variant_access and the
        // test would fail.
        std::rethrow_exception(std::get<std::exception_ptr>(outcomes[0]));
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.message(), "The number of audio arrays and decoding options must be balanced.");
    }
}

TEST(NarvoxTranscription, ChunkedPathShiftsResultsToTheirChunks) {
    auto narvox = loadedNarvox();
    // Speech-like tone, 2 s of silence, tone: longer than one window, so it is cut at silence.
    std::vector<float> samples = tone(25.0);
    // The 32000 zeros are the 2 s pause. The whole track is 25 + 2 + 15 = 42 s, or 672000 samples,
    // against a window of 480000.
    samples.resize(samples.size() + 2 * 16000, 0.0f);
    const auto tail = tone(15.0);
    samples.insert(samples.end(), tail.begin(), tail.end());

    const auto results = narvox->transcribe(samples, shortOptions(ChunkingStrategy::vad));
    ASSERT_GE(results.size(), 2u);
    EXPECT_FLOAT_EQ(results.front()->seekTime().value_or(-1), 0.0f);
    // The pause lies between 25 s and 27 s, so the last piece has to start well past 20 s. A time
    // counted from the start of the piece would be near zero and fail.
    EXPECT_GT(results.back()->seekTime().value_or(0), 20.0f);
    for (const auto& segment : results.back()->segments())
        EXPECT_GE(segment.start, *results.back()->seekTime());
}

// Speech up to the very last sample of a track a little over one or two windows long, or exactly
// two: the last stretch is decoded too, not cut off into a piece too short for a window.
TEST(NarvoxTranscription, TheLastSecondOfLongAudioIsDecoded) {
    auto narvox = loadedNarvox();
    // 30.0625 s is 481000 samples, just 1000 over one window, and 60.0 s is 960000, exactly two.
    // These are the lengths where a short remainder could be lost.
    for (double seconds : {30.0625, 30.5, 60.0, 60.9}) {
        SCOPED_TRACE(seconds);
        const auto samples = tone(seconds);
        const auto results = narvox->transcribe(samples, shortOptions(ChunkingStrategy::vad));
        ASSERT_GE(results.size(), 2u);
        // Starting at -1 lets a first seek time of 0 pass the strict comparison, while a missing
        // seek time, read as -1, fails it.
        float previous = -1.0f;
        for (const auto& result : results) {
            // A piece that was skipped as too short would show no encoder run.
            EXPECT_GE(result->timings().totalEncodingRuns, 1.0);
            EXPECT_GT(result->seekTime().value_or(-1.0f), previous);  // in audio order
            previous = result->seekTime().value_or(-1.0f);
        }
    }
}

std::vector<float> twoChunks() {
    // Speech-like tone, 2 s of silence, tone: longer than one window, so it is cut at silence.
    std::vector<float> samples = tone(25.0);
    samples.resize(samples.size() + 2 * 16000, 0.0f);
    const auto tail = tone(15.0);
    samples.insert(samples.end(), tail.begin(), tail.end());
    return samples;
}

// The callback is a temporary in this frame and counts into a local of it, as a caller's usually
// does: a report run after the return writes into a dead frame.
[[gnu::noinline]] int reportsSeenBeforeReturn(Narvox& narvox, const std::vector<float>& samples,
                                              const DecodingOptions& options) {
    int reports = 0;
    narvox.transcribe(samples, options, [&reports](const TranscriptionProgress&) -> std::optional<bool> {
        ++reports;
        return std::nullopt;
    });
    return reports;
}

TEST(NarvoxTranscription, ProgressReportsNeverRunAfterTheCallReturns) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        DecodingOptions options;
    };
    const Case cases[] = {{"one window", tone(3.0), shortOptions()},
                          {"chunks", twoChunks(), shortOptions(ChunkingStrategy::vad)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto narvox = loadedNarvox();
        // The concrete type is needed to reach setCallbackQueue().
        auto decoder = std::dynamic_pointer_cast<TextDecoder>(narvox->textDecoder);
        ASSERT_NE(decoder, nullptr);
        auto queue = std::make_shared<platform::WorkQueue>(1, platform::WorkQueue::Role::callbacks);
        decoder->setCallbackQueue(queue);

        // The queue is held busy until the call has returned (or three seconds have passed), so the
        // reports run late unless the call waits for them.
        std::mutex mutex;
        std::condition_variable changed;
        bool returned = false;
        // A call that waits for its reports and a queue that waits for the call to return would
        // block each other for good. The three-second limit ends that: the queue then goes on, the
        // reports run, and the call can return.
        queue->post([&] {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(3), [&] { return returned; });
        });
        const int seen = reportsSeenBeforeReturn(*narvox, c.samples, c.options);
        {
            // The flag is set under the mutex so that the waiting task can't miss the change
            // between testing it and going to sleep.
            std::lock_guard lock(mutex);
            returned = true;
        }
        changed.notify_all();
        // The posted task refers to mutex, changed and returned, so it must be finished before
        // they go out of scope.
        queue->waitUntilIdle();
        // The count was read at the moment of return. Zero would mean that the reports were still
        // waiting in the queue.
        EXPECT_GT(seen, 0);
    }
}

// An encoder that fails on demand: a model fault must not look like silence.
class FailingEncoder : public AudioEncoding {
public:
    explicit FailingEncoder(std::shared_ptr<AudioEncoder> real, int failEvery)
        : real_(std::move(real)), failEvery_(failEvery) {}
    std::optional<int64_t> embedSize() const override { return real_->embedSize(); }
    std::optional<platform::MLMultiArray> encodeFeatures(const platform::MLMultiArray& features) override {
        {
            std::lock_guard lock(mutex_);
            // The count starts at 1, so failEvery 1 fails each call, and 2 lets the first through
            // and fails the second. The lock is released before the real encoder runs, so parallel
            // pieces can still encode at the same time.
            if (++calls_ % failEvery_ == 0) throw std::runtime_error("encoder fault");
        }
        return real_->encodeFeatures(features);
    }

private:
    std::shared_ptr<AudioEncoder> real_;
    int failEvery_;
    std::mutex mutex_;
    int calls_ = 0;
};

TEST(NarvoxTranscription, ChunkFailuresReachTheCaller) {
    auto narvox = loadedNarvox();
    auto real = std::dynamic_pointer_cast<AudioEncoder>(narvox->audioEncoder);
    ASSERT_NE(real, nullptr);
    std::vector<float> samples = tone(25.0);
    samples.resize(samples.size() + 2 * 16000, 0.0f);
    const auto tail = tone(15.0);
    samples.insert(samples.end(), tail.begin(), tail.end());

    // With each piece failing there is nothing to return, so the encoder's own exception has to
    // reach the caller instead of an empty result.
    narvox->audioEncoder = std::make_shared<FailingEncoder>(real, 1);
    EXPECT_THROW(narvox->transcribe(samples, shortOptions(ChunkingStrategy::vad)), std::runtime_error);

    // A new wrapper starts counting from zero. The first encoder run succeeds and the second
    // fails, so one of the two pieces is left and the call returns it without throwing.
    narvox->audioEncoder = std::make_shared<FailingEncoder>(real, 2);
    const auto partial = narvox->transcribe(samples, shortOptions(ChunkingStrategy::vad));
    EXPECT_EQ(partial.size(), 1u);
}

using sonavel::test::liveHeapBytes;

// Records the samples each piece of a long array is transcribed from, and transcribes nothing.
class PieceRecorder : public Narvox {
public:
    using Narvox::Narvox;
    using Narvox::transcribe;
    // Longer arrays go to the base class, which cuts them up and calls this virtual method again
    // for each piece. Those calls, at 480000 samples or less, are recorded and answered with no
    // results, so no model runs on them.
    TranscriptionResults transcribe(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options,
                                    const TranscriptionCallback& callback,
                                    const SegmentDiscoveryCallback& segmentCallback) override {
        if (audioArray.size() > 480000)
            return Narvox::transcribe(audioArray, options, callback, segmentCallback);
        ++count;
        samples += audioArray.size();
        // Raises the stored maximum without a lock. A failed exchange reloads most with the
        // current value, and the loop ends once live is no longer larger, so a higher figure from
        // another worker is not overwritten.
        for (size_t live = liveHeapBytes(), most = mostLive.load(); live > most;)
            if (mostLive.compare_exchange_weak(most, live)) break;
        // Returning before the copy matters when memory is measured, because the recorder's own
        // copies would otherwise count as growth.
        if (!keep) return {};
        std::lock_guard lock(mutex);
        pieces.push_back(audioArray);
        return {};
    }
    bool keep = true;
    // These counters are atomic because two workers may deliver pieces at once; pieces is guarded
    // by the mutex.
    std::atomic<size_t> count{0};
    std::atomic<size_t> samples{0};
    std::atomic<size_t> mostLive{0};  // liveHeapBytes() at its highest while pieces came
    std::mutex mutex;
    std::vector<std::vector<float>> pieces;
};

// Speech-like samples, each its own value, with a pause of 0.6 s at each of `pauses` seconds.
std::vector<float> numberedSpeech(double seconds, const std::vector<double>& pauses) {
    std::vector<float> audio(static_cast<size_t>(seconds * 16000));
    // The sign alternates and the offset grows by 1e-7 per sample up to about 0.1, so the size
    // stays between roughly 0.2 and 0.4, far from the zeros of a pause. A piece shifted by one
    // sample would start with the other sign.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = (i % 2 ? 0.3f : -0.3f) - 1e-7f * static_cast<float>(i % 1000000);
    // 9600 samples are 0.6 s; a pause at 21.0 starts at sample 336000. fill_n does not check the
    // end of the array, so a pause has to start at least 0.6 s before the audio ends.
    for (const double pause : pauses) std::fill_n(audio.begin() + static_cast<std::ptrdiff_t>(pause * 16000), 9600, 0.0f);
    return audio;
}

TEST(NarvoxTranscription, EachPieceOfALongArrayIsTranscribedFromItsOwnSamples) {
    // Every sample its own value, speech with pauses: the pieces must be exactly the chunker's,
    // to their first and last sample, also where a clip's tail joins its last piece.
    const auto audio = numberedSpeech(100, {21.0, 47.5, 52.0, 80.25});
    struct Case {
        const char* name;
        std::vector<float> clips;
    };
    for (const Case& c : std::vector<Case>{{"whole", {}}, {"clips", {0.5f, 33.0f, 40.0f, 71.3f, 75.0f}}}) {
        SCOPED_TRACE(c.name);
        PieceRecorder narvox(NarvoxConfig({.modelFolder = modelFolder().string(), .verbose = false}));
        // The chunker below is given this same detector, since another one could cut at other
        // places and make the comparison meaningless.
        narvox.voiceActivityDetector = std::make_shared<EnergyVAD>(16000, int64_t{1600}, int64_t{0}, 0.02f);
        DecodingOptions options = shortOptions(ChunkingStrategy::vad);
        options.clipTimestamps = c.clips;
        narvox.transcribe(audio, options, nullptr, nullptr);

        VADAudioChunker chunker(16000, narvox.voiceActivityDetector);
        std::vector<std::vector<float>> expected;
        for (auto& chunk : chunker.chunkAll(audio, 480000, options)) expected.push_back(std::move(chunk.audioSamples));
        // Guards against an empty comparison: with too few pieces, the checks below would prove
        // little.
        ASSERT_GE(expected.size(), 3u);
        // Workers may deliver pieces in any order, so both lists are sorted by sample values
        // before they are matched one by one.
        std::sort(expected.begin(), expected.end());
        std::sort(narvox.pieces.begin(), narvox.pieces.end());
        ASSERT_EQ(narvox.pieces.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(narvox.pieces[i].size(), expected[i].size()) << "piece " << i;
            EXPECT_EQ(narvox.pieces[i], expected[i]) << "piece " << i;
        }
    }
}

TEST(NarvoxTranscription, ALongArrayIsNotCopiedWholeIntoItsPieces) {
    // Forty minutes (154 MB of samples): only the pieces being transcribed are copied out, not
    // every piece at once (twice over, it was).
    std::vector<double> pauses;
    // Pauses start at 20 s and come every 21.5 s up to 2385 s, 111 in all, so there is silence
    // within reach of each 30 s window.
    for (double t = 20; t < 2400; t += 21.5) pauses.push_back(t);
    const auto audio = numberedSpeech(2400, pauses);
    PieceRecorder narvox(NarvoxConfig({.modelFolder = modelFolder().string(), .verbose = false}));
    narvox.keep = false;
    // Taken once the audio and the models are in memory, so only what the transcription adds is
    // measured.
    const size_t before = liveHeapBytes();
    narvox.transcribe(audio, shortOptions(ChunkingStrategy::vad), nullptr, nullptr);
    // Both figures become double before the subtraction, because an unsigned difference would wrap
    // round to a huge value if the first were smaller.
    const double grownMB = (double(narvox.mostLive.load()) - double(before)) / (1024.0 * 1024.0);
    EXPECT_GE(narvox.count.load(), 100u);
    // The piece lengths add up to the whole array, so no stretch was dropped or handed out twice
    // without the total giving it away.
    EXPECT_EQ(narvox.samples.load(), audio.size());
    // The array takes 38.4 million samples of 4 bytes, about 146 MB in these units, so one
    // complete copy would already break the limit. A full 30 s piece is under 2 MB.
    EXPECT_LT(grownMB, 60) << "the pieces of a " << audio.size() * sizeof(float) / (1024 * 1024) << " MB array";
}

}  // namespace
}  // namespace narvox
