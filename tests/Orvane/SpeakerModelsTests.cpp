#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Narvox/Utilities/TaskCancellation.h"
#include "Orvane/OrvaneError.h"
#include "Orvane/Pyannote/SpeakerEmbedderModel.h"
#include "Orvane/Pyannote/SpeakerSegmenterModel.h"
#include "Platform/ML/Float16.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

using namespace orvane;
using platform::MLFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

namespace rt = platform::runtime;

// A model standing in front of another (or of nothing): it can declare other shapes, watch the
// inputs and change the outputs. Without an inner model it answers with no features.
class StandInModel : public platform::MLModel {
public:
    using InputHook = std::function<void(const MLFeatureProvider&)>;
    using OutputHook = std::function<std::shared_ptr<MLFeatureProvider>(std::shared_ptr<MLFeatureProvider>)>;

    explicit StandInModel(std::shared_ptr<platform::MLModel> inner, InputHook onInput = {}, OutputHook onOutput = {})
        : inner_(std::move(inner)), onInput_(std::move(onInput)), onOutput_(std::move(onOutput)) {
        if (inner_) description_ = inner_->modelDescription();
    }
    // Enough for tests of geometry, which is worked out from declared shapes and needs no real
    // prediction.
    explicit StandInModel(platform::MLModelDescription description) : description_(std::move(description)) {}

    const platform::MLModelDescription& modelDescription() const override { return description_; }
    platform::MLModelDescription description_;

protected:
    // Runs the input hook, then the inner model, then the output hook. An input hook that throws
    // therefore stops the inner model from running, which is how a test makes a single chunk fail.
    // What the output hook returns replaces the result, so a hook that just watches has to return
    // what it was given.
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& input,
                                               const platform::MLPredictionOptions& options) const override {
        if (onInput_) onInput_(input);
        std::shared_ptr<MLFeatureProvider> out =
            inner_ ? inner_->prediction(input, options) : std::make_shared<platform::MLDictionaryFeatureProvider>();
        return onOutput_ ? onOutput_(out) : out;
    }

private:
    std::shared_ptr<platform::MLModel> inner_;
    InputHook onInput_;
    OutputHook onOutput_;
};

// Describes one declared array for a model description. The type matters for the masks, which the
// embedder is expected to receive as float16, hence the parameter beside the float32 default.
platform::MLFeatureDescription arrayFeature(const std::string& name, std::vector<int64_t> shape,
                                            MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    platform::MLFeatureDescription d;
    d.name = name;
    d.type = platform::MLFeatureType::multiArray;
    d.multiArrayConstraint = platform::MLMultiArrayConstraint{std::move(shape), type};
    return d;
}

// The tiny random bundles, written once for the whole program, in a few variants.
struct Bundles {
    // The paths below point into this folder, so it has to live as long as they are used.
    sonavel::test::TempDir dir;
    // Each is a complete set in a subfolder of its own. Tests mix them, for instance the standard
    // embedder with the filter bank of windowPreprocessor.
    rt::SpeakerBundlePaths standard, wideMasks, fewMaskRows, otherMaskFrames, shortChunkSegmenter, windowPreprocessor;

    // The constructor is private, so tests come through this static object and the sets are
    // written on the first call.
    static const Bundles& shared() {
        static Bundles bundles;
        return bundles;
    }

private:
    Bundles() {
        // Starts from the tiny dimensions each time, so a variant differs from standard just in
        // what its change sets. Names must differ, or two sets would land in the same folder.
        auto write = [&](const std::string& name, const std::function<void(rt::SpeakerDims&)>& change) {
            rt::SpeakerDims dims = rt::tinySpeakerDims();
            change(dims);
            rt::writeRandomSpeakerBundles(dir / name, dims, 1);
            return rt::speakerBundlePaths(dir / name, dims);
        };
        standard = write("standard", [](rt::SpeakerDims&) {});
        // The projector takes the embedder's rows, so both counts change together. 70 is 7 more
        // than the 21 x 3 = 63 rows that the windows fill.
        wideMasks = write("wide", [](rt::SpeakerDims& d) { d.embedder.mask_rows = d.plda.rows = 70; });
        // 40 rows are too few for the 63 pairs of window and speaker.
        fewMaskRows = write("few", [](rt::SpeakerDims& d) { d.embedder.mask_rows = d.plda.rows = 40; });
        otherMaskFrames = write("frames", [](rt::SpeakerDims& d) { d.embedder.mask_frames = 1000; });
        // 320,000 samples are 20 seconds at 16 kHz. Windows of 160,000 samples that start 16,000
        // apart fit (320000 - 160000) / 16000 + 1 = 11 times.
        shortChunkSegmenter = write("short", [](rt::SpeakerDims& d) {
            d.segmenter.chunk_samples = 320000;
            d.segmenter.windows = 11;
        });
        // The filter bank now takes 160,000 samples, which is one window and not a whole chunk.
        windowPreprocessor = write("window", [](rt::SpeakerDims& d) { d.embedder.chunk_samples = 160000; });
    }
};

// Samples that are never zero and tell their position: i maps to (i % 9973 + 1) / 10000.
std::vector<float> rampClip(int64_t n) {
    std::vector<float> clip(static_cast<size_t>(n));
    // Values run from 0.0001 to 0.9973, which leaves 0 free to mean padding. Sample 0 is 0.0001
    // and sample 336,000 is 0.6892, so a chunk cut at the wrong place shows up in its first
    // sample.
    for (int64_t i = 0; i < n; ++i) clip[static_cast<size_t>(i)] = float(i % 9973 + 1) / 10000.0f;
    return clip;
}

// A clip with speech-like bursts of noise, so the random segmenter finds active speakers.
std::vector<float> burstClip(int64_t n, uint32_t seed) {
    std::vector<float> clip(static_cast<size_t>(n));
    uint32_t state = seed;
    for (int64_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same clip on
        // each run.
        state = state * 1664525u + 1013904223u;
        // The shift leaves a value below 2^24, which fits int32_t without turning negative. The
        // remainder less 10,000 lies between -10,000 and 9,999, so the noise lies between -1 and
        // just under 1.
        const float noise = float(int32_t(state >> 8) % 20000 - 10000) / 10000.0f;
        // Blocks of 24,000 samples are 1.5 seconds at 16 kHz. Two loud blocks are followed by a
        // faint one, which gives 3 seconds on and 1.5 seconds nearly silent.
        const bool on = (i / 24000) % 3 != 2;
        clip[static_cast<size_t>(i)] = (on ? 0.3f : 0.01f) * noise;
    }
    return clip;
}

// The default argument is evaluated at each call that omits it, so the first such call may be the
// one that writes the bundles.
std::unique_ptr<SpeakerSegmenterModel> loadedSegmenter(int64_t workers = 1, bool redundancy = false,
                                                       const rt::SpeakerBundlePaths& paths = Bundles::shared().standard) {
    auto segmenter =
        std::make_unique<SpeakerSegmenterModel>(paths.segmenter, 16000, workers, redundancy, platform::MLComputeUnits::cpuOnly);
    segmenter->loadModel();
    return segmenter;
}

// next() is first called after predict() has returned, so the outputs have to wait in the stream,
// and the loop ends when the stream does. With several workers the position in the result need not
// be the chunk number; callers should go by chunkIndex().
std::vector<SpeakerSegmenterOutput> runSegmenter(SpeakerSegmenterModel& segmenter, const std::vector<float>& clip,
                                                 int64_t windowPadding = 0) {
    auto [stream, continuation] = SpeakerSegmenterStream::makeStream();
    segmenter.predict(clip, continuation, windowPadding);
    std::vector<SpeakerSegmenterOutput> outputs;
    while (auto output = stream.next()) outputs.push_back(std::move(*output));
    return outputs;
}

// Returns the embedder unloaded. One loadModel() on it is expected to load the preprocessor and
// the projector as well. Without a projector a null pointer is passed, and embeddings then carry
// no projection.
std::unique_ptr<SpeakerEmbedderModel> makeEmbedder(const rt::SpeakerBundlePaths& paths, bool withPlda = true) {
    auto pre = std::make_shared<SpeakerPreEmbedderModel>(paths.preprocessor, platform::MLComputeUnits::cpuOnly);
    auto plda = withPlda ? std::make_shared<PLDAEmbedderModel>(paths.plda, platform::MLComputeUnits::cpuOnly) : nullptr;
    return std::make_unique<SpeakerEmbedderModel>(paths.embedder, platform::MLComputeUnits::all, pre, plda);
}

// One real segmenter output of a 30-s chunk of bursts, made once.
const SpeakerSegmenterOutput& burstOutput() {
    // Running the segmenter once serves the many tests that need an output with active speakers.
    // 480,000 samples fill exactly one chunk, so there is a single output with index 0.
    static const SpeakerSegmenterOutput output = [] {
        auto segmenter = loadedSegmenter();
        auto outputs = runSegmenter(*segmenter, burstClip(480000, 11));
        // at() throws if no output came, where operator[] on an empty vector would be undefined
        // behaviour.
        return outputs.at(0);
    }();
    return output;
}

// Here text need only be a part of the message, and label names the case in tests that loop over a
// table. A body that throws nothing is reported as a failure, and an exception of another type
// passes through to gtest.
template <typename Body>
void expectOrvaneError(Body&& body, OrvaneError::Kind kind, const std::string& text, const std::string& label = {}) {
    try {
        body();
        ADD_FAILURE() << label << ": no error, expected \"" << text << "\"";
    } catch (const OrvaneError& error) {
        EXPECT_EQ(error.kind(), kind) << label << ": " << error.what();
        EXPECT_NE(std::string(error.what()).find(text), std::string::npos)
            << label << ": \"" << error.what() << "\" lacks \"" << text << "\"";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Segmenter

TEST(SpeakerSegmenterModelTest, CutsClipsIntoChunksThatEveryWorkerSharesOnce) {
    struct Case {
        int64_t samples;
        bool redundancy;
        // In the table, 100 samples left over after the first chunk get no chunk of their own when
        // the padding is 100, while a single sample left over without padding does.
        int64_t windowPadding;
        // The table also holds 0 and -2. With 0 workers both chunks of the clip must still come
        // out.
        int64_t workers;
        // For 1,000,000 overlapping samples the starts are 0, 336,000 and 672,000. The third chunk
        // would reach 1,152,000 and is cut at the end of the clip; a fourth would start at
        // 1,008,000, past that end, so there is none.
        std::vector<std::pair<int64_t, int64_t>> chunks;  // [start, end)
    };
    // The tiny bundle keeps the real geometry: 21 windows of 160,000 samples, 589 frames each,
    // so consecutive windows share 144,000 samples and overlapping chunks start 336,000 apart.
    const std::vector<Case> cases{
        {100, false, 0, 1, {{0, 100}}},
        {480000, false, 0, 2, {{0, 480000}}},
        {480001, false, 0, 0, {{0, 480000}, {480000, 480001}}},
        {480100, false, 100, 1, {{0, 480000}}},
        {1000000, true, 0, 3, {{0, 480000}, {336000, 816000}, {672000, 1000000}}},
        {0, false, 0, -2, {}},
    };
    // The plan does not depend on what the model answers: a stand-in with the real bundle's
    // declared shapes answers at once.
    const auto real = platform::MLModel::load(Bundles::shared().standard.segmenter);
    const auto quick = std::make_shared<StandInModel>(real->modelDescription());
    for (const auto& c : cases) {
        const std::string label = "n=" + std::to_string(c.samples) + (c.redundancy ? " overlapping" : "");
        // loadModel() is not called on this object: setModel() alone makes it ready to predict.
        SpeakerSegmenterModel model(Bundles::shared().standard.segmenter, 16000, c.workers, c.redundancy,
                                    platform::MLComputeUnits::all);
        model.setModel(quick);
        auto* segmenter = &model;
        EXPECT_NEAR(segmenter->windowsLength(), 10.0f, 1e-6) << label;
        EXPECT_NEAR(segmenter->modelSampleRate(), 58.9f, 1e-4) << label;
        // The 21 windows start (480000 - 160000) / 20 = 16,000 samples apart, so neighbours share
        // 160,000 - 16,000 = 144,000. Chunks that overlap by this much advance by 480,000 -
        // 144,000 = 336,000.
        EXPECT_EQ(segmenter->modelChunkStrideOffset(), 144000) << label;
        const auto clip = rampClip(c.samples);
        auto outputs = runSegmenter(*segmenter, clip, c.windowPadding);
        ASSERT_EQ(outputs.size(), c.chunks.size()) << label;
        // maxChunks() gets the number of samples and no padding, so it can match the plan just
        // where there is none. A clip without audio is checked in the next test.
        if (c.windowPadding == 0 && c.samples > 0) {
            EXPECT_EQ(segmenter->maxChunks(c.samples), int64_t(c.chunks.size())) << label;
        }

        // Workers may finish in any order, so outputs are matched by their index. Together with
        // the count above, seeing no index twice means that the whole plan was carried out once.
        std::set<int64_t> seen;
        for (const auto& output : outputs) {
            const int64_t k = output.chunkIndex();
            ASSERT_TRUE(k >= 0 && k < int64_t(c.chunks.size())) << label;
            EXPECT_TRUE(seen.insert(k).second) << label << ": chunk " << k << " yielded twice";
            const auto [start, end] = c.chunks[size_t(k)];
            const int64_t length = end - start;
            // The stride is in seconds: 336,000 samples are 21 and 480,000 are 30.
            EXPECT_EQ(output.chunkStride(), c.redundancy ? 21 : 30) << label;
            EXPECT_FLOAT_EQ(output.waveformLength(), float(length) / 16000.0f) << label;
            EXPECT_NEAR(output.modelSampleRate(), 58.9f, 1e-4) << label;
            EXPECT_EQ(output.audioSampleRate(), 16000.0f);
            const auto& audio = output.audioChunk();
            // The audio has the full chunk length even for a clip of 100 samples. The length
            // before padding survives in waveformLength().
            ASSERT_EQ(audio.shape(), (std::vector<int64_t>{480000})) << label;
            const float* samples = audio.data<float>();
            EXPECT_EQ(samples[0], clip[size_t(start)]) << label << " chunk " << k;
            EXPECT_EQ(samples[length - 1], clip[size_t(end - 1)]) << label << " chunk " << k;
            // A full chunk has no element at this index. For a shorter one, rampClip never gives
            // 0, so a 0 right after the last sample can only be padding.
            if (length < 480000) {
                EXPECT_EQ(samples[length], 0.0f) << label << " chunk " << k << " is not padded";
            }
        }
    }
}

TEST(SpeakerSegmenterModelTest, MaxChunksWithoutAudioAndDebugDescription) {
    auto plain = loadedSegmenter(1, false);
    auto overlapping = loadedSegmenter(1, true);
    // With no audio the two modes differ: the plain cut needs 0 chunks, the overlapping one still
    // answers 1.
    EXPECT_EQ(plain->maxChunks(0), 0);
    EXPECT_EQ(overlapping->maxChunks(0), 1);
    EXPECT_EQ(plain->maxChunks(100), 1);
    EXPECT_EQ(overlapping->maxChunks(100), 1);
    // The second chunk covers 336,000 up to 816,000, so one more sample calls for a third.
    EXPECT_EQ(overlapping->maxChunks(816001), 3);

    // A real prediction of a whole chunk.
    const auto& output = burstOutput();
    EXPECT_EQ(output.windowsCount(), 21);
    EXPECT_FLOAT_EQ(output.secondsPerWindow(), 10.0f);
    EXPECT_EQ(output.speakerIDs()->shape(), (std::vector<int64_t>{21, 589, 3}));
    EXPECT_EQ(output.audioChunk().count(), 480000);
    // The features come in alphabetical order with their shapes, so the text can be compared as a
    // whole.
    EXPECT_EQ(output.debugDescription(),
              "[SpeakerSegmenterOutput: chunkIndex=0, features=overlapped_speaker_activity: [21, 589], "
              "sliding_window_waveform: [21, 1, 160000], speaker_activity: [21, 3], speaker_ids: [21, 589, 3]]");
    // A default output has index -1, which no real chunk has, and secondsPerWindow() answers 0
    // instead of failing for want of windows.
    const SpeakerSegmenterOutput empty;
    EXPECT_EQ(empty.chunkIndex(), -1);
    EXPECT_EQ(empty.windowsCount(), 0);
    EXPECT_EQ(empty.secondsPerWindow(), 0.0f);
    EXPECT_TRUE(empty.featureNames().empty());
    EXPECT_EQ(empty.debugDescription(), "[SpeakerSegmenterOutput: chunkIndex=-1, features=]");
}

TEST(SpeakerSegmenterModelTest, WithoutModelTheStreamEndsAndTheCallFails) {
    const auto& paths = Bundles::shared().standard;
    SpeakerSegmenterModel never(paths.segmenter, 16000, 2, false, platform::MLComputeUnits::all);
    SpeakerSegmenterModel prewarmed(paths.segmenter, 16000, 2, false, platform::MLComputeUnits::all);
    // Prewarming ends in a state of its own but keeps no model, so a state other than unloaded
    // does not mean that predict() can run.
    prewarmed.loadModel(true);
    EXPECT_EQ(prewarmed.modelState(), tessar::ModelState::prewarmed);
    EXPECT_EQ(prewarmed.model(), nullptr);
    SpeakerSegmenterModel unloaded(paths.segmenter, 16000, 2, false, platform::MLComputeUnits::all);
    unloaded.loadModel();
    EXPECT_EQ(unloaded.modelState(), tessar::ModelState::loaded);
    unloaded.unloadModel();
    EXPECT_EQ(unloaded.modelState(), tessar::ModelState::unloaded);

    // Never loaded, prewarmed and unloaded segmenters must behave alike: zeros for the geometry
    // and an error from predict().
    for (auto* segmenter : {&never, &prewarmed, &unloaded}) {
        EXPECT_EQ(segmenter->windowsLength(), 0.0f);
        EXPECT_EQ(segmenter->modelChunkStrideOffset(), 0);
        auto [stream, continuation] = SpeakerSegmenterStream::makeStream();
        expectOrvaneError([&] { segmenter->predict(rampClip(1000), continuation); }, OrvaneError::Kind::modelUnavailable,
                          "Speaker segmenter model is unavailable");
        // predict() has to end the stream even when it throws, or a consumer waiting in next()
        // would wait without end.
        EXPECT_FALSE(stream.next().has_value());
    }
}

TEST(SpeakerSegmenterModelTest, DeclaredShapesThatDoNotFitAChunk) {
    // A real bundle made for 20-s chunks cannot take the 30-s chunks this package cuts: the load
    // says so and keeps what was loaded before.
    const auto& bundles = Bundles::shared();
    SpeakerSegmenterModel segmenter(bundles.shortChunkSegmenter.segmenter, 16000, 1, true, platform::MLComputeUnits::all);
    // The shape is checked while loading. Left until later, the mismatch of 320,000 and 480,000
    // samples would surface with the first chunk.
    expectOrvaneError([&] { segmenter.loadModel(); }, OrvaneError::Kind::invalidModelOutput,
                      "input waveform holds 320000 samples, not 480000");
    EXPECT_EQ(segmenter.model(), nullptr);
    EXPECT_EQ(segmenter.modelState(), tessar::ModelState::unloaded);
    segmenter.setModelURL(bundles.standard.segmenter);
    segmenter.loadModel();
    // Kept so that the object can be compared after the next load fails.
    auto good = segmenter.model();
    segmenter.setModelURL(bundles.shortChunkSegmenter.segmenter);
    EXPECT_THROW(segmenter.loadModel(), OrvaneError);
    // The same model is still in place although the URL already names the other bundle, so the
    // shape check has to come before the held model is replaced.
    EXPECT_EQ(segmenter.model(), good);
    EXPECT_EQ(segmenter.modelState(), tessar::ModelState::loaded);

    // Shapes from a model description alone: missing or odd shapes give zeros, never a division
    // by zero or an offset that would stop the chunks from advancing.
    struct Case {
        std::string label;
        // An empty waveform shape leaves the input out of the description altogether, instead of
        // declaring one without dimensions.
        std::vector<int64_t> waveform, windows, ids;
        float windowsLength, sampleRate;
        // Samples shared by neighbouring chunks. 0 means no overlap, so chunks then advance by
        // their full 480,000 samples.
        int64_t offset;
    };
    // Two windows of 480,000 samples in an input of 480,000 start 0 apart. They share the whole
    // chunk, and chunks overlapping by that much would never advance, so the offset must be 0.
    // Three windows of 960,000 would even start (480000 - 960000) / 2 = -240,000 apart. One window
    // has no neighbour to share with, yet still has a length of 30 seconds and a rate of 589 / 30
    // frames per second.
    const std::vector<Case> cases{
        {"full geometry", {480000}, {21, 1, 160000}, {21, 589, 3}, 10.0f, 58.9f, 144000},
        {"two-dimensional windows", {480000}, {21, 160000}, {21, 589, 3}, 0, 0, 0},
        {"no waveform input", {}, {21, 1, 160000}, {21, 589, 3}, 10.0f, 58.9f, 0},
        {"one window", {480000}, {1, 1, 480000}, {1, 589, 3}, 30.0f, 589.0f / 30.0f, 0},
        {"windows sharing a whole chunk", {480000}, {2, 1, 480000}, {2, 589, 3}, 30.0f, 589.0f / 30.0f, 0},
        {"windows longer than the input", {480000}, {3, 1, 960000}, {3, 589, 3}, 60.0f, 589.0f / 60.0f, 0},
    };
    for (const auto& c : cases) {
        platform::MLModelDescription description;
        if (!c.waveform.empty()) description.inputDescriptionsByName["waveform"] = arrayFeature("waveform", c.waveform);
        description.outputDescriptionsByName["sliding_window_waveform"] = arrayFeature("sliding_window_waveform", c.windows);
        description.outputDescriptionsByName["speaker_ids"] = arrayFeature("speaker_ids", c.ids);
        SpeakerSegmenterModel stand(bundles.standard.segmenter, 16000, 2, true, platform::MLComputeUnits::all);
        stand.setModel(std::make_shared<StandInModel>(description));
        EXPECT_NEAR(stand.windowsLength(), c.windowsLength, 1e-4) << c.label;
        EXPECT_NEAR(stand.modelSampleRate(), c.sampleRate, 1e-3) << c.label;
        EXPECT_EQ(stand.modelChunkStrideOffset(), c.offset) << c.label;
        // This length gives three chunks with either offset: starts at 0, 336,000 and 672,000 for
        // 144,000, and at 0, 480,000 and 960,000 for 0.
        const int64_t n = 1000000;
        EXPECT_EQ(stand.maxChunks(n), 3) << c.label;
        EXPECT_EQ(runSegmenter(stand, rampClip(n)).size(), 3u) << c.label;
    }
}

TEST(SpeakerSegmenterModelTest, FailedChunkGivesAPlaceholderAndCancellationStopsWorkers) {
    const auto& paths = Bundles::shared().standard;
    auto real = platform::MLModel::load(paths.segmenter);
    // The second chunk of the clip starts with a sample the stand-in refuses.
    auto clip = rampClip(480100);
    // rampClip stays between 0.0001 and 0.9973, so -7 marks this chunk and no other.
    clip[480000] = -7.0f;
    // The hook looks at the first sample of the waveform and throws before the real model runs.
    // The exception must stay with its chunk: the other one still has to come out with its 21
    // windows.
    auto refusing = std::make_shared<StandInModel>(real, [](const MLFeatureProvider& input) {
        auto waveform = input.featureValue("waveform")->multiArrayValue();
        if (waveform->data<float>()[0] == -7.0f) throw std::runtime_error("refused");
    });
    SpeakerSegmenterModel segmenter(paths.segmenter, 16000, 2, false, platform::MLComputeUnits::all);
    segmenter.setModel(refusing);
    auto outputs = runSegmenter(segmenter, clip);
    ASSERT_EQ(outputs.size(), 2u);
    std::map<int64_t, SpeakerSegmenterOutput> byIndex;
    // emplace() does not overwrite, so two outputs with the same index would leave a single entry
    // and fail the size check that follows.
    for (auto& output : outputs) byIndex.emplace(output.chunkIndex(), output);
    ASSERT_EQ(byIndex.size(), 2u);
    const auto& failed = byIndex.at(1);
    // A failed chunk still yields an output. It has no features and no audio, but it keeps its
    // index, stride and length, so a consumer can tell which stretch is missing: here 100 / 16000
    // = 0.00625 seconds.
    EXPECT_TRUE(failed.featureNames().empty());
    EXPECT_TRUE(failed.audioChunk().isPlaceholder());
    EXPECT_EQ(failed.chunkStride(), 30);
    EXPECT_FLOAT_EQ(failed.waveformLength(), 100.0f / 16000.0f);
    EXPECT_NEAR(failed.modelSampleRate(), 58.9f, 1e-4);
    EXPECT_EQ(byIndex.at(0).windowsCount(), 21);

    // The embedder turns the placeholder down.
    auto embedder = makeEmbedder(paths);
    embedder->loadModel();
    expectOrvaneError([&] { embedder->embed(failed); }, OrvaneError::Kind::invalidModelOutput,
                      "Missing required segmenter model output");

    // A cancelled caller: the workers stop before their first chunk, the stream still ends.
    std::stop_source stop;
    stop.request_stop();
    // The scope lasts to the end of the test, so it comes after the calls that have to run to
    // completion and before the one that has to stop.
    narvox::TaskCancellation::Scope scope(stop.get_token());
    // Atomic, because the hook may run on several worker threads at once.
    std::atomic<int> predictions{0};
    segmenter.setModel(std::make_shared<StandInModel>(real, [&](const MLFeatureProvider&) { ++predictions; }));
    EXPECT_TRUE(runSegmenter(segmenter, rampClip(1000000)).empty());
    EXPECT_EQ(predictions.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Embedder

namespace {

struct Expected {
    int64_t window, speaker;
};

// The (window, speaker) pairs the output's activity makes active, for windows below `windows`.
std::vector<Expected> activePairs(const SpeakerSegmenterOutput& output, int64_t windows) {
    auto activity = *output.speakerActivity();
    // One frame lasts about 0.017 seconds. Both sides of the comparison below carry this factor,
    // so a speaker counts as active above two frames, about 0.034 seconds, and not at exactly two.
    const float frameSeconds = 10.0f / 589.0f;
    std::vector<Expected> pairs;
    // Windows outside and speakers inside is the order in which embed() is expected to return its
    // embeddings; the tests compare the two lists by position.
    for (int64_t w = 0; w < windows; ++w)
        for (int64_t s = 0; s < 3; ++s)
            if (float(activity.scalar({w, s})) * frameSeconds > 2 * frameSeconds) pairs.push_back({w, s});
    return pairs;
}

}  // namespace

TEST(SpeakerEmbedderModelTest, EmbedsEveryActiveSpeakerOfEveryWindowWithItsMask) {
    const auto& paths = Bundles::shared().standard;
    auto embedder = makeEmbedder(paths);
    embedder->loadModel();
    EXPECT_EQ(embedder->modelState(), tessar::ModelState::loaded);
    EXPECT_EQ(embedder->preprocessorModel()->waveformSize(), 480000);
    // 21 windows x 3 speakers, one mask row for each pair.
    EXPECT_EQ(embedder->speakerDimensionForMasks(), 63);

    // Watch the masks going in and the rows coming out of the real embedder and projector.
    std::vector<float> masks;
    std::vector<int64_t> maskShape;
    std::vector<std::vector<float>> rows, pldaRows;
    embedder->setModel(std::make_shared<StandInModel>(
        embedder->model(),
        [&](const MLFeatureProvider& input) {
            auto m = *input.featureValue("speaker_masks")->multiArrayValue();
            EXPECT_EQ(m.dataType(), MLMultiArrayDataType::float16);
            maskShape = m.shape();
            masks = m.toVector<float>();
        },
        [&](std::shared_ptr<MLFeatureProvider> out) {
            // Splits the output into one vector per mask row, so a row can be looked up by its
            // number when the embeddings are checked.
            rows = SpeakerEmbedderOutput::floatArrays(out->featureValue("speaker_embeddings")->multiArrayValue());
            return out;
        }));
    embedder->pldaModel()->setModel(std::make_shared<StandInModel>(
        embedder->pldaModel()->model(), StandInModel::InputHook{}, [&](std::shared_ptr<MLFeatureProvider> out) {
            pldaRows = SpeakerEmbedderOutput::floatArrays(out->featureValue("plda_embeddings")->multiArrayValue());
            return out;
        }));

    SpeakerSegmenterOutput output = burstOutput();
    // Applied to a copy, since burstOutput() is shared. An index other than 0 makes the chunk's
    // own start show in windowIndex: 2 x 30 + w.
    output.setChunkIndex(2);
    const auto embeddings = embedder->embed(output);

    const auto expected = activePairs(output, 21);
    ASSERT_FALSE(expected.empty()) << "the random segmenter found no speaker; the fixture needs other audio";
    ASSERT_EQ(embeddings.size(), expected.size());
    ASSERT_EQ(maskShape, (std::vector<int64_t>{1, 63, 1767}));
    auto ids = *output.speakerIDs();
    auto overlap = *output.overlappingSpeakerActivity();
    for (size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        // Rows go by window first and then by speaker, so window 2 with speaker 1 is row 2 x 3 + 1
        // = 7. Inactive pairs have a row in the model's output but no embedding, so i and row are
        // different counters.
        const int64_t w = expected[i].window, s = expected[i].speaker, row = w * 3 + s;
        EXPECT_EQ(e.windowIndex, 2 * 30 + w);
        EXPECT_EQ(e.speakerIndex, s);
        // embed() assigns no cluster, and -1 stands for that.
        EXPECT_EQ(e.clusterId, -1);
        EXPECT_EQ(e.embedding, rows.at(size_t(row)));
        ASSERT_TRUE(e.pldaEmbedding.has_value());
        EXPECT_EQ(*e.pldaEmbedding, pldaRows.at(size_t(row)));
        EXPECT_EQ(e.embedding.size(), 256u);
        EXPECT_EQ(e.pldaEmbedding->size(), 128u);
        ASSERT_EQ(e.activeFrames.size(), 589u);
        // Counts the frames in which the speaker is active and no overlap is marked. The ratio
        // divides by the 589 frames of the window and not by the speaker's own frames, so speaking
        // alone for half a window gives about 0.5.
        int64_t clean = 0;
        for (int64_t f = 0; f < 589; ++f) {
            EXPECT_EQ(e.activeFrames[size_t(f)], float(ids.scalar({w, f, s})));
            if (ids.scalar({w, f, s}) != 0 && overlap.scalar({w, f}) == 0) ++clean;
        }
        EXPECT_FLOAT_EQ(e.nonOverlappedFrameRatio, float(clean) / 589.0f);
    }

    // Mask row w*3+s carries the speaker's frames without overlap where window w lies in the
    // chunk (windows start 58.9 frames apart), zero elsewhere and for inactive speakers.
    std::vector<float> want(size_t(63 * 1767), 0.0f);
    for (const auto& p : expected) {
        // The conversion cuts off the fraction: window 1 starts at 58.9 and so at frame 58. Window
        // 20 starts at 1178 and its last frame is 1178 + 588 = 1766, the last of the chunk's 1767,
        // so the index stays inside its row.
        const auto first = int64_t(58.9f * float(p.window));
        for (int64_t f = 0; f < 589; ++f)
            want[size_t((p.window * 3 + p.speaker) * 1767 + first + f)] =
                float(ids.scalar({p.window, f, p.speaker})) * (1 - float(overlap.scalar({p.window, f})));
    }
    EXPECT_EQ(masks, want);
}

TEST(SpeakerEmbedderModelTest, MaskRowsNoWindowFillsAreZero) {
    // The embedder declares 70 mask rows, 7 more than the 21 windows x 3 speakers fill.
    auto embedder = makeEmbedder(Bundles::shared().wideMasks);
    embedder->loadModel();
    std::vector<float> masks;
    // The output hook is left out, so the real embedder's result goes on unchanged.
    embedder->setModel(std::make_shared<StandInModel>(embedder->model(), [&](const MLFeatureProvider& input) {
        masks = input.featureValue("speaker_masks")->multiArrayValue()->toVector<float>();
    }));
    const auto embeddings = embedder->embed(burstOutput());
    EXPECT_EQ(embeddings.size(), activePairs(burstOutput(), 21).size());
    ASSERT_EQ(masks.size(), size_t(70 * 1767));
    // Starts behind row 20 x 3 + 2 = 62, the last that a window can fill. ASSERT stops at the
    // first wrong element, where EXPECT could report up to 7 x 1767 = 12,369 of them.
    for (size_t k = size_t(63 * 1767); k < masks.size(); ++k) ASSERT_EQ(masks[k], 0.0f) << "mask element " << k;
}

TEST(SpeakerEmbedderModelTest, ShapesThatDoNotFitAreClearErrors) {
    const auto& bundles = Bundles::shared();
    // Declared mask shapes of real bundles that the segmenter's windows do not fit.
    for (const auto& [paths, text] : std::vector<std::pair<rt::SpeakerBundlePaths, std::string>>{
             {bundles.fewMaskRows, "speaker_masks has 40 rows for 21 windows of 3 speakers"},
             {bundles.otherMaskFrames, "speaker_masks has 1000 frames, the chunk 1767"}}) {
        // The embedder alone loads these sets. It learns the number of windows and speakers from
        // the output given to embed(), so the refusal comes there and not in loadModel().
        auto embedder = makeEmbedder(paths);
        embedder->loadModel();
        expectOrvaneError([&] { embedder->embed(burstOutput()); }, OrvaneError::Kind::invalidModelOutput, text, text);
    }

    // Segmenter tensors that disagree with one another, on the standard models.
    auto embedder = makeEmbedder(bundles.standard);
    embedder->loadModel();
    // The four shapes of one segmenter output, followed by a part of the message expected for
    // them.
    struct Case {
        std::string label;
        std::vector<int64_t> windows, activity, ids, overlap;
        std::string text;
    };
    // The first rows contradict themselves or leave nothing to embed. The last agrees with itself
    // and fails against the model: 22 windows of 3 speakers need 66 mask rows and there are 63.
    const std::vector<Case> cases{
        {"fewer id windows", {21, 1, 160000}, {21, 3}, {20, 589, 3}, {21, 589}, "20 and 21 windows, not 21"},
        {"more activity speakers", {21, 1, 160000}, {21, 4}, {21, 589, 3}, {21, 589}, "speaker_ids has 3 speakers"},
        {"fewer overlap frames", {21, 1, 160000}, {21, 3}, {21, 589, 3}, {21, 500}, "has 500 frames"},
        {"no window", {0, 1, 160000}, {0, 3}, {0, 589, 3}, {0, 589}, "no window"},
        {"empty windows", {21, 1, 0}, {21, 3}, {21, 589, 3}, {21, 589}, "does not fit a chunk"},
        {"more windows than masks", {22, 1, 160000}, {22, 3}, {22, 589, 3}, {22, 589}, "63 rows for 22 windows"},
    };
    for (const auto& c : cases) {
        std::map<std::string, MLMultiArray> arrays{
            {"sliding_window_waveform", MLMultiArray(c.windows, MLMultiArrayDataType::float32)},
            {"speaker_activity", MLMultiArray(c.activity, MLMultiArrayDataType::float32)},
            {"speaker_ids", MLMultiArray(c.ids, MLMultiArrayDataType::float32)},
            {"overlapped_speaker_activity", MLMultiArray(c.overlap, MLMultiArrayDataType::float32)}};
        SpeakerSegmenterOutput output(std::make_shared<platform::MLDictionaryFeatureProvider>(arrays), 0,
                                      MLMultiArray({480000}, MLMultiArrayDataType::float32), 30, 30, 58.9f, 16000);
        expectOrvaneError([&] { embedder->embed(output); }, OrvaneError::Kind::invalidModelOutput, c.text, c.label);
    }

    // An embedder that answers with fewer rows than the windows need (no projector to refuse them first).
    auto unprojected = makeEmbedder(bundles.standard, false);
    unprojected->loadModel();
    unprojected->setModel(std::make_shared<StandInModel>(
        unprojected->model(), StandInModel::InputHook{}, [](std::shared_ptr<MLFeatureProvider> out) {
            auto full = *out->featureValue("speaker_embeddings")->multiArrayValue();
            // Keeps rows 0 and 1 of the real answer. An active pair with a later row then has no
            // embedding, which must end in an error and not in a read past the end.
            MLMultiArray few({1, 2, 256}, MLMultiArrayDataType::float32);
            for (int64_t r = 0; r < 2; ++r)
                for (int64_t j = 0; j < 256; ++j) few.setScalar({0, r, j}, full.scalar({0, r, j}));
            return std::make_shared<platform::MLDictionaryFeatureProvider>(
                std::map<std::string, MLMultiArray>{{"speaker_embeddings", few}});
        }));
    expectOrvaneError([&] { unprojected->embed(burstOutput()); }, OrvaneError::Kind::invalidModelOutput, "is missing");
}

TEST(SpeakerEmbedderModelTest, ModelsThatAreMissingOrTooSmall) {
    const auto& bundles = Bundles::shared();
    auto embedder = makeEmbedder(bundles.standard);
    expectOrvaneError([&] { embedder->embed(burstOutput()); }, OrvaneError::Kind::modelUnavailable,
                      "Speaker embedder model is unavailable", "never loaded");
    // Without a model the size queries answer 0 and do not throw, so a 0 has to be read as not
    // loaded.
    EXPECT_EQ(embedder->speakerDimensionForMasks(), 0);
    EXPECT_EQ(embedder->preprocessorModel()->waveformSize(), 0);
    embedder->loadModel(true);
    EXPECT_EQ(embedder->modelState(), tessar::ModelState::prewarmed);
    expectOrvaneError([&] { embedder->embed(burstOutput()); }, OrvaneError::Kind::modelUnavailable,
                      "Speaker embedder model is unavailable", "prewarmed");
    // A prewarmed embedder can still be loaded in full, and the same object then works.
    embedder->loadModel();
    EXPECT_FALSE(embedder->embed(burstOutput()).empty());
    embedder->unloadModel();
    EXPECT_EQ(embedder->modelState(), tessar::ModelState::unloaded);
    // Unloading reaches the models the embedder was given, not just its own.
    EXPECT_EQ(embedder->pldaModel()->model(), nullptr);
    EXPECT_EQ(embedder->preprocessorModel()->model(), nullptr);
    expectOrvaneError([&] { embedder->embed(burstOutput()); }, OrvaneError::Kind::modelUnavailable,
                      "Speaker embedder model is unavailable", "unloaded");

    // A filter bank that only covers one window.
    auto pre = std::make_shared<SpeakerPreEmbedderModel>(bundles.windowPreprocessor.preprocessor,
                                                         platform::MLComputeUnits::cpuOnly);
    SpeakerEmbedderModel windowed(bundles.standard.embedder, platform::MLComputeUnits::all, pre, nullptr);
    // The load succeeds, as no sliding window is known yet. embed() makes the comparison, and
    // equal sizes are refused: 160,000 does not exceed 160,000.
    windowed.loadModel();
    expectOrvaneError([&] { windowed.embed(burstOutput()); }, OrvaneError::Kind::invalidModelOutput,
                      "SpeakerEmbedderModel requires a per-chunk preprocessor (expected waveform size 160000 must "
                      "exceed sliding window size 160000)");

    // A load failure leaves the state as it was.
    auto broken = std::make_shared<SpeakerPreEmbedderModel>(bundles.dir / "nowhere.mlmodelc", platform::MLComputeUnits::cpuOnly);
    SpeakerEmbedderModel failing(bundles.standard.embedder, platform::MLComputeUnits::all, broken, nullptr);
    // The embedder's own bundle is fine and its preprocessor's path names nothing. The embedder
    // must not keep its model when a part it depends on could not be loaded.
    EXPECT_ANY_THROW(failing.loadModel());
    EXPECT_EQ(failing.modelState(), tessar::ModelState::unloaded);
    EXPECT_EQ(failing.model(), nullptr);
}

TEST(SpeakerEmbedderModelTest, PldaIsOptionalAndAShortChunkSkipsLateWindows) {
    const auto& paths = Bundles::shared().standard;
    // Without a projector, no embedding carries a projection.
    auto plain = makeEmbedder(paths, false);
    plain->loadModel();
    const auto withoutPlda = plain->embed(burstOutput());
    ASSERT_FALSE(withoutPlda.empty());
    for (const auto& e : withoutPlda) EXPECT_FALSE(e.pldaEmbedding.has_value());

    // A projector whose result lacks its output: embeddings come back without projections.
    auto embedder = makeEmbedder(paths);
    embedder->loadModel();
    // The real projector still runs as the inner model; the output hook drops its answer and
    // returns a provider without features.
    embedder->pldaModel()->setModel(std::make_shared<StandInModel>(
        embedder->pldaModel()->model(), StandInModel::InputHook{},
        [](std::shared_ptr<MLFeatureProvider>) { return std::make_shared<platform::MLDictionaryFeatureProvider>(); }));
    const auto lacking = embedder->embed(burstOutput());
    ASSERT_EQ(lacking.size(), withoutPlda.size());
    // The embeddings must equal those made without a projector, so a missing projection costs the
    // projection and nothing else.
    for (size_t i = 0; i < lacking.size(); ++i) {
        EXPECT_FALSE(lacking[i].pldaEmbedding.has_value());
        EXPECT_EQ(lacking[i].embedding, withoutPlda[i].embedding);
    }

    // 12.5 s of audio: windows 0 to 3 start before the audio's last window does (10 + 3 < 13.5).
    auto segmenter = loadedSegmenter();
    const auto shortOutput = runSegmenter(*segmenter, burstClip(200000, 5)).at(0);
    EXPECT_FLOAT_EQ(shortOutput.waveformLength(), 12.5f);
    const auto embeddings = plain->embed(shortOutput);
    // The limit of 4 leaves out windows 4 to 20. They may hold activity in the padded chunk, but
    // no embedding may come from them.
    const auto expected = activePairs(shortOutput, 4);
    ASSERT_EQ(embeddings.size(), expected.size());
    for (size_t i = 0; i < embeddings.size(); ++i) {
        // The chunk index is 0 here, so windowIndex is the window's number with nothing added.
        EXPECT_EQ(embeddings[i].windowIndex, expected[i].window);
        EXPECT_EQ(embeddings[i].speakerIndex, expected[i].speaker);
    }
}

TEST(SpeakerEmbedderModelTest, SeveralWorkersEmbedAtOnce) {
    // The pipeline's embedding workers share one embedder; each call keeps its own masks and rows.
    auto embedder = makeEmbedder(Bundles::shared().standard);
    embedder->loadModel();
    SpeakerSegmenterOutput later = burstOutput();
    later.setChunkIndex(1);
    // Both outputs are embedded one after the other first, to give the results that the threads
    // are compared with.
    const auto first = embedder->embed(burstOutput());
    const auto second = embedder->embed(later);
    // Sized before the threads start, so each writes to its own element and the vector is never
    // reallocated under them.
    std::vector<std::vector<SpeakerEmbedding>> results(4);
    std::vector<std::thread> workers;
    // Threads alternate between the two outputs, so rows or masks mixed up between calls would
    // change a result. t is captured by value because the loop goes on changing it.
    for (size_t t = 0; t < results.size(); ++t)
        workers.emplace_back([&, t] { results[t] = embedder->embed(t % 2 == 0 ? burstOutput() : later); });
    // The results may be read only after the joins, which also order the threads' writes before
    // the reads below.
    for (auto& w : workers) w.join();
    for (size_t t = 0; t < results.size(); ++t) {
        const auto& want = t % 2 == 0 ? first : second;
        ASSERT_EQ(results[t].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(results[t][i].embedding, want[i].embedding);
            EXPECT_EQ(results[t][i].pldaEmbedding, want[i].pldaEmbedding);
            EXPECT_EQ(results[t][i].windowIndex, want[i].windowIndex);
        }
    }
}

TEST(SpeakerEmbedderModelTest, WindowGeometryAndHalfSecondSteps) {
    // 21 windows of 10 s with 100 frames: 300 chunk frames, windows 10 frames apart.
    SpeakerEmbedderContext context;
    // The context is filled by hand, so the arithmetic can be checked without a model.
    context.speakerActivity = MLMultiArray({21, 3}, MLMultiArrayDataType::float32);
    context.speakerIds = MLMultiArray({21, 100, 3}, MLMultiArrayDataType::float32);
    context.overlappedSpeakerActivity = MLMultiArray({21, 100}, MLMultiArrayDataType::float32);
    context.windowsCount = 21;
    context.secondsPerWindow = 10;
    EXPECT_EQ(context.framesPerChunk(), 300);
    // The step is in seconds: (30 - 10) / (21 - 1) = 1. At 10 frames per second window w starts at
    // frame 10w, and window 20 ends at frame 299, the last of the 300.
    EXPECT_FLOAT_EQ(context.windowStep(), 1.0f);
    const auto indices = context.chunkIndices();
    ASSERT_EQ(indices.size(), 21u);
    for (size_t w = 0; w < 21; ++w) {
        EXPECT_EQ(indices[w].front(), int64_t(10 * w));
        EXPECT_EQ(indices[w].back(), int64_t(10 * w + 99));
    }
    // Exactly two frames of activity is inactive; a little more is active.
    context.speakerActivity.setScalar({0, 0}, 2.0);
    context.speakerActivity.setScalar({0, 1}, 2.01);
    EXPECT_EQ(context.activeSpeakerIndices(0), (std::vector<int64_t>{1}));
    // A speaker active only under overlap.
    for (int64_t f = 0; f < 100; ++f) {
        context.speakerIds.setScalar({0, f, 1}, 1);
        // Overlap covers frames 0 to 59, which leaves 40 of the 100 frames to speaker 1 alone and
        // gives 0.4.
        context.overlappedSpeakerActivity.setScalar({0, f}, f < 60 ? 1 : 0);
    }
    EXPECT_FLOAT_EQ(context.nonOverlappedFrameRatio(0, 1), 0.4f);
    // With one window the divisor windowsCount - 1 would be 0. The step is then 0, and the window
    // still gets its row of indices.
    context.windowsCount = 1;
    EXPECT_EQ(context.windowStep(), 0.0f);
    EXPECT_EQ(context.chunkIndices().size(), 1u);

    // 41 windows half a second apart: windows 1, 3 and 5 start at 0.5, 1.5 and 2.5 s and round
    // away from zero to 1, 2 and 3. The stand-in embedder declares room for 41 x 3 rows.
    const auto& paths = Bundles::shared().standard;
    // Declares 41 x 3 = 123 mask rows. The real bundle has 63, so its embedder would turn 41
    // windows down.
    platform::MLModelDescription description;
    description.inputDescriptionsByName["speaker_masks"] =
        arrayFeature("speaker_masks", {1, 123, 1767}, MLMultiArrayDataType::float16);
    auto stand = std::make_shared<StandInModel>(description);
    // A second layer, because the constructor that takes a description takes no hooks. This one
    // copies the description from stand and answers with 123 rows.
    auto rowsModel = std::make_shared<StandInModel>(
        stand, StandInModel::InputHook{}, [](std::shared_ptr<MLFeatureProvider>) {
            return std::make_shared<platform::MLDictionaryFeatureProvider>(std::map<std::string, MLMultiArray>{
                {"speaker_embeddings", MLMultiArray({1, 123, 4}, MLMultiArrayDataType::float32)}});
        });
    auto pre = std::make_shared<SpeakerPreEmbedderModel>(paths.preprocessor, platform::MLComputeUnits::cpuOnly);
    SpeakerEmbedderModel embedder(paths.embedder, platform::MLComputeUnits::all, pre, nullptr);
    // Loaded for the sake of the preprocessor, which stays real. The embedder model that comes
    // with it is replaced right afterwards, so the order of these two calls matters.
    embedder.loadModel();
    embedder.setModel(rowsModel);
    std::map<std::string, MLMultiArray> arrays{
        {"sliding_window_waveform", MLMultiArray({41, 1, 160000}, MLMultiArrayDataType::float32)},
        {"speaker_activity", MLMultiArray({41, 3}, MLMultiArrayDataType::float32)},
        {"speaker_ids", MLMultiArray({41, 589, 3}, MLMultiArrayDataType::float32)},
        {"overlapped_speaker_activity", MLMultiArray({41, 589}, MLMultiArrayDataType::float32)}};
    // Speaker 0 is far above two frames in each window and the others are left alone. One
    // embedding per window is expected, so the position in the result is the window's number.
    for (int64_t w = 0; w < 41; ++w) arrays["speaker_activity"].setScalar({w, 0}, 100);
    SpeakerSegmenterOutput output(std::make_shared<platform::MLDictionaryFeatureProvider>(arrays), 1,
                                  MLMultiArray({480000}, MLMultiArrayDataType::float32), 30, 30, 58.9f, 16000);
    const auto embeddings = embedder.embed(output);
    ASSERT_EQ(embeddings.size(), 41u);
    for (int64_t w : {0, 1, 3, 5, 40}) {
        // 41 windows spread over the 20 seconds in which a window can start: 20 / 40 = 0.5 seconds
        // apart.
        const float start = 0.5f * float(w);
        EXPECT_EQ(embeddings[size_t(w)].windowIndex, 30 + int64_t(std::round(start))) << "window " << w;
    }
    // These three tell the rounding rules apart. Rounding halves to the even number would give 30,
    // 32 and 32 instead of 31, 32 and 33.
    EXPECT_EQ(embeddings[1].windowIndex, 31);
    EXPECT_EQ(embeddings[3].windowIndex, 32);
    EXPECT_EQ(embeddings[5].windowIndex, 33);
}

TEST(SpeakerEmbedderModelTest, ReshapeSharesStorageOrFailsWithBothShapes) {
    MLMultiArray samples({5}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < 5; ++i) samples.setScalar({i}, double(i));
    const auto view = SpeakerEmbedderModel::reshapeMultiArray(samples, {1, 5});
    EXPECT_EQ(view.shape(), (std::vector<int64_t>{1, 5}));
    // The same address means that no sample is copied, so a write through either array would show
    // in the other.
    EXPECT_EQ(view.dataPointer(), samples.dataPointer());
    EXPECT_EQ(view.scalar({0, 4}), 4.0);
    // Six elements cannot come from five. The shapes must hold the same number of elements, and
    // the message names both.
    expectOrvaneError([&] { SpeakerEmbedderModel::reshapeMultiArray(samples, {1, 6}); },
                      OrvaneError::Kind::invalidModelOutput, "Cannot reshape [5] to [1, 6]");
    // A missing array counts as no rows and is not an error here.
    EXPECT_TRUE(SpeakerEmbedderOutput::floatArrays(std::nullopt).empty());
}
