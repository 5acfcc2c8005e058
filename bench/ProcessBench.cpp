// Time and memory of processing two 10-minute tracks outside the models: track writing and
// reading, filtering, speaker naming, echo removal and storing, with models that answer at once.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/RunMode.h"
#include "bench/Memory.h"

using namespace sonavel;
using bench::resetPeak;
using bench::statusKiB;
namespace fs = std::filesystem;

namespace {

// `pitch` is in radians per sample: at 16,000 samples a second 0.07 is about 178 Hz and 0.11 about
// 280 Hz. The integer division gives the second a sample falls in, so seconds 0 to 3 sound, second
// 4 is silent and second 5 sounds again.
std::vector<float> talk(std::size_t seconds, float pitch) {
    std::vector<float> v(seconds * 16000);
    for (std::size_t i = 0; i < v.size(); ++i) {
        bool speaking = (i / 16000) % 5 < 4;  // 4 s of voice, 1 s of silence
        v[i] = speaking ? 0.2f * std::sin(float(i) * pitch) : 0.0f;
    }
    return v;
}

class InstantSpeech : public SpeechPipeline {
public:
    // Looks only at the sample count and puts a segment on each voiced stretch that `talk` makes.
    // For 600 s the starts run from 0 to 595, as 595 + 4 still fits: 120 segments. Less than four
    // whole seconds gives none.
    std::vector<narvox::TranscriptionSegment> transcribe(const std::vector<float>& samples,
                                                         const narvox::DecodingOptions&) override {
        std::vector<narvox::TranscriptionSegment> out;
        for (std::size_t s = 0; s + 4 <= samples.size() / 16000; s += 5) {
            narvox::TranscriptionSegment seg;
            seg.start = float(s);
            seg.end = float(s + 4);
            seg.text = " trecho " + std::to_string(s) + " da conversa sobre o projeto " + std::to_string(++n);
            out.push_back(seg);
        }
        return out;
    }
    // Runs on across calls, so one instance never repeats a text, even for the same second of
    // another track.
    int n = 0;
};

class InstantSpeakers : public SpeakerPipeline {
public:
    Diarization diarize(const std::vector<float>& samples) override {
        Diarization d;
        // Speakers take turns: starts 0, 5 and 10 go to 0, 1 and 2, and 15 to 0 again. The
        // centroids below cover the same three numbers.
        for (std::size_t s = 0; s < samples.size() / 16000; s += 5) d.segments.push_back({int(s / 5 % 3), float(s), float(s + 4)});
        for (int c = 0; c < 3; ++c) d.speakerCentroidEmbeddings[c] = std::vector<float>(256, 0.1f * float(c + 1));
        return d;
    }
};

}  // namespace

int main() {
    // mkdtemp writes the folder's name over the X's, so this must be a writable array.
    char templ[] = "/tmp/sonavel-bench-XXXXXX";
    const fs::path root = mkdtemp(templ);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setCommandLineActive(true);

    const std::size_t seconds = 600;
    {
        // The block frees both vectors, 9.6 million floats each, before the memory baseline is
        // read.
        auto me = talk(seconds, 0.07f);
        auto others = talk(seconds, 0.11f);
        writeTrackFile(me, root / "eu.caf");
        writeTrackFile(others, root / "outros.caf");
    }
    ModelProvider provider;
    provider.downloadSpeech = [](const std::string&, const fs::path& base, const std::function<void(double)>&) {
        return base;
    };
    provider.loadSpeech = [](const std::string&, const fs::path&, const fs::path&) {
        return std::shared_ptr<SpeechPipeline>(std::make_shared<InstantSpeech>());
    };
    provider.loadSpeakers = [](const fs::path&, const std::optional<fs::path>&, bool) {
        return std::shared_ptr<SpeakerPipeline>(std::make_shared<InstantSpeakers>());
    };
    Engine::shared().setProvider(provider);
    // The engine's preparation and the store's first query come before the clock starts, so they
    // are not in the time.
    Engine::shared().prepareAll();
    (void)Store::shared().list("", 1);

    // The growth is the later peak minus the resident size read next, so the peak must restart
    // first; otherwise it could still hold the making of the tracks above.
    resetPeak();
    const long before = statusKiB("VmRSS");
    auto t0 = std::chrono::steady_clock::now();
    // What --process does: read both recordings, write the track files, process.
    Meeting m;
    m.id = "cli-bench";
    m.title = "Bench";
    // Each loaded vector is a temporary that dies with its statement, so these two lines never
    // hold both tracks at once.
    writeTrackFile(loadSamples(root / "eu.caf"), Paths::meeting(m.id) / "eu.caf");
    writeTrackFile(loadSamples(root / "outros.caf"), Paths::meeting(m.id) / "outros.caf");
    Meeting out = Processor::finish(m, true, false, false);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long after = statusKiB("VmHWM");

    // 2 x 600 x 16,000 x 4 bytes is 73.2 MiB, which puts the printed target at 219.7 MiB.
    const double trackMiB = 2.0 * double(seconds) * 16000 * sizeof(float) / (1024.0 * 1024.0);
    std::printf("process of two %zu s tracks outside the models: %.2f s (target < 2 s)\n", seconds, elapsed);
    std::printf("segments %zu, speakers %zu, status %s\n", out.segments.size(), out.speakers.size(),
                toString(out.status).c_str());
    std::printf("peak memory growth %.1f MiB; the two tracks' samples are %.1f MiB (target < 3x = %.1f MiB)\n",
                double(after - before) / 1024.0, trackMiB, 3 * trackMiB);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
