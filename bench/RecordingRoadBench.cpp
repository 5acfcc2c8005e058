// The recording road of the application model over a private sound server and tiny random models:
//   - a stop: how long until both captures have ended while the model's four workers are busy;
//   - a discard: how long until it is back to the caller while the live loop is in an 8-s
//     transcription;
//   - memory: the process's resident size once idle and after 1, 10 and 50 processed meetings of
//     two 20-s tracks each.
//
//   RecordingRoadBench [meetings=50]
//   SONAVEL_BENCH_MEMORY_ONLY=1 skips the stop and the discard.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <QCoreApplication>
#include <QEventLoop>

#include "BenchSupport.h"
#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Audio/TrackWriter.h"
#include "Sonavel/Engine/Engine.h"
#include "Sonavel/Engine/Pipelines.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Support/Paths.h"
#include "tests/Sonavel/Engine/ModelFolders.h"

namespace sonavel::test {
// The tokenizer the tiny speech models use sits beside the checkout, as for the tests.
std::filesystem::path sharedDataDir() {
    if (const char* env = std::getenv("SONAVEL_TEST_DATA"); env && *env) return env;
    for (auto dir = std::filesystem::path(SONAVEL_SOURCE_DIR).parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::is_directory(dir / "shared" / "data")) return dir / "shared" / "data";
        if (dir == dir.root_path()) break;
    }
    return {};
}
}  // namespace sonavel::test

using namespace sonavel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int run(const std::string& command) { return std::system(command.c_str()); }

double residentMB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

template <typename F>
bool pumpUntil(F&& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    // As the application's own main does (SONAVEL_BENCH_ARENAS=0 leaves glibc's default, for
    // comparison).
#ifdef __GLIBC__
    if (const char* arenas = std::getenv("SONAVEL_BENCH_ARENAS"); !arenas || std::atoi(arenas) > 0)
        mallopt(M_ARENA_MAX, arenas ? std::atoi(arenas) : 2);
#endif
    const int meetings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    char templ[] = "/tmp/sonavel-roadbench-XXXXXX";
    const fs::path dir = mkdtemp(templ);
    ::chmod(dir.c_str(), 0700);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    QCoreApplication app(argc, argv);

    // A private sound server: a call output and a microphone that hums.
    const bench::SoundServer server = bench::startSoundServer(dir, "'module-sine-source source_name=hum frequency=1000'", "hum");
    if (server.pid < 0) {
        std::fprintf(stderr, "the sound server did not start\n");
        return 1;
    }
    const std::string& env = server.env;
    run("sox -n -r 48000 -c 2 -b 16 " + (dir / "call.wav").string() + " synth 120 sine 440 vol 0.4 2>/dev/null");
    run("(" + env + "paplay --property=application.process.binary=zoom -d callsink " + (dir / "call.wav").string() +
        " >/dev/null 2>&1 &)");

    std::printf("RecordingRoadBench: %d meetings; ", meetings);
    bench::printLoad();

    Settings::shared().setExportToMnemar(false);
    bench::BenchUser user(dir / "user");
    user.stayQuiet();
    AppServices services = bench::headlessServices(Store::shared(), user.settings, user.defaults, true);
    services.useSoundServer();

    // Processing stands still while `hold` is set (the four busy workers); otherwise it is the
    // real processor.
    std::mutex mutex;
    std::condition_variable gate;
    bool hold = true;
    std::atomic<int> held{0};
    services.finish = [&](const Meeting& m, bool retranscribe, bool summarize) {
        {
            std::unique_lock lock(mutex);
            if (hold) {
                ++held;
                gate.wait(lock, [&] { return !hold; });
                return m;
            }
        }
        return Processor::finish(m, retranscribe, summarize);
    };
    // A live transcription of 8 s, once `slow` is set.
    std::atomic<bool> slow{false};
    std::atomic<bool> transcribing{false};
    services.makeSession = [&](const Meeting& m) -> std::unique_ptr<RecordingSession> {
        Session::Options options;
        options.transcribe = [&](const std::vector<float>&, double, Channel) {
            if (slow) {
                transcribing = true;
                std::this_thread::sleep_for(8s);
            }
            return std::vector<Segment>{};
        };
        return std::make_unique<Session>(m, options);
    };
    AppState state(std::move(services));

    // SONAVEL_BENCH_MEMORY_ONLY=1 measures the memory alone.
    const bool recording = !std::getenv("SONAVEL_BENCH_MEMORY_ONLY");
    // --- a stop while the four workers are busy
    for (int i = 0; recording && i < 4; ++i) {
        Meeting busy;
        busy.title = "Ocupada " + std::to_string(i);
        busy.status = MeetingStatus::done;
        (void)Store::shared().save(busy);
        state.process(busy, true, true);
    }
    if (recording) {
    pumpUntil([&] { return held.load() == 4; }, 30s);
    state.start("manual");
    Session* live = state.session() ? state.session()->session() : nullptr;
    if (!live) {
        std::fprintf(stderr, "the recording did not start\n");
        return 1;
    }
    pumpUntil([&] { return false; }, 2s);
    auto t0 = std::chrono::steady_clock::now();
    state.stop(false);
    const double stopMs = msSince(t0);
    const bool ended = live->stopping();
    const auto mic = live->micWriter()->frames();
    std::this_thread::sleep_for(300ms);
    const bool still = live->micWriter()->frames() == mic;
    std::printf("  stop with four busy workers: both captures ended %.1f ms after the call (%s; goal < 500 ms)\n",
                stopMs, ended && still ? "tracks no longer grow" : "TRACKS STILL GROW");
    {
        std::lock_guard lock(mutex);
        hold = false;
        gate.notify_all();
    }
    state.waitForBackgroundWork();

    // --- a discard during an 8-s live transcription (a chunk is ready after 26 s of track)
    slow = true;
    state.start("manual");
    if (!pumpUntil([&] { return transcribing.load(); }, 60s)) {
        std::fprintf(stderr, "no live transcription began\n");
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    state.stop(true);
    const double discardMs = msSince(t0);
    std::printf("  discard during a live transcription: back to the caller in %.1f ms (goal < 100 ms)\n", discardMs);
    slow = false;
    pumpUntil([&] { return false; }, 9s);
    } else {
        std::lock_guard lock(mutex);
        hold = false;
    }

    // --- memory over processed meetings
    test::writeReadyModelFolders();
    Engine::shared().setProvider(packageModelProvider());
    Engine::shared().prepareWhisper();
    Engine::shared().prepareSpeakers();
    std::vector<float> voice(16000 * 20);
    for (std::size_t i = 0; i < voice.size(); ++i) {
        const double t = double(i) / 16000.0;
        voice[i] = float((std::fmod(t, 3.0) < 2.0 ? 0.3 : 0.0) * std::sin(2 * M_PI * 220 * t) * (1 + 0.5 * std::sin(2 * M_PI * 3 * t)));
    }
    writeTrackFile(voice, dir / "eu.caf");
    writeTrackFile(voice, dir / "outros.caf");
    std::printf("  resident memory: %.0f MB with the models loaded\n", residentMB());
    const auto mt0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= meetings; ++i) {
        Meeting m;
        m.title = "Reunião " + std::to_string(i);
        m.status = MeetingStatus::recording;
        m.startedAt = now();
        m.endedAt = m.startedAt + 20s;
        const fs::path folder = Paths::meeting(m.id);
        fs::copy_file(dir / "eu.caf", folder / "eu.caf", fs::copy_options::overwrite_existing);
        fs::copy_file(dir / "outros.caf", folder / "outros.caf", fs::copy_options::overwrite_existing);
        (void)Store::shared().save(m);
        state.process(m, true, true);
        state.waitForBackgroundWork();
        if (i == 1 || i == 10 || i == 50 || i == meetings) {
            std::printf("  resident memory after %d processed meeting%s: %.0f MB\n", i, i == 1 ? "" : "s", residentMB());
        }
    }
    std::printf("  processing took %.1f s a meeting\n", msSince(mt0) / 1000.0 / meetings);

    ::kill(server.pid, SIGTERM);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
