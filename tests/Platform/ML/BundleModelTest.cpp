/*
 * Runs model bundles from disk through MLModel::load and prediction, with small bundles written
 * once into a temporary folder that the tests share. The weights are random, so there are no
 * stored outputs to compare with: the tests check shapes, element types and errors, and compare
 * one run with another. The longest test passes the output of each model to the next, and feeds
 * the decoder's cache updates back into its inputs at each step. The active kernel path is state
 * outside the fixture, so that test saves it before switching paths and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "tests/support/TestSupport.h"
#include "tools/bundles/RandomBundles.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using sonavel::test::TempDir;

class BundleModel : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite and makes a new fixture object
    // for each test, which is why the folder is held in a static member.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        auto dims = runtime::tinyWhisperDims();
        // The tests repeat these two sizes as literals: 500 is the last axis of the logits, 16 the
        // last axis of both caches and the length of both masks. Change them together.
        dims.n_vocab = 500;
        dims.kv_cache_length = 16;
        runtime::writeRandomWhisperBundles(dir_->path(), dims, 9);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::shared_ptr<MLModel> load(const char* name) {
        return MLModel::load(dir_->path() / name, MLModelConfiguration{MLComputeUnits::cpuAndGPU});
    }
    static TempDir* dir_;
};
TempDir* BundleModel::dir_ = nullptr;

// A name missing from the map makes at() throw, which fails the test instead of comparing against
// an empty shape.
std::vector<int64_t> constraint(const std::map<std::string, MLFeatureDescription>& m, const std::string& name) {
    return m.at(name).multiArrayConstraint->shape;
}

TEST_F(BundleModel, DescriptionsCarryTheDimensionsThePipelineReads) {
    auto mel = load(runtime::WhisperBundleNames::kMel);
    auto enc = load(runtime::WhisperBundleNames::kEncoder);
    auto dec = load(runtime::WhisperBundleNames::kDecoder);
    EXPECT_EQ(constraint(mel->modelDescription().inputDescriptionsByName, "audio")[0], 480000);
    EXPECT_EQ(constraint(mel->modelDescription().outputDescriptionsByName, "melspectrogram_features")[1], 80);
    EXPECT_EQ(constraint(enc->modelDescription().outputDescriptionsByName, "encoder_output_embeds"),
              (std::vector<int64_t>{1, 64, 1, 1500}));
    const auto& in = dec->modelDescription().inputDescriptionsByName;
    EXPECT_EQ(constraint(in, "key_cache"), (std::vector<int64_t>{1, 128, 1, 16}));
    EXPECT_EQ(in.at("key_cache").multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
    EXPECT_EQ(in.at("input_ids").multiArrayConstraint->dataType, MLMultiArrayDataType::int32);
    // The same 1500 as the last axis of the encoder's output above, since that array is passed to
    // the decoder unchanged.
    EXPECT_EQ(constraint(in, "encoder_output_embeds")[3], 1500);
    const auto& out = dec->modelDescription().outputDescriptionsByName;
    EXPECT_EQ(constraint(out, "logits")[2], 500);
    EXPECT_EQ(constraint(out, "alignment_heads_weights")[0], 1);
    EXPECT_EQ(out.at("logits").type, MLFeatureType::multiArray);
}

// The road of one window: mel, encoder, then decoder steps fed through feature providers with
// float32 caches (the typed convenience form) and float16 caches giving the same logits, bit for
// bit, on every kernel path.
TEST_F(BundleModel, AWindowRunsThroughTheThreeModels) {
    auto mel = load(runtime::WhisperBundleNames::kMel);
    auto enc = load(runtime::WhisperBundleNames::kEncoder);
    auto dec = load(runtime::WhisperBundleNames::kDecoder);
    MLMultiArray audio({480000}, MLMultiArrayDataType::float32);
    float* a = audio.data<float>();
    for (int i = 0; i < 480000; ++i) a[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
    auto features = mel->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"audio", audio}}))
                        ->featureValue("melspectrogram_features")
                        ->multiArrayValue();
    // Stops the test here, because the result is dereferenced below.
    ASSERT_TRUE(features);
    EXPECT_EQ(features->dataType(), MLMultiArrayDataType::float16);
    auto embeds = enc->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"melspectrogram_features", *features}}))
                      ->featureValue("encoder_output_embeds")
                      ->multiArrayValue();
    ASSERT_TRUE(embeds);

    // Each call starts with its own arrays and returns one vector of logits per step, so two calls
    // differ only in the element type of the caches and the padding mask.
    auto logitsWith = [&](MLMultiArrayDataType cacheType) {
        MLMultiArray ids({1}, MLMultiArrayDataType::int32), length({1}, MLMultiArrayDataType::int32);
        MLMultiArray keys({1, 128, 1, 16}, cacheType), values({1, 128, 1, 16}, cacheType);
        MLMultiArray update({1, 16}, MLMultiArrayDataType::int32), padding({1, 16}, cacheType);
        std::vector<std::vector<float>> all;
        // Steps over most of the 16 cache columns: the weighted sums then run over many cached
        // positions, where how they are summed and rounded shows in the logits.
        for (int p = 0; p < 14; ++p) {
            // The ids run from 100 to 113, inside the vocabulary of 500.
            ids.setScalar({0}, 100 + p);
            length.setScalar({0}, p);
            for (int s = 0; s < 16; ++s) {
                // At p = 2 the update mask is 1 in column 2 alone, while the padding mask is 0 in
                // columns 0 to 2 and -10000 in columns 3 to 15. Float16 holds -10000 exactly, so
                // both cache types get the same mask.
                update.setScalar({0, s}, s == p ? 1 : 0);
                padding.setScalar({0, s}, s <= p ? 0 : -10000);
            }
            auto out = dec->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{
                {"input_ids", ids},
                {"cache_length", length},
                {"key_cache", keys},
                {"value_cache", values},
                {"kv_cache_update_mask", update},
                {"encoder_output_embeds", *embeds},
                {"decoder_key_padding_mask", padding}}));
            auto logits = out->featureValue("logits")->multiArrayValue();
            EXPECT_EQ(logits->shape(), (std::vector<int64_t>{1, 1, 500}));
            EXPECT_EQ(logits->dataType(), MLMultiArrayDataType::float16);
            EXPECT_TRUE(out->featureValue("alignment_heads_weights"));
            all.push_back(logits->toVector<float>());
            auto ku = out->featureValue("key_cache_updates")->multiArrayValue();
            auto vu = out->featureValue("value_cache_updates")->multiArrayValue();
            // The updates are one column wide and are copied into column p by the caller. This has
            // to happen before the next step, whose padding mask leaves column p open.
            for (int e = 0; e < 128; ++e) {
                keys.setScalar({0, e, 0, p}, ku->scalar({0, e, 0, 0}));
                values.setScalar({0, e, 0, p}, vu->scalar({0, e, 0, 0}));
            }
        }
        return all;
    };
    const runtime::kernels::Path chosen = runtime::kernels::active();
    for (const runtime::kernels::Path path : runtime::kernels::kAllPaths) {
        // setActive throws for a path this processor cannot run.
        if (!runtime::kernels::runnable(path)) continue;
        SCOPED_TRACE(runtime::kernels::name(path));
        runtime::kernels::setActive(path);
        const auto half = logitsWith(MLMultiArrayDataType::float16);
        const auto single = logitsWith(MLMultiArrayDataType::float32);
        EXPECT_EQ(half, single);
        // Guards the comparison above: a decoder that ignored its inputs would also give equal
        // results for both cache types. Steps 0 and 1 have different ids and positions, so their
        // logits must differ.
        EXPECT_NE(half[0], half[1]);
    }
    // Later tests in this process would otherwise run on the last path tried.
    runtime::kernels::setActive(chosen);
}

TEST_F(BundleModel, FailuresAreModelErrors) {
    auto mel = load(runtime::WhisperBundleNames::kMel);
    // 1000 samples where the model's description asks for 480000; the call after it leaves the
    // input out altogether.
    MLMultiArray shortAudio({1000}, MLMultiArrayDataType::float32);
    EXPECT_THROW(mel->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"audio", shortAudio}})), MLModelError);
    EXPECT_THROW(mel->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{})), MLModelError);
    TempDir broken;
    fs::create_directories(broken / "AudioEncoder.mlmodelc");
    // The folder and its model.json exist and the JSON parses, so the load has to fail on what the
    // description lacks.
    std::ofstream(broken / "AudioEncoder.mlmodelc" / "model.json") << "{}";
    try {
        MLModel::load(broken / "AudioEncoder.mlmodelc");
        FAIL() << "loaded";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.code(), MLModelError::Code::io);
        // The message must name the bundle, so that a user can tell which one failed to load.
        EXPECT_NE(std::string(e.what()).find("AudioEncoder.mlmodelc"), std::string::npos) << e.what();
    }
}

TEST_F(BundleModel, ConcurrentPredictionsOnOneModel) {
    auto mel = load(runtime::WhisperBundleNames::kMel);
    auto run = [&](float f) {
        MLMultiArray audio({480000}, MLMultiArrayDataType::float32);
        for (int i = 0; i < 480000; ++i) audio.data<float>()[i] = 0.1f * std::sin(static_cast<float>(i) * f);
        return mel->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"audio", audio}}))
            ->featureValue("melspectrogram_features")
            ->multiArrayValue()
            ->toVector<float>();
    };
    // The expected results come from runs made one after the other. The two frequencies give
    // different inputs, so state mixed up between simultaneous predictions on the shared model
    // would show as a mismatch.
    const auto a = run(0.01f), b = run(0.3f);
    std::vector<float> ca, cb;
    {
        // Each thread writes only its own vector, and the jthreads join at the end of this block,
        // before the vectors are read.
        std::jthread t1([&] { ca = run(0.01f); });
        std::jthread t2([&] { cb = run(0.3f); });
    }
    EXPECT_EQ(ca, a);
    EXPECT_EQ(cb, b);
}

}  // namespace
}  // namespace platform
