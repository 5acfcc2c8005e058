// The whole diarization pipeline (segmenter, embedding workers, PLDA, clustering, post-processing)
// over a long recording, with the full-size speaker networks and random weights. The audio is two
// synthetic voices taking turns with pauses, so windows show speech and turns.
//
//   DiarizationBench [minutes=60] [threads] [tiny] [noredundancy] [segmenters=4] [embedders=N]
//
// threads sets the runtime's pool (default: the machine's cores; 0 keeps it); "tiny" uses the
// narrow test networks instead of the full ones. The segmenter runs as the app configures it: 4
// concurrent chunks, consecutive chunks overlapping so that windows start every second across
// chunk borders ("noredundancy" turns that off). segmenters= and embedders= set the concurrent
// segmenter predictions and the embedding workers (default: one per 30 s, 2 to 8). Target: one
// hour in under 60 s on 8 cores.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "Orvane/Pyannote/DiarizerConfig.h"
#include "Orvane/Pyannote/PyannoteDiarizerActor.h"
#include "Orvane/Pyannote/SpeakerEmbedderModel.h"
#include "Orvane/Pyannote/SpeakerSegmenterModel.h"
#include "Orvane/Pyannote/VBxClustering.h"
#include "Platform/Foundation/Progress.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "tools/bundles/RandomBundles.h"

namespace {

using Clock = std::chrono::steady_clock;

// Two voices (different pitch and formant-like colour) alternating in turns of 2 to 9 s, with
// pauses of 0.2 to 1.5 s and now and then a short overlap.
std::vector<float> conversation(double seconds, uint32_t seed) {
    const size_t n = static_cast<size_t>(seconds * 16000.0);
    std::vector<float> x(n, 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> turn(2.0, 9.0), pause(0.2, 1.5), unit(0.0, 1.0);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    const double pitch[2] = {118.0, 212.0};
    const double colour[2] = {0.55, 0.35};
    double t = 0.5;
    int speaker = 0;
    while (t < seconds) {
        const double length = turn(rng);
        const size_t begin = static_cast<size_t>(t * 16000.0);
        const size_t end = std::min(n, static_cast<size_t>((t + length) * 16000.0));
        double phase = 0;
        for (size_t i = begin; i < end; ++i) {
            const double s = static_cast<double>(i - begin) / 16000.0;
            const double f0 = pitch[speaker] * (1.0 + 0.06 * std::sin(2.0 * M_PI * 0.7 * s));
            phase += 2.0 * M_PI * f0 / 16000.0;
            const double syllables = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.3 * s);
            double v = 0;
            double amplitude = 1.0;
            for (int h = 1; h <= 12; ++h) {
                v += amplitude * std::sin(h * phase);
                amplitude *= colour[speaker];
            }
            x[i] += static_cast<float>(0.12 * syllables * v);
        }
        const bool overlap = unit(rng) < 0.1;
        t += length + (overlap ? -0.8 : pause(rng));
        speaker = 1 - speaker;
    }
    for (auto& v : x) v += noise(rng);
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
    if (argc > 2 && std::atoi(argv[2]) > 0) {
        platform::runtime::ThreadPool::setThreadCount(static_cast<size_t>(std::atoi(argv[2])));
    }
    bool tiny = false, redundancy = true;
    int64_t segmenters = 4;
    std::optional<int64_t> embedders;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "tiny") tiny = true;
        if (flag == "noredundancy") redundancy = false;
        if (flag.rfind("segmenters=", 0) == 0) segmenters = std::atoll(flag.c_str() + 11);
        if (flag.rfind("embedders=", 0) == 0) embedders = std::atoll(flag.c_str() + 10);
    }
    const auto root = std::filesystem::temp_directory_path() / ("DiarizationBench." + std::to_string(getpid()));
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{root};

    try {
        const auto dims = tiny ? platform::runtime::tinySpeakerDims() : platform::runtime::SpeakerDims{};
        platform::runtime::writeRandomSpeakerBundles(root, dims, 11);
        const auto paths = platform::runtime::speakerBundlePaths(root, dims);
        const auto cpu = platform::MLComputeUnits::cpuOnly;

        orvane::DiarizerConfig config;
        config.segmenterModel =
            std::make_shared<orvane::SpeakerSegmenterModel>(paths.segmenter, 16000, segmenters, redundancy, cpu);
        config.embedderModel = std::make_shared<orvane::SpeakerEmbedderModel>(
            paths.embedder, cpu, std::make_shared<orvane::SpeakerPreEmbedderModel>(paths.preprocessor, cpu),
            std::make_shared<orvane::PLDAEmbedderModel>(paths.plda, cpu));
        config.clusterer = std::make_shared<orvane::VBxClustering>();
        config.concurrentEmbedderWorkers = embedders;
        orvane::PyannoteDiarizerActor actor(config);

        std::printf("DiarizationBench: %.1f min of audio, %s networks, %zu runtime threads, chunk overlap %s\n",
                    minutes, tiny ? "tiny" : "full-size", platform::runtime::ThreadPool::threadCount(),
                    redundancy ? "on" : "off");
        const auto audio = conversation(minutes * 60.0, 5);
        actor.loadModels();

        int lastReported = -1;
        const auto start = Clock::now();
        const auto result = actor.diarize(audio, nullptr, [&](const platform::Progress& progress) {
            const int percent = static_cast<int>(progress.completedUnitCount());
            if (percent / 10 != lastReported / 10) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                std::printf("  %3d %%  %7.1f s\n", percent, elapsed);
                std::fflush(stdout);
                lastReported = percent;
            }
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        const auto timings = actor.timings();
        std::printf("%s\n", timings.debugDescription().c_str());
        std::printf("speakers %lld, segments %zu, embeddings %lld, frames %lld\n",
                    static_cast<long long>(result.speakerCount()), result.segments.size(),
                    static_cast<long long>(timings.numberOfEmbeddings), static_cast<long long>(result.totalFrames()));
        std::printf("whole pipeline: %.1f s for %.1f min of audio (%.1fx real time)\n", seconds, minutes,
                    minutes * 60.0 / seconds);
        std::printf("one hour: %.1f s (target < 60 s on 8 cores)\n", seconds * 60.0 / minutes);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DiarizationBench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
