// Speed of the speaker networks at full size:
//  - per-chunk times of the four models;
//  - the segmenter and the embedder against PyTorch on the same weights and thread count
//    (bench/speaker_torch.py builds the networks from the test reference modules, converts them
//    for the runtime and times them; without PyTorch, random bundles and no ratios);
//  - the embedder trunk's achieved rate against the machine's fp32 matrix-product rate measured
//    alongside (the better of OpenBLAS and the runtime's own packed product);
//  - one hour of audio: chunks run through the four models by several lanes at once, as the
//    diarization pipeline runs them, measured over a few chunks and extrapolated to the chunks
//    the segmenter plans for an hour (they overlap by the model's stride).
//
//   speaker_runtime [threads [lanes [chunks]]]     (SPEAKER_BENCH_NO_TORCH=1: skip PyTorch)
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Orvane/Pyannote/SpeakerSegmenterModel.h"
#include "Platform/ML/MLModel.h"
#include "Platform/ML/MLMultiArray.h"
#include "Platform/ML/Runtime/Bundle/ModelBundle.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Models/SpeakerEmbedder.h"
#include "Platform/ML/Runtime/Ops/Products.h"
#include "Platform/ML/Runtime/Ops/Tensor.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "tools/bundles/RandomBundles.h"

using namespace platform;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
// CPU time of the whole process: the work done, whatever else the machine runs.
double processCpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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

using Inputs = std::map<std::string, MLMultiArray>;
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) runtime::ThreadPool::setThreadCount(static_cast<size_t>(std::atoi(argv[1])));
    const size_t threads = runtime::ThreadPool::threadCount();
    const int lanes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const int chunks = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    const fs::path root = fs::temp_directory_path() / ("speaker_runtime." + std::to_string(getpid()));
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{root};
    const runtime::SpeakerDims dims;
    runtime::writeRandomSpeakerBundles(root, dims, 7);
    auto paths = runtime::speakerBundlePaths(root, dims);

    // PyTorch on the same weights: its converted bundles replace the random segmenter and embedder.
    std::map<std::string, double> torchTimes;
    if (!std::getenv("SPEAKER_BENCH_NO_TORCH")) {
        const fs::path src(SONAVEL_SOURCE_DIR);
        const fs::path out = root / "torch";
        // The reference gets the machine's best: OpenBLAS's own kernels for this processor (no
        // inherited OPENBLAS_CORETYPE) and as many BLAS threads as ours (torch.set_num_threads
        // does not bound the BLAS threads of this PyTorch build).
        const std::string cmd = "env -u OPENBLAS_CORETYPE OPENBLAS_NUM_THREADS=" + std::to_string(threads) + " /usr/bin/python3 " + (src / "bench" / "speaker_torch.py").string() + " " +
                                (src / "tests" / "Platform" / "ML" / "speaker_reference.py").string() + " " +
                                (src / "tools" / "speaker_convert.py").string() + " " + out.string() + " " +
                                std::to_string(threads) + " > " + (root / "torch.txt").string() + " 2>&1";
        std::printf("PyTorch on %zu threads (best of 2)...\n", threads);
        std::fflush(stdout);
        const int rc = std::system(cmd.c_str());
        std::ifstream in(root / "torch.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string key;
            double v = 0.0;
            if (ls >> key >> v) torchTimes[key] = v;
            else if (rc != 0) std::printf("  %s\n", line.c_str());
        }
        const auto converted = runtime::speakerBundlePaths(out / "repo", dims);
        if (rc == 0 && torchTimes.count("torch_segmenter") && torchTimes.count("torch_embedder")) {
            paths.segmenter = converted.segmenter;
            paths.embedder = converted.embedder;
        } else {
            std::printf("PyTorch side failed (exit %d): random weights, no ratios\n", rc);
            torchTimes.clear();
        }
    }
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
    const double tSeg = best(2, [&] { seg->prediction(MLDictionaryFeatureProvider(Inputs{{"waveform", chunk}})); });
    const double tPre = best(3, [&] {
        features = pre->prediction(MLDictionaryFeatureProvider(Inputs{{"waveforms", waveforms}}));
    });
    const auto f = *features->featureValue("preprocessor_output_1")->multiArrayValue();
    const double tEmb = best(2, [&] {
        embeddings = emb->prediction(
            MLDictionaryFeatureProvider(Inputs{{"preprocessor_output_1", f}, {"speaker_masks", masks}}));
    });
    const auto e = *embeddings->featureValue("speaker_embeddings")->multiArrayValue();
    const double tPlda =
        best(3, [&] { plda->prediction(MLDictionaryFeatureProvider(Inputs{{"embeddings", e}})); });

    // Trunk alone, against large fp32 products on the same threads.
    auto arch = runtime::bundle::load(paths.embedder);
    const auto* net = dynamic_cast<const runtime::SpeakerEmbedder*>(arch.get());
    runtime::Tensor feats({2998, 80});
    for (size_t i = 0; i < feats.size(); ++i) feats.data()[i] = std::sin(static_cast<float>(i) * 0.01f);
    const double tTrunk = best(3, [&] { net->trunk(feats); });
    const double trunkGflops = 2.0 * net->trunkMacs(2998) / tTrunk / 1e9;
    const int64_t n = 2048;
    const double mmFlops = 2.0 * static_cast<double>(n) * n * n;
    std::vector<float> A(n * n, 0.5f), B(n * n, 0.25f), C(n * n);
    const double tBlas = best(3, [&] { runtime::ops::matmul(n, n, n, A.data(), B.data(), C.data()); });
    runtime::Weight W(runtime::DType::Float32, {n, n});
    std::fill(W.mutableF32(), W.mutableF32() + n * n, 0.25f);
    const double tPacked = best(3, [&] { runtime::ops::linear(A.data(), n, n, W, nullptr, C.data()); });
    const double blasGflops = mmFlops / tBlas / 1e9, packedGflops = mmFlops / tPacked / 1e9;
    const double mmGflops = std::max(blasGflops, packedGflops);

    // One hour: `lanes` threads take chunks in turn and run the four models on each.
    std::atomic<int> next{0};
    const double cpu0 = processCpu();
    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int l = 0; l < lanes; ++l)
        workers.emplace_back([&] {
            while (next.fetch_add(1) < chunks) {
                seg->prediction(MLDictionaryFeatureProvider(Inputs{{"waveform", chunk}}));
                auto fb = pre->prediction(MLDictionaryFeatureProvider(Inputs{{"waveforms", waveforms}}));
                const auto fv = *fb->featureValue("preprocessor_output_1")->multiArrayValue();
                auto em = emb->prediction(
                    MLDictionaryFeatureProvider(Inputs{{"preprocessor_output_1", fv}, {"speaker_masks", masks}}));
                const auto ev = *em->featureValue("speaker_embeddings")->multiArrayValue();
                plda->prediction(MLDictionaryFeatureProvider(Inputs{{"embeddings", ev}}));
            }
        });
    for (auto& w : workers) w.join();
    const double tLanes = seconds(t0);
    const double cpuPerChunk = (processCpu() - cpu0) / chunks;

    const double perChunk = tSeg + tPre + tEmb + tPlda;
    // The chunks the pipeline runs for one hour, as the segmenter plans them.
    orvane::SpeakerSegmenterModel planner(paths.segmenter, 16000, 1, true, platform::MLComputeUnits::cpuOnly);
    planner.setModel(seg);
    const double hourChunks = static_cast<double>(planner.maxChunks(int64_t{3600} * 16000));
    std::printf("threads %zu (shared machine: load average at the end %.1f)\n", threads, [] {
        double l[1] = {0};
        return getloadavg(l, 1) == 1 ? l[0] : -1.0;
    }());
    std::printf("per 30-s chunk: segmenter %.3f s, filter bank %.3f s, embedder %.3f s, PLDA %.4f s\n", tSeg, tPre,
                tEmb, tPlda);
    if (!torchTimes.empty()) {
        const double ts = torchTimes["torch_segmenter"], te = torchTimes["torch_embedder"];
        std::printf("PyTorch, same weights and threads: segmenter %.3f s, embedder %.3f s\n", ts, te);
        std::printf("ours / PyTorch time: segmenter %.4f (PyTorch %.1fx as long), embedder %.4f (PyTorch %.1fx as long)\n",
                    tSeg / ts, ts / tSeg, tEmb / te, te / tEmb);
    }
    std::printf(
        "embedder trunk: %.1f GMAC in %.3f s = %.1f GFLOP/s; fp32 matrix product %.1f GFLOP/s (OpenBLAS %.1f, "
        "packed %.1f); ratio %.0f %%\n",
        net->trunkMacs(2998) / 1e9, tTrunk, trunkGflops, mmGflops, blasGflops, packedGflops,
        100.0 * trunkGflops / mmGflops);
    std::printf("one hour of audio (%.0f chunks): %.1f s one chunk after another; %.1f s with %d lanes (%d chunks "
                "measured in %.2f s)\n",
                hourChunks, hourChunks * perChunk, hourChunks * tLanes / chunks, lanes, chunks, tLanes);
    std::printf("CPU time of those lanes: %.2f core-s per chunk, %.0f core-s per hour of audio = %.1f s on %zu cores "
                "with nothing else running\n",
                cpuPerChunk, hourChunks * cpuPerChunk, hourChunks * cpuPerChunk / static_cast<double>(threads), threads);
    return 0;
}
