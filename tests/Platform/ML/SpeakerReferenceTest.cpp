/*
 * Checks converted speaker models end to end against a Python reference. The script runs first and
 * fills a temporary directory with the audio, the converted bundles and the expected outputs as
 * raw float32 files, so everything after it depends on its success. Each model is then loaded from
 * that directory and its prediction compared with the matching file. The embedder and the PLDA
 * projector take the reference's intermediate results as input, so an error in one stage does not
 * spread into the check of the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLMultiArray.h"
#include "tests/support/TestSupport.h"

// The four speaker networks against an independent PyTorch reference on random weights: the
// reference saves checkpoints under the public parameter names, the converter turns them into
// bundles, and the runtime must give the reference's outputs on the same audio.
namespace platform {
namespace {

namespace fs = std::filesystem;
using sonavel::test::TempDir;

// A file with fewer than count floats sets the stream's fail bit, which the EXPECT reports; the
// values not read stay zero.
std::vector<float> readF32(const fs::path& file, size_t count) {
    std::vector<float> v(count);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(float)));
    EXPECT_TRUE(in) << file;
    return v;
}

// Fills an array from row-major values through setScalar, so the array's own layout and element
// type apply. The index is peeled off from the last dimension: with shape {1, 2998, 80}, value 85
// goes to {0, 1, 5}.
MLMultiArray array(const std::vector<float>& v, std::vector<int64_t> shape, MLMultiArrayDataType type) {
    MLMultiArray a(std::move(shape), type);
    for (size_t i = 0; i < v.size(); ++i) {
        std::vector<int64_t> idx(a.shape().size());
        size_t rest = i;
        for (size_t d = idx.size(); d-- > 0;) {
            idx[d] = static_cast<int64_t>(rest % static_cast<size_t>(a.shape()[d]));
            rest /= static_cast<size_t>(a.shape()[d]);
        }
        a.setScalar(idx, v[i]);
    }
    return a;
}

TEST(SpeakerReference, ConvertedCheckpointsMatchPyTorch) {
    if (!sonavel::test::haveProgram(sonavel::test::python3())) SONAVEL_SKIP_MISSING("no " + sonavel::test::python3());
    TempDir dir;
    const fs::path src = fs::path(SONAVEL_SOURCE_DIR) / "tests" / "Platform" / "ML";
    // Three steps up from tests/Platform/ML reach the source root, where tools lies.
    const fs::path converter = src.parent_path().parent_path().parent_path() / "tools" / "speaker_convert.py";
    std::string log;
    // The script's error stream is joined to its output so that a failure shows its traceback.
    // ASSERT ends the test here because every later step reads files the script makes.
    ASSERT_EQ(
        sonavel::test::runCommand(sonavel::test::python3() + " " + (src / "speaker_reference.py").string() +
                                      " " + converter.string() + " " + dir.path().string() + " 2>&1",
                                  &log),
        0)
        << log;
    const fs::path repo = dir.path() / "repo";
    const auto audio = readF32(dir / "audio.f32", 480000);

    // Segmenter: the decoded speakers are the arg-max class of the reference's logits, except
    // at near ties.
    auto seg = MLModel::load(repo / "speaker_segmenter/pyannote-v3/W8A16/SpeakerSegmenter.mlmodelc");
    auto s = seg->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{
        {"waveform", array(audio, {480000}, MLMultiArrayDataType::float32)}}));
    const auto ids = *s->featureValue("speaker_ids")->multiArrayValue();
    const auto logits = readF32(dir / "logits.f32", 21 * 589 * 7);
    // The speakers active in each class, as a bit mask with bit k for speaker k: none, the three
    // single speakers, then the pairs. The order is not binary: class 3 is speaker 2 alone (4),
    // class 4 is speakers 0 and 1 (3).
    const unsigned classes[7] = {0, 1, 2, 4, 3, 5, 6};
    int mismatches = 0, ties = 0, kinds = 0;
    std::vector<int> seen(7, 0);
    for (int w = 0; w < 21; ++w)
        for (int f = 0; f < 589; ++f) {
            const float* row = logits.data() + (w * 589 + f) * 7;
            const int best = static_cast<int>(std::max_element(row, row + 7) - row);
            seen[best] = 1;
            float second = -1e30f;
            for (int c = 0; c < 7; ++c)
                if (c != best) second = std::max(second, row[c]);
            unsigned got = 0;
            // Speakers 0 and 2 active give 1 | 4 = 5, the mask of class 5.
            for (int k = 0; k < 3; ++k) got |= ids.scalar({w, f, k}) != 0 ? 1u << k : 0u;
            if (got != classes[best]) {
                if (row[best] - second < 1e-3f)
                    ++ties;
                else
                    ++mismatches;
            }
        }
    // The entries of seen are 0 or 1, so the sum counts the distinct classes.
    for (int c : seen) kinds += c;
    EXPECT_EQ(mismatches, 0) << ties << " near ties";
    EXPECT_GE(kinds, 2) << "the reference decodes to one class only: a weak check";

    // Filter bank.
    auto pre =
        MLModel::load(repo / "speaker_embedder/pyannote-v3/W8A16/SpeakerEmbedderPreprocessor.mlmodelc");
    // The prediction result is a temporary of this statement, so the array is copied out by value.
    auto features =
        *pre->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{
                             {"waveforms", array(audio, {1, 480000}, MLMultiArrayDataType::float32)}}))
             ->featureValue("preprocessor_output_1")
             ->multiArrayValue();
    const auto fbank = readF32(dir / "fbank.f32", 2998 * 80);
    double worst = 0;
    for (int t = 0; t < 2998; ++t)
        for (int m = 0; m < 80; ++m)
            worst = std::max(worst, std::fabs(features.scalar({0, t, m}) - fbank[t * 80 + m]));
    EXPECT_LT(worst, 2e-3);

    // Embedder on the reference's features, then the PLDA projection of its embeddings.
    auto emb = MLModel::load(repo / "speaker_embedder/pyannote-v3/W8A16/SpeakerEmbedder.mlmodelc");
    const auto masks = readF32(dir / "masks.f32", 63 * 1767);
    auto e = *emb
                  ->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{
                      {"preprocessor_output_1", array(fbank, {1, 2998, 80}, MLMultiArrayDataType::float32)},
                      {"speaker_masks", array(masks, {1, 63, 1767}, MLMultiArrayDataType::float16)}}))
                  ->featureValue("speaker_embeddings")
                  ->multiArrayValue();
    const auto ref = readF32(dir / "embeddings.f32", 63 * 256);
    // The embedder's bound follows the largest reference component, with a small floor for tiny
    // outputs: a scale of 2 allows 2.01e-3.
    double scale = 0;
    for (float v : ref) scale = std::max(scale, static_cast<double>(std::fabs(v)));
    worst = 0;
    for (int r = 0; r < 63; ++r)
        for (int j = 0; j < 256; ++j)
            worst = std::max(worst, std::fabs(e.scalar({0, r, j}) - ref[r * 256 + j]));
    EXPECT_LT(worst, 1e-3 * scale + 1e-5) << "scale " << scale;

    auto plda = MLModel::load(repo / "speaker_clusterer/pyannote-v4/W32A32/PldaProjector.mlmodelc");
    auto x = *plda->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{
                                   {"embeddings", array(ref, {1, 63, 256}, MLMultiArrayDataType::float32)}}))
                  ->featureValue("plda_embeddings")
                  ->multiArrayValue();
    const auto px = readF32(dir / "plda.f32", 63 * 128);
    worst = 0;
    for (int r = 0; r < 63; ++r)
        for (int j = 0; j < 128; ++j)
            worst = std::max(worst, std::fabs(x.scalar({0, r, j}) - px[r * 128 + j]));
    EXPECT_LT(worst, 1e-3);
}

}  // namespace
}  // namespace platform
