// What a running recording costs without the speech model: both captures, both track writers and
// both live chunkers, over a private sound server that plays a call into its output while a
// microphone-like input hears it. Prints the process's CPU time per hour of call (and the sound
// server's, apart), the latency from a sample's capture to its arrival in the live chunker, and
// whether the call's tone reached both tracks whole and in step: tenths of a second missing from
// it, and how far apart it begins in the two.
//
//   RecordingBench [seconds=20] [busy threads=0]
//   With busy threads, that many threads of this process spin beside the recording, as the
//   processing of an earlier meeting does on every core; run it beside `stress-ng --cpu N` for a
//   machine busy with other programs.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Platform/Audio/SoundServer.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/Chunker.h"
#include "Sonavel/Audio/MicCapture.h"
#include "Sonavel/Audio/SystemCapture.h"
#include "Sonavel/Audio/TrackWriter.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int run(const std::string& command, std::string* out = nullptr) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[256];
    std::string text;
    while (fgets(buf, sizeof buf, p)) text += buf;
    if (out) *out = text;
    return pclose(p);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (fields.size() < 13) return 0;
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

// Latency of the blocks reaching one chunker: now minus the host time their last sample stands for.
struct LatencyProbe {
    std::mutex mutex;
    std::vector<double> ms;
    std::uint64_t origin = 0;
    std::int64_t frames = 0;
    void note(std::size_t count) {
        const std::uint64_t now = platform::monotonicNanoseconds();
        std::lock_guard lock(mutex);
        frames += std::int64_t(count);
        const double standsFor = double(origin) + double(frames) * 1e9 / 16000.0;
        ms.push_back((double(now) - standsFor) / 1e6);
    }
    void print(const char* name) {
        std::lock_guard lock(mutex);
        // The first blocks carry the silence before the capture started; they say nothing of latency.
        std::vector<double> v(ms.begin() + std::ptrdiff_t(std::min<std::size_t>(ms.size(), 20)), ms.end());
        if (v.empty()) {
            std::printf("  %-6s no blocks\n", name);
            return;
        }
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        std::printf("  %-6s capture -> chunker latency: mean %.0f ms, p50 %.0f ms, p99 %.0f ms, max %.0f ms (%zu blocks)\n",
                    name, sum / double(v.size()), v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)],
                    v.back(), v.size());
    }
};

// Where the tone begins in a track, and how many tenths of a second from there to the stop hold
// less than half its level: audio the recording lost (a dropout or an overrun).
void printTone(const char* name, const fs::path& file, double* onsetSeconds) {
    std::vector<float> samples;
    try {
        samples = sonavel::loadSamples(file);
    } catch (const std::exception& e) {
        std::printf("  %-6s unreadable: %s\n", name, e.what());
        return;
    }
    constexpr std::size_t window = 1600;
    auto rms = [&](std::size_t at) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += double(samples[i]) * samples[i];
        return std::sqrt(sum / window);
    };
    std::size_t first = samples.size();
    for (std::size_t at = 0; at + window <= samples.size(); at += 160)
        if (rms(at) > 0.1) {
            first = at;
            break;
        }
    if (first == samples.size()) {
        std::printf("  %-6s the tone is not in the track\n", name);
        return;
    }
    *onsetSeconds = double(first) / 16000.0;
    int missing = 0, windows = 0;
    std::string where;
    // The window the tone begins in is left out, and the last second: the stop cuts the track there.
    for (std::size_t at = first + window; at + window + 16000 <= samples.size(); at += window, ++windows)
        if (rms(at) < 0.14 && ++missing <= 5) where += " " + std::to_string(double(at) / 16000.0).substr(0, 5) + " s";
    std::printf("  %-6s tone from %.3f s; %d of %d tenths after it missing%s%s\n", name, *onsetSeconds, missing, windows,
                missing ? ", at" : "", where.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const int busyThreads = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    char templ[] = "/tmp/sonavel-recbench-XXXXXX";
    const fs::path dir = mkdtemp(templ);
    ::chmod(dir.c_str(), 0700);
    const sonavel::bench::SoundServer server = sonavel::bench::startSoundServer(
        dir, "\"module-remap-source source_name=loopmic master=callsink.monitor source_properties='device.bus=usb'\"",
        "loopmic");
    if (server.pid < 0) {
        std::fprintf(stderr, "the sound server did not start\n");
        return 1;
    }
    const std::string& env = server.env;
    const int serverPid = server.pid;
    run("sox -n -r 48000 -c 2 -b 16 " + (dir / "call.wav").string() + " synth " + std::to_string(seconds + 5) +
        " sine 440 vol 0.4 2>/dev/null");
    std::string playerPid;
    run("(" + env + "paplay --property=application.process.binary=zoom -d callsink " + (dir / "call.wav").string() +
            " >/dev/null 2>&1 & echo $!)",
        &playerPid);
    std::this_thread::sleep_for(500ms);

    std::string load;
    run("uptime", &load);
    const auto at = load.find("load");
    std::printf("RecordingBench: %.0f s of call, %d busy threads beside it; machine %s", seconds, busyThreads,
                at == std::string::npos ? "load unknown\n" : load.substr(at).c_str());
    std::atomic<bool> spinning{true};
    std::vector<std::thread> busy;
    for (int i = 0; i < busyThreads; ++i)
        busy.emplace_back([&] {
            volatile double x = 1;
            while (spinning.load(std::memory_order_relaxed))
                for (int k = 0; k < 100000; ++k) x = x * 1.0000001 + 1e-9;
        });

    const std::uint64_t origin = platform::monotonicNanoseconds();
    auto micWriter = std::make_shared<sonavel::TrackWriter>(dir / "eu.caf", origin);
    auto sysWriter = std::make_shared<sonavel::TrackWriter>(dir / "outros.caf", origin);
    sonavel::Chunker micChunker(sonavel::Channel::me);
    sonavel::Chunker sysChunker(sonavel::Channel::others);
    LatencyProbe micLatency, sysLatency;
    micLatency.origin = sysLatency.origin = origin;
    micWriter->onSamples = [&](const std::vector<float>& b) {
        micChunker.append(b);
        micLatency.note(b.size());
    };
    sysWriter->onSamples = [&](const std::vector<float>& b) {
        sysChunker.append(b);
        sysLatency.note(b.size());
    };

    const double cpu0 = cpuSeconds();
    const double server0 = processCpuSeconds(serverPid);
    const auto wall0 = std::chrono::steady_clock::now();
    sonavel::MicCapture mic;
    sonavel::SystemCapture sys;
    mic.start(micWriter);
    sys.start(sysWriter);
    // The session's live loop takes ready chunks every 2 s; here they are taken and dropped.
    std::size_t chunks = 0;
    while (std::chrono::steady_clock::now() - wall0 < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(2s);
        while (auto c = micChunker.take(false)) ++chunks;
        while (auto c = sysChunker.take(false)) ++chunks;
    }
    mic.stop();
    sys.stop();
    micWriter->close();
    sysWriter->close();
    spinning = false;
    for (auto& t : busy) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    const double serverCpu = processCpuSeconds(serverPid) - server0;

    std::printf("  wall %.1f s; tracks %.1f s (me) and %.1f s (others); %zu live chunks\n", wall,
                double(micWriter->frames()) / 16000.0, double(sysWriter->frames()) / 16000.0, chunks);
    std::printf("  CPU of the recording process: %.2f s, i.e. %.1f s per hour of call (%.2f%% of one core)\n", cpu,
                cpu / wall * 3600.0, cpu / wall * 100.0);
    std::printf("  CPU of the sound server meanwhile: %.2f s, i.e. %.1f s per hour of call\n", serverCpu,
                serverCpu / wall * 3600.0);
    micLatency.print("me");
    sysLatency.print("others");
    double micOnset = -1, sysOnset = -1;
    printTone("me", dir / "eu.caf", &micOnset);
    printTone("others", dir / "outros.caf", &sysOnset);
    if (micOnset >= 0 && sysOnset >= 0)
        std::printf("  the tone begins %.0f ms apart in the two tracks\n", (micOnset - sysOnset) * 1000.0);
    std::printf("  a chunk is ready once 26 s are buffered and is taken at the next 2-s pass of the live loop\n");

    kill(std::atoi(playerPid.c_str()), SIGTERM);
    kill(serverPid, SIGTERM);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
