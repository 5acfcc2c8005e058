// A one-hour meeting processed as `sonavel --process` processes it: two one-hour tracks of
// speech-like audio (espeak-ng sentences with pauses), speech bundles of the default model's
// dimensions (large-v3 turbo: 128 mels, 32 encoder layers of width 1280, 4 decoder layers) with
// random weights and a decoder rigged to say about 100 tokens in every window, speaker bundles
// of the published dimensions. Prints wall time, CPU time and the CPU time of each stage.
//
//   MeetingBench [MINUTES]   (60 by default; fewer for a quick look)
//
// SONAVEL_BENCH_SMALL=1 gives the speech bundles the smallest dimensions instead, for the
// memory of long meetings (the audio's copies, not the weights, grow with the length); the peak
// resident size during the processing is printed either way.
// SONAVEL_BENCH_LIVE=1 records a call at the same time, as back-to-back calls do: its live
// chunks (28 s of a third voice, one every 14 s of wall time, the pace of two tracks) go through
// the same engine while the meeting is processed; the peak then covers both, and the resident size
// once both are over is printed too.
// SONAVEL_PRECISION=fp32 runs the encoder in float32 for comparison; SONAVEL_KERNELS=<path>
// forces one kernel path (plain, avx2, avx512, avx512-bf16, amx).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Narvox/Core/Audio/VADAudioChunker.h"
#include "Narvox/Core/Audio/VoiceActivityDetector.h"
#include "Platform/Foundation/FreedMemory.h"
#include "Platform/ML/Runtime/Bundle/SpeakerBundles.h"
#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/RunMode.h"
#include "bench/Memory.h"
#include "bench/SpokenTracks.h"
#include "bench/StageClock.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "tools/bundles/RandomBundles.h"

using namespace sonavel;
using bench::resetPeak;
using bench::statusKiB;
namespace fs = std::filesystem;
namespace rt = platform::runtime;

using namespace sonavel::bench;

namespace {

// A fingerprint of what a run gives: every segment's track, times, text and speaker, and every
// speaker's cluster and centroid, bit for bit (ids are fresh each run and left out).
uint64_t fingerprint(const Meeting& m) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
    };
    for (const auto& s : m.segments) {
        mix(&s.channel, sizeof s.channel);
        mix(&s.start, sizeof s.start);
        mix(&s.end, sizeof s.end);
        mix(s.text.data(), s.text.size());
        const int cluster = s.cluster.value_or(-1);
        mix(&cluster, sizeof cluster);
    }
    for (const auto& l : m.speakers) {
        mix(&l.cluster, sizeof l.cluster);
        if (l.embedding) mix(l.embedding->data(), l.embedding->size() * sizeof(float));
    }
    return h;
}

// Bytes the program holds allocated (what the allocator keeps of freed blocks aside).
double liveHeapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
}

// A track of `seconds`: sentences of the given voices one after another with pauses of 0.3 to
// 2.5 s between them, as people talk in a call.
std::vector<float> track(const std::vector<std::vector<std::vector<float>>>& voices, double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pause(0.3, 2.5);
    std::uniform_int_distribution<size_t> pick(0, std::size(kSentences) - 1);
    const size_t total = static_cast<size_t>(seconds * 16000);
    std::vector<float> out;
    out.reserve(total);
    size_t turn = 0;
    while (out.size() < total) {
        out.resize(out.size() + static_cast<size_t>(pause(rng) * 16000), 0.0f);
        const auto& sentence = voices[turn++ % voices.size()][pick(rng)];
        out.insert(out.end(), sentence.begin(), sentence.end());
    }
    out.resize(total);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
    char templ[] = "/tmp/sonavel-meeting-bench-XXXXXX";
    const fs::path root = mkdtemp(templ);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setCommandLineActive(true);

    const double startLoad = loadAverage();
    const auto& choice = rt::kernels::firstChoice();
    std::printf("processor: %s\nkernel path: %s (%s)", rt::kernels::processorModel().c_str(), rt::kernels::name(choice.path),
                choice.how.c_str());
    for (const auto& m : choice.measured)
        std::printf("%s %s %s", &m == &choice.measured.front() ? ";" : ",", rt::kernels::name(m.path),
                    m.correct ? (std::to_string(m.score).substr(0, 5) + " ps/flop").c_str() : "failed its self-check");
    std::printf("\nthreads %zu, encoder products in %s, load average at start %.1f\n", rt::ThreadPool::threadCount(),
                rt::gemm::precision() == rt::gemm::Precision::BFloat16 ? "bfloat16" : "float32", startLoad);
    std::printf("making two %.0f-minute tracks with espeak-ng and sox...\n", minutes);
    std::fflush(stdout);
    const fs::path voices = root / "voices";
    fs::create_directories(voices);
    const auto me = speak(voices, "pt-br", 40);
    const auto them1 = speak(voices, "pt", 60), them2 = speak(voices, "pt-br", 80);

    Meeting m;
    m.id = "bench-meeting";
    m.title = "Reunião de planejamento";
    m.othersOffset = 0.0;
    m.micOffset = 0.0;
    size_t windows = 0;
    for (const auto& [samples, file] : {std::pair{track({me}, minutes * 60, 1), "eu.caf"}, std::pair{track({them1, them2}, minutes * 60, 2), "outros.caf"}}) {
        // The windows the speech package decodes: one per chunk its voice-activity chunker cuts.
        narvox::VADAudioChunker chunker(16000, std::make_shared<narvox::EnergyVAD>(int64_t{16000}, int64_t{1600}, int64_t{0}, 0.02f));
        windows += chunker.chunkAll(samples, 480000, Engine::decodingOptions()).size();
        writeTrackFile(samples, Paths::meeting(m.id) / file);
    }

    std::printf("writing model folders (turbo dimensions, decoder saying 100 tokens a window)...\n");
    std::fflush(stdout);
    auto dims = rt::tinyWhisperDims();
    const bool small = std::getenv("SONAVEL_BENCH_SMALL") && *std::getenv("SONAVEL_BENCH_SMALL") == '1';
    if (!small) {
    dims.n_mels = 128;
    dims.n_audio_state = dims.n_text_state = 1280;
    dims.n_audio_head = dims.n_text_head = 20;
    dims.n_audio_layer = 32;
    dims.n_text_layer = 4;
    dims.n_audio_ffn = dims.n_text_ffn = 5120;
    dims.n_vocab = 51865;  // the multilingual tokenizer's (turbo's adds one language token)
    dims.alignment_heads = {{3, 0}, {3, 1}};
    }
    fs::create_directories(Engine::speechFolder());
    test::writeRiggedWhisperBundles(Engine::speechFolder(), dims, hundredTokens(), 1400, 5);
    fs::path tokenizerDir = fs::path(SONAVEL_SOURCE_DIR) / "tests/data/whisper-multilingual-tokenizer";
    if (const char* env = std::getenv("SONAVEL_TEST_DATA"); env && *env)
        tokenizerDir = fs::path(env) / "whisper-multilingual-tokenizer";
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(tokenizerDir / name, Engine::speechFolder() / name, fs::copy_options::overwrite_existing);
    std::ofstream(Engine::speechFolder() / Engine::readyMarker);
    fs::create_directories(Engine::speakerFolder());
    rt::writeRandomSpeakerBundles(Engine::speakerFolder(), rt::SpeakerDims{}, 5);
    std::ofstream(Engine::speakerFolder() / Engine::readyMarker);

    const auto loadStart = std::chrono::steady_clock::now();
    Engine::shared().prepareAll();
    (void)Store::shared().list("", 1);
    std::printf("models loaded in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count());
    std::fflush(stdout);

    const bool live = std::getenv("SONAVEL_BENCH_LIVE") && *std::getenv("SONAVEL_BENCH_LIVE") == '1';
    const std::vector<float> call = live ? track({them2}, 20 * 60, 3) : std::vector<float>{};

    bench::StageClock stageClock;
    platform::releaseFreedMemory();
    const long residentBefore = statusKiB("VmRSS");
    const double heapBefore = liveHeapBytes();
    resetPeak();
    const double cpu0 = processCpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> processed{false};
    std::size_t liveChunks = 0, liveSegments = 0;
    std::vector<double> liveBehind, liveTook;
    std::thread recording;
    if (live) {
        recording = std::thread([&] {
            constexpr std::size_t chunk = 28 * 16000;
            auto next = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at + chunk <= call.size() && !processed; at += chunk) {
                std::this_thread::sleep_until(next);
                const auto due = next;
                next += std::chrono::seconds(14);
                const std::vector<float> samples(call.begin() + std::ptrdiff_t(at), call.begin() + std::ptrdiff_t(at + chunk));
                const auto begun = std::chrono::steady_clock::now();
                liveSegments += Engine::shared().transcribe(samples, double(at) / 16000.0, Channel::me).size();
                const auto done = std::chrono::steady_clock::now();
                // Behind: from the chunk's audio being all there to its text being shown.
                liveBehind.push_back(std::chrono::duration<double>(done - due).count());
                liveTook.push_back(std::chrono::duration<double>(done - begun).count());
                ++liveChunks;
            }
        });
    }
    const Meeting out = Processor::finish(m, true, false, false);
    processed = true;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (recording.joinable()) recording.join();
    const double cpu = processCpu() - cpu0;
    stageClock.stop();
    const long residentPeak = statusKiB("VmHWM");
    platform::releaseFreedMemory();
    const long residentAfter = statusKiB("VmRSS");
    const double heapAfter = liveHeapBytes();

    auto stages = stageClock.seconds();
    double speakers = stages["speakers"];
    for (const auto& [name, s] : stages)
        if (name.rfind("speaker-", 0) == 0 || name == "plda-projector") speakers += s;
    const double mel = stages["whisper-melspectrogram"], encoder = stages["whisper-audio-encoder"],
                 decoder = stages["whisper-text-decoder"], loop = stages["transcription"];
    const double rest = cpu - mel - encoder - decoder - loop - speakers;
    std::printf("\none %.0f-minute meeting (two tracks): %.1f s wall, %.1f CPU-s (%.1f cores busy on average); load average at the "
                "end %.1f\n",
                minutes, wall, cpu, cpu / wall, loadAverage());
    std::printf("status %s, %zu segments, %zu speakers%s%s\n", toString(out.status).c_str(), out.segments.size(), out.speakers.size(),
                out.error ? ", error: " : "", out.error ? out.error->c_str() : "");
    std::printf("result fingerprint %016llx\n", static_cast<unsigned long long>(fingerprint(out)));
    std::printf("resident before the processing %.0f MiB, peak during it %.0f MiB (%.0f MiB above)\n", double(residentBefore) / 1024.0,
                double(residentPeak) / 1024.0, double(residentPeak - residentBefore) / 1024.0);
    std::printf("resident once it is over, freed memory handed back: %.0f MiB (%.0f MiB above the start)\n", double(residentAfter) / 1024.0,
                double(residentAfter - residentBefore) / 1024.0);
    std::printf("memory allocated once it is over: %.0f MiB above the start\n", (heapAfter - heapBefore) / 1048576.0);
    if (live) {
        std::printf("a call recorded meanwhile: %zu live chunks transcribed, %zu segments\n", liveChunks, liveSegments);
        const auto median = [](std::vector<double> v) {
            if (v.empty()) return 0.0;
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const auto worst = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
        std::printf("live transcript behind its audio: median %.1f s, worst %.1f s; a chunk's own transcription median %.1f s, worst "
                    "%.1f s\n",
                    median(liveBehind), worst(liveBehind), median(liveTook), worst(liveTook));
    }
    std::printf("%zu windows: %.2f CPU-s of encoder and %.2f CPU-s of decoder steps a window\n", windows,
                encoder / static_cast<double>(std::max<size_t>(1, windows)), decoder / static_cast<double>(std::max<size_t>(1, windows)));
    std::printf("CPU-s by stage: mel %.1f, encoder %.1f, decoder steps %.1f, transcription outside the networks %.1f, speakers %.1f, "
                "the rest (audio, storing, idle spinning of the pool) %.1f\n",
                mel, encoder, decoder, loop, speakers, rest);
    std::printf("on an idle machine of %zu cores the CPU time alone bounds the wall time below by %.0f s\n", rt::ThreadPool::threadCount(),
                cpu / static_cast<double>(rt::ThreadPool::threadCount()));
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
