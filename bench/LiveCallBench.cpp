// Live transcription during a call on a small laptop: two tracks ("me" and "others") of
// speech-like audio (espeak-ng sentences with pauses) cut by the app's own live chunker and sent
// through the app's engine, one chunk of each track a pass as the session's live loop does, on
// speech bundles of the default model's dimensions (large-v3 turbo) with random weights and a
// decoder rigged to say about 100 tokens a window.
//
// The call runs on a clock of its own: audio reaches the chunkers as the call's time passes, a
// pass waits for the next 2-s tick only when it found nothing, and a transcription moves the
// call's clock on by its own wall time. So the figures are those of a real call of that length,
// but the waiting costs nothing. Prints, for each chunk, its length, wall and CPU time and
// real-time factor (wall over length) and how far behind the call its text arrived; then, over the
// call, the mean real-time factor, the CPU time of each stage a chunk, how far behind the live
// transcript was at the end (audio waiting in the chunkers, and what they dropped) and the load.
//
//   LiveCallBench [MINUTES=10]
//   SONAVEL_THREADS=<n> (2 unless set), SONAVEL_KERNELS=<path> (plain, avx2, ...) as in the app.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"
#include "Sonavel/Audio/Chunker.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/RunMode.h"
#include "bench/SpokenTracks.h"
#include "bench/StageClock.h"
#include "tests/Sonavel/Engine/ModelFolders.h"
#include "tools/bundles/RandomBundles.h"

using namespace sonavel;
namespace fs = std::filesystem;
namespace rt = platform::runtime;

using namespace sonavel::bench;

namespace {

// A side of the call: sentences with pauses of 0.3 to 2.5 s, and now and then a longer silence
// (the other side talking), as people take turns.
std::vector<float> track(const std::vector<std::vector<float>>& voice, double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pause(0.3, 2.5), listen(3.0, 12.0);
    std::uniform_int_distribution<size_t> pick(0, voice.size() - 1);
    std::uniform_int_distribution<int> turn(0, 3);
    const size_t total = static_cast<size_t>(seconds * 16000);
    std::vector<float> out;
    out.reserve(total + 16000 * 20);
    while (out.size() < total) {
        out.resize(out.size() + static_cast<size_t>((turn(rng) == 0 ? listen(rng) : pause(rng)) * 16000), 0.0f);
        const auto& s = voice[pick(rng)];
        out.insert(out.end(), s.begin(), s.end());
    }
    out.resize(total);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    setenv("SONAVEL_THREADS", "2", 0);
    char templ[] = "/tmp/sonavel-live-call-bench-XXXXXX";
    const fs::path root = mkdtemp(templ);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setCommandLineActive(true);

    const double startLoad = loadAverage();
    const auto& choice = rt::kernels::firstChoice();
    std::printf("processor: %s\nkernel path: %s (%s)\nthreads %zu, load average at start %.1f\n",
                rt::kernels::processorModel().c_str(), rt::kernels::name(choice.path), choice.how.c_str(),
                rt::ThreadPool::threadCount(), startLoad);
    std::fflush(stdout);
    const fs::path voices = root / "voices";
    fs::create_directories(voices);
    const std::vector<float> tracks[2] = {track(speak(voices, "pt-br", 40), minutes * 60, 1),
                                          track(speak(voices, "pt", 60), minutes * 60, 2)};

    auto dims = rt::tinyWhisperDims();
    dims.n_mels = 128;
    dims.n_audio_state = dims.n_text_state = 1280;
    dims.n_audio_head = dims.n_text_head = 20;
    dims.n_audio_layer = 32;
    dims.n_text_layer = 4;
    dims.n_audio_ffn = dims.n_text_ffn = 5120;
    dims.n_vocab = 51865;
    dims.alignment_heads = {{3, 0}, {3, 1}};
    fs::create_directories(Engine::speechFolder());
    test::writeRiggedWhisperBundles(Engine::speechFolder(), dims, hundredTokens(), 1400, 5);
    fs::path tokenizerDir = fs::path(SONAVEL_SOURCE_DIR) / "tests/data/whisper-multilingual-tokenizer";
    if (const char* env = std::getenv("SONAVEL_TEST_DATA"); env && *env) tokenizerDir = fs::path(env) / "whisper-multilingual-tokenizer";
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(tokenizerDir / name, Engine::speechFolder() / name, fs::copy_options::overwrite_existing);
    std::ofstream(Engine::speechFolder() / Engine::readyMarker);
    Engine::shared().prepareWhisper();

    Chunker chunkers[2] = {Chunker(Channel::me), Chunker(Channel::others)};
    const std::size_t total = tracks[0].size();
    std::size_t fed = 0;  // samples of each track handed to the chunkers so far
    double clock = 0;     // seconds of the call gone by
    auto feedUpTo = [&](double seconds) {
        // The track writers hand the chunkers blocks of a tenth of a second.
        const std::size_t until = std::min(total, std::size_t(seconds * 16000) / 1600 * 1600);
        if (until <= fed) return;
        for (int t = 0; t < 2; ++t)
            chunkers[t].append(std::vector<float>(tracks[t].begin() + std::ptrdiff_t(fed), tracks[t].begin() + std::ptrdiff_t(until)));
        fed = until;
    };

    bench::StageClock stages;
    const double cpu0 = processCpu();
    double audio = 0, work = 0, worstLate = 0, lastLate = 0;
    std::size_t chunks = 0, segments = 0;
    std::printf("\n%-6s %7s %7s %7s %7s %6s %9s\n", "track", "at s", "len s", "wall s", "CPU s", "RTF", "late s");
    bool behind = false;
    while (clock < minutes * 60) {
        if (!behind) clock = std::ceil((clock + 1e-9) / 2.0) * 2.0;  // the next tick of the live loop
        feedUpTo(clock);
        behind = false;
        for (int t = 0; t < 2 && clock < minutes * 60; ++t) {
            feedUpTo(clock);
            auto chunk = chunkers[t].take(false);
            if (!chunk) continue;
            behind = true;
            const double len = double(chunk->samples.size()) / 16000.0;
            const auto w0 = std::chrono::steady_clock::now();
            const double c0 = processCpu();
            segments += Engine::shared().transcribe(chunk->samples, chunk->start, chunkers[t].channel(), false).size();
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            const double cpu = processCpu() - c0;
            clock += wall;
            const double late = clock - (chunk->start + len);
            worstLate = std::max(worstLate, late);
            lastLate = late;
            audio += len;
            work += wall;
            ++chunks;
            std::printf("%-6s %7.1f %7.1f %7.2f %7.2f %6.2f %9.1f\n", t == 0 ? "me" : "others", chunk->start, len, wall, cpu,
                        wall / len, late);
            std::fflush(stdout);
        }
    }
    feedUpTo(minutes * 60);
    stages.stop();
    const double cpu = processCpu() - cpu0;
    auto s = stages.seconds();
    const double n = double(std::max<std::size_t>(chunks, 1));
    const double waiting = double(chunkers[0].buffered() + chunkers[1].buffered()) / 16000.0;
    const double dropped = double(chunkers[0].dropped() + chunkers[1].dropped()) / 16000.0;
    std::printf("\n%.0f-minute call, both tracks: %zu chunks of %.1f s on average, %zu segments\n", minutes, chunks, audio / n, segments);
    std::printf("real-time factor over the call (wall of the transcriptions over the audio they took): %.2f; %.2f CPU-s a chunk\n",
                work / std::max(audio, 1e-9), cpu / n);
    std::printf("CPU-s a chunk by stage: mel %.2f, encoder %.2f, decoder steps %.2f, transcription outside the networks %.2f\n",
                s["whisper-melspectrogram"] / n, s["whisper-audio-encoder"] / n, s["whisper-text-decoder"] / n, s["transcription"] / n);
    std::printf("at the call's end: the latest text came %.1f s after its audio (worst %.1f s); %.1f s of audio waiting, %.1f s dropped "
                "from the live transcript\n",
                lastLate, worstLate, waiting, dropped);
    std::printf("load average at the end %.1f\n", loadAverage());
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
