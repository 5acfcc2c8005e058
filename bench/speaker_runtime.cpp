// Speed of the speaker networks with full-size random weights: per-chunk times of the four
// models, the embedder trunk's achieved rate against the machine's fp32 matrix-product rate
// measured alongside, and one hour of audio extrapolated from the per-chunk times.
//
//   speaker_runtime [threads]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <unistd.h>
#include <filesystem>
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/Runtime/ModelBundle.h"
#include "Platform/ML/Runtime/Ops.h"
#include "Platform/ML/Runtime/SpeakerBundles.h"
#include "Platform/ML/Runtime/SpeakerEmbedder.h"
#include "Platform/ML/Runtime/ThreadPool.h"

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {
double seconds(Clock::time_point a) {
    return std::chrono::duration<double>(Clock::now() - a).count();
}

template <typename F>
double best(int runs, F&& f) {
    double b = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        f();
        b = std::min(b, seconds(t));
    }
    return b;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) runtime::ThreadPool::setThreadCount(static_cast<size_t>(std::atoi(argv[1])));
    const size_t threads = runtime::ThreadPool::threadCount();
    const auto root =
        std::filesystem::temp_directory_path() / ("speaker_runtime." + std::to_string(getpid()));
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() { std::filesystem::remove_all(p); }
    } cleanup{root};
    const runtime::SpeakerDims dims;
    runtime::writeRandomSpeakerBundles(root, dims, 7);
    const auto paths = runtime::speakerBundlePaths(root, dims);
    auto seg = MLModel::load(paths.segmenter);
    auto pre = MLModel::load(paths.preprocessor);
    auto emb = MLModel::load(paths.embedder);
    auto plda = MLModel::load(paths.plda);

    MLMultiArray chunk({480000}, MLMultiArrayDataType::float32),
        waveforms({1, 480000}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 480000; ++i)
        chunk.data<float>()[i] = waveforms.data<float>()[i] =
            0.2f * std::sin(static_cast<float>(i) * 0.03f) * ((i / 16000) % 4 != 3);
    MLMultiArray masks({1, 63, 1767}, MLMultiArrayDataType::float16);
    for (int r = 0; r < 63; ++r)
        for (int k = 10 * (r / 3); k < 10 * (r / 3) + 589; ++k) masks.setScalar({0, r, k}, 1.0);

    std::shared_ptr<MLFeatureProvider> features, embeddings;
    const double tSeg = best(2, [&] {
        seg->prediction(
            MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"waveform", chunk}}));
    });
    const double tPre = best(3, [&] {
        features = pre->prediction(
            MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"waveforms", waveforms}}));
    });
    const auto f = *features->featureValue("preprocessor_output_1")->multiArrayValue();
    const double tEmb = best(2, [&] {
        embeddings = emb->prediction(MLDictionaryFeatureProvider(
            std::map<std::string, MLMultiArray>{{"preprocessor_output_1", f}, {"speaker_masks", masks}}));
    });
    const auto e = *embeddings->featureValue("speaker_embeddings")->multiArrayValue();
    const double tPlda = best(3, [&] {
        plda->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"embeddings", e}}));
    });

    // Trunk alone, against a large fp32 product on the same threads.
    auto arch = runtime::bundle::load(paths.embedder);
    const auto* net = dynamic_cast<const runtime::SpeakerEmbedder*>(arch.get());
    runtime::Tensor feats({2998, 80});
    for (size_t i = 0; i < feats.size(); ++i) feats.data()[i] = std::sin(static_cast<float>(i) * 0.01f);
    const double tTrunk = best(2, [&] { net->trunk(feats); });
    const double trunkGflops = 2.0 * net->trunkMacs(2998) / tTrunk / 1e9;
    const int64_t n = 2048;
    std::vector<float> A(n * n, 0.5f), B(n * n, 0.25f), C(n * n);
    runtime::ops::matmul(n, n, n, A.data(), B.data(), C.data());
    const double tMm = best(3, [&] { runtime::ops::matmul(n, n, n, A.data(), B.data(), C.data()); });
    const double mmGflops = 2.0 * static_cast<double>(n) * n * n / tMm / 1e9;

    const double perChunk = tSeg + tPre + tEmb + tPlda;
    std::printf("threads %zu\n", threads);
    std::printf("per 30-s chunk: segmenter %.3f s, filter bank %.3f s, embedder %.3f s, PLDA %.4f s\n", tSeg,
                tPre, tEmb, tPlda);
    std::printf(
        "embedder trunk: %.1f GMAC in %.3f s = %.1f GFLOP/s; fp32 matrix product %.1f GFLOP/s; ratio %.0f "
        "%%\n",
        net->trunkMacs(2998) / 1e9, tTrunk, trunkGflops, mmGflops, 100.0 * trunkGflops / mmGflops);
    std::printf("one hour of audio (120 chunks, run one after another): %.1f s\n", 120.0 * perChunk);
    return 0;
}
