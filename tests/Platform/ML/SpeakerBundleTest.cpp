#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "tests/support/LiveHeap.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using sonavel::test::TempDir;

std::shared_ptr<MLFeatureProvider> run(MLModel& m, const std::map<std::string, MLMultiArray>& in) {
    return m.prediction(MLDictionaryFeatureProvider(in));
}
MLMultiArray out(const std::shared_ptr<MLFeatureProvider>& p, const std::string& name) {
    auto v = p->featureValue(name);
    EXPECT_TRUE(v && v->multiArrayValue()) << name;
    return *v->multiArrayValue();
}

class SpeakerBundles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        runtime::writeRandomSpeakerBundles(dir_->path(), runtime::tinySpeakerDims(), 3);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static runtime::SpeakerBundlePaths paths() {
        return runtime::speakerBundlePaths(dir_->path(), runtime::tinySpeakerDims());
    }
    static TempDir* dir_;
};
TempDir* SpeakerBundles::dir_ = nullptr;

// One chunk through the four models as the diarization pipeline chains them.
TEST_F(SpeakerBundles, AChunkRunsThroughTheFourModels) {
    const auto p = paths();
    EXPECT_TRUE(fs::exists(dir_->path() /
                           "speaker_segmenter/pyannote-v3/W8A16/SpeakerSegmenter.mlmodelc/model.json"));
    EXPECT_TRUE(
        fs::exists(dir_->path() / "speaker_clusterer/pyannote-v4/W32A32/PldaProjector.mlmodelc/model.json"));
    auto seg = MLModel::load(p.segmenter);
    auto pre = MLModel::load(p.preprocessor);
    auto emb = MLModel::load(p.embedder);
    auto plda = MLModel::load(p.plda);
    const auto& sd = seg->modelDescription();
    EXPECT_EQ(sd.inputDescriptionsByName.at("waveform").multiArrayConstraint->shape,
              (std::vector<int64_t>{480000}));
    EXPECT_EQ(sd.outputDescriptionsByName.at("sliding_window_waveform").multiArrayConstraint->shape,
              (std::vector<int64_t>{21, 1, 160000}));
    EXPECT_EQ(sd.outputDescriptionsByName.at("speaker_ids").multiArrayConstraint->shape,
              (std::vector<int64_t>{21, 589, 3}));
    const auto& masksSpec =
        *emb->modelDescription().inputDescriptionsByName.at("speaker_masks").multiArrayConstraint;
    EXPECT_EQ(masksSpec.shape, (std::vector<int64_t>{1, 63, 1767}));
    EXPECT_EQ(masksSpec.dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(pre->modelDescription().inputDescriptionsByName.at("waveforms").multiArrayConstraint->shape,
              (std::vector<int64_t>{1, 480000}));

    // Speech-like audio: tones that change every second, with a quiet stretch.
    MLMultiArray chunk({480000}, MLMultiArrayDataType::float32);
    float* a = chunk.data<float>();
    for (int i = 0; i < 480000; ++i) {
        const int second = i / 16000;
        a[i] =
            second % 7 == 3
                ? 0.0f
                : 0.3f * std::sin(static_cast<float>(i) * (0.02f + 0.01f * static_cast<float>(second % 5)));
    }
    auto s = run(*seg, {{"waveform", chunk}});
    const auto windows = out(s, "sliding_window_waveform"), ids = out(s, "speaker_ids");
    const auto activity = out(s, "speaker_activity"), overlap = out(s, "overlapped_speaker_activity");
    EXPECT_EQ(windows.scalar({5, 0, 7}), a[5 * 16000 + 7]);
    EXPECT_EQ(windows.scalar({20, 0, 159999}), a[479999]);
    double active = 0;
    for (int w = 0; w < 21; ++w) {
        for (int k = 0; k < 3; ++k) {
            double count = 0;
            for (int f = 0; f < 589; ++f) count += ids.scalar({w, f, k});
            EXPECT_EQ(activity.scalar({w, k}), count);
            active += count;
        }
        for (int f = 0; f < 589; ++f) {
            const double n = ids.scalar({w, f, 0}) + ids.scalar({w, f, 1}) + ids.scalar({w, f, 2});
            EXPECT_LE(n, 2);
            EXPECT_EQ(overlap.scalar({w, f}), n >= 2 ? 1.0 : 0.0);
        }
    }
    EXPECT_GT(active, 0);

    MLMultiArray waveforms({1, 480000}, MLMultiArrayDataType::float32);
    std::copy(a, a + 480000, waveforms.data<float>());
    auto features = out(run(*pre, {{"waveforms", waveforms}}), "preprocessor_output_1");
    EXPECT_EQ(features.shape(), (std::vector<int64_t>{1, 2998, 80}));
    MLMultiArray masks({1, 63, 1767}, MLMultiArrayDataType::float16);
    for (int r = 0; r < 63; ++r)
        for (int k = 0; k < 1767; ++k)
            masks.setScalar({0, r, k}, (r % 3 == 2 || k < 10 * r || k >= 10 * r + 589) ? 0.0 : 1.0);
    auto e =
        out(run(*emb, {{"preprocessor_output_1", features}, {"speaker_masks", masks}}), "speaker_embeddings");
    EXPECT_EQ(e.shape(), (std::vector<int64_t>{1, 63, 256}));
    for (int r = 0; r < 63; ++r) {
        double norm = 0;
        for (int j = 0; j < 256; ++j) {
            ASSERT_TRUE(std::isfinite(e.scalar({0, r, j})));
            norm += std::fabs(e.scalar({0, r, j}));
        }
        if (r % 3 == 2)
            EXPECT_EQ(norm, 0) << "row " << r;  // an empty mask gives zeros
        else
            EXPECT_GT(norm, 0) << "row " << r;
    }
    auto x = out(run(*plda, {{"embeddings", e}}), "plda_embeddings");
    EXPECT_EQ(x.shape(), (std::vector<int64_t>{1, 63, 128}));
    for (int j = 0; j < 128; ++j) ASSERT_TRUE(std::isfinite(x.scalar({0, 0, j})));
}

// A bundle whose declared geometry does not add up is refused at load, naming the fault.
TEST_F(SpeakerBundles, InconsistentGeometryIsRefused) {
    struct Case {
        const char* bundle;
        const char* key;
        int64_t value;
        const char* message;
    };
    const Case cases[] = {
        {"segmenter", "windows", 20, "windows"},
        {"segmenter", "step_samples", 15000, "windows"},
        {"segmenter", "frames", 588, "frames"},
        {"segmenter", "classes", 8, "classes"},
        {"segmenter", "max_speakers_per_frame", 4, "speaker"},
        {"segmenter", "sinc_filters", 7, "sizes"},
        {"embedder", "mel_bins", 81, "geometry"},
        {"embedder", "frame_shift", 0, "geometry"},
        // Sizes that would have the filter bank build tables of hundreds of gigabytes.
        {"preprocessor", "fft_size", 512000000, "geometry"},
        {"preprocessor", "mel_bins", int64_t{1} << 30, "geometry"},
        {"embedder", "mask_rows", 64, "speaker_masks"},
        {"plda", "lda", 300, "PLDA"},
    };
    for (const auto& c : cases) {
        TempDir copy;
        const auto p = paths();
        const fs::path src = std::string(c.bundle) == "segmenter"      ? p.segmenter
                             : std::string(c.bundle) == "embedder"     ? p.embedder
                             : std::string(c.bundle) == "preprocessor" ? p.preprocessor
                                                                       : p.plda;
        fs::copy(src, copy / src.filename(), fs::copy_options::recursive);
        const fs::path json = copy / src.filename() / "model.json";
        std::stringstream text;
        text << std::ifstream(json).rdbuf();
        auto j = nlohmann::json::parse(text.str());
        j["hyperparameters"][c.key] = c.value;
        if (std::string(c.key) == "mask_rows")
            j["hyperparameters"][c.key] = 63, j["inputs"][1]["shape"][1] = c.value;
        std::ofstream(json, std::ios::trunc) << j.dump();
        try {
            MLModel::load(copy / src.filename());
            ADD_FAILURE() << c.key << " accepted";
        } catch (const MLModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.key << ": " << e.what();
        }
    }
}

// Sizes no weight bounds, that the pipeline would allocate by: masks for 200,000 speakers are
// 700 MB a chunk, a chunk of three hours 690 MB, before the network even runs.
TEST_F(SpeakerBundles, SizesPastAnyModelAreRefusedAtLoad) {
    struct Case {
        const char* what;
        std::function<void(runtime::SpeakerDims&)> change;
        std::function<fs::path(const runtime::SpeakerBundlePaths&)> bundle;
        const char* message;
    };
    const int64_t threeHours = 16000 * 3 * 3600;
    const Case cases[] = {
        {"masks for 200,000 speakers",
         [](runtime::SpeakerDims& d) { d.embedder.mask_rows = d.plda.rows = 200000; },
         [](const runtime::SpeakerBundlePaths& p) { return p.embedder; }, "input 'speaker_masks' [1, 200000, 1767]"},
        {"a projector for 200,000 speakers", [](runtime::SpeakerDims& d) { d.plda.rows = 600000; },
         [](const runtime::SpeakerBundlePaths& p) { return p.plda; }, "input 'embeddings' [1, 600000, 256]"},
        {"a segmenter chunk of three hours",
         [&](runtime::SpeakerDims& d) {
             d.segmenter.chunk_samples = threeHours;
             d.segmenter.windows = (threeHours - d.segmenter.window_samples) / d.segmenter.step_samples + 1;
         },
         [](const runtime::SpeakerBundlePaths& p) { return p.segmenter; }, "input 'waveform'"},
        {"a filter-bank chunk of three hours", [&](runtime::SpeakerDims& d) { d.embedder.chunk_samples = threeHours; },
         [](const runtime::SpeakerBundlePaths& p) { return p.preprocessor; }, "input 'waveforms'"},
    };
    for (const auto& c : cases) {
        TempDir folder;
        runtime::SpeakerDims dims = runtime::tinySpeakerDims();
        c.change(dims);
        runtime::writeRandomSpeakerBundles(folder.path(), dims, 3);
        const fs::path bundle = c.bundle(runtime::speakerBundlePaths(folder.path(), dims));
        try {
            MLModel::load(bundle);
            ADD_FAILURE() << c.what << ": loaded";
        } catch (const MLModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("holds more than 134217728 values"), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// Each chunk the embedding workers run at once keeps the embedder's working memory for the
// whole pass, so the memory of a diarization is that times the workers: two activations of the
// widest stage are all a pass needs (one read while a block writes the other).
TEST_F(SpeakerBundles, AnEmbedderPassKeepsTwoActivationsOfItsWidestStage) {
    const auto dims = runtime::tinySpeakerDims().embedder;
    MLMultiArray features({1, dims.fbankFrames(), dims.mel_bins}, MLMultiArrayDataType::float32);
    float* f = features.data<float>();
    for (int64_t i = 0; i < features.count(); ++i) f[i] = std::sin(0.01f * static_cast<float>(i));
    MLMultiArray masks({1, dims.mask_rows, dims.mask_frames}, MLMultiArrayDataType::float16);
    for (int64_t k = 0; k < dims.mask_frames; ++k) masks.setScalar({0, 0, k}, 1.0);
    const std::map<std::string, MLMultiArray> in = {{"preprocessor_output_1", features}, {"speaker_masks", masks}};
    // A first model's pass leaves this thread's own scratch (the padded input copy) in place. The
    // passes run on this thread alone: the pool's workers keep scratch of their own, made by
    // whichever of them takes a share of a pass, which is not what is measured here.
    const runtime::ThreadPool::Serial alone;
    auto warm = MLModel::load(paths().embedder);
    const auto first = out(run(*warm, in), "speaker_embeddings").toVector<float>();
    auto emb = MLModel::load(paths().embedder);
    const size_t before = sonavel::test::liveHeapBytes();
    const auto result = run(*emb, in);
    const double kept = double(sonavel::test::liveHeapBytes()) - double(before);
    const double widest = double(dims.channels * dims.mel_bins * dims.fbankFrames()) * sizeof(float);
    EXPECT_EQ(out(result, "speaker_embeddings").toVector<float>(), first);
    EXPECT_LT(kept, 2.5 * widest) << "kept " << kept / widest << " activations of " << widest / 1e6 << " MB";
    EXPECT_GT(kept, 1.5 * widest) << "the buffers are kept between passes";
}

// A segmenter output waits in a queue for the embedders, a few per worker: its 21 sliding
// windows are stretches of its one chunk and are held as that chunk, not as 21 copies.
TEST_F(SpeakerBundles, ASegmenterOutputHoldsItsWindowsOnce) {
    const auto dims = runtime::tinySpeakerDims().segmenter;
    MLMultiArray chunk({dims.chunk_samples}, MLMultiArrayDataType::float32);
    float* a = chunk.data<float>();
    for (int64_t i = 0; i < dims.chunk_samples; ++i) a[i] = 0.3f * std::sin(0.02f * static_cast<float>(i));
    a[7 * dims.step_samples + 3] = std::numeric_limits<float>::quiet_NaN();  // given to the model as 0
    auto seg = MLModel::load(paths().segmenter);
    (void)run(*seg, {{"waveform", chunk}});  // the model's own buffers, kept between calls
    // The least of a few calls: on a busy machine a call may land on a worker thread that has not
    // run one before, which then makes its own scratch once.
    double kept = std::numeric_limits<double>::infinity();
    std::shared_ptr<MLFeatureProvider> result;
    for (int call = 0; call < 3; ++call) {
        result.reset();
        const size_t before = sonavel::test::liveHeapBytes();
        result = run(*seg, {{"waveform", chunk}});
        kept = std::min(kept, double(sonavel::test::liveHeapBytes()) - double(before));
    }
    const double chunkBytes = double(dims.chunk_samples) * sizeof(float);
    EXPECT_LT(kept, 1.5 * chunkBytes) << "kept " << kept / chunkBytes << " chunks";
    const auto windows = out(result, "sliding_window_waveform");
    ASSERT_EQ(windows.shape(), (std::vector<int64_t>{dims.windows, 1, dims.window_samples}));
    for (int64_t w = 0; w < dims.windows; ++w)
        for (int64_t t : {int64_t{0}, int64_t{1}, dims.step_samples + 3, dims.window_samples - 1}) {
            const int64_t at = w * dims.step_samples + t;
            ASSERT_EQ(windows.scalar({w, 0, t}), std::isnan(a[at]) ? 0.0f : a[at]) << "window " << w << ", sample " << t;
        }
}

TEST_F(SpeakerBundles, WrongInputsAreErrors) {
    auto seg = MLModel::load(paths().segmenter);
    MLMultiArray shortChunk({1000}, MLMultiArrayDataType::float32);
    EXPECT_THROW(run(*seg, {{"waveform", shortChunk}}), MLModelError);
    auto emb = MLModel::load(paths().embedder);
    MLMultiArray features({1, 2998, 80}, MLMultiArrayDataType::float32);
    EXPECT_THROW(run(*emb, {{"preprocessor_output_1", features}}), MLModelError);
}

}  // namespace
}  // namespace platform
