// The application model with 10,000 stored meetings: boot (list, recovery, retention, timers) up
// to its first call tick, and the cost of one tick. Prints wall and CPU times.
//
//   AppStateBench [folder]   (default /tmp/sonavel-appstatebench; the database is kept and reused)
//   SONAVEL_BENCH_REBUILD=1 makes it anew.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>

#include "BenchSupport.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Audio/SoundServer.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Audio/CallDetector.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Settings.h"

using namespace sonavel;
using bench::cpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

constexpr int kMeetings = 10000;
constexpr int kSegments = 150;  // a quarter of an hour of transcript, about 6 s a segment


void fill(Store& store, const fs::path& meetings) {
    std::mt19937 rng(7);
    const Date base = now() - std::chrono::hours(24 * 400);
    for (int i = 0; i < kMeetings; ++i) {
        Meeting m;
        m.title = "Reunião " + std::to_string(i);
        m.startedAt = base + std::chrono::minutes(i * 57);
        m.endedAt = m.startedAt + std::chrono::hours(1);
        m.status = MeetingStatus::done;
        // Most old meetings have had their audio removed already, as retention leaves them.
        m.audioDeleted = i < kMeetings - 200;
        bench::addSpeech(m, rng, kSegments);
        m.summary = "Resumo da reunião " + std::to_string(i);
        if (!store.save(m, "", false)) std::fprintf(stderr, "save failed\n");
        fs::create_directories(meetings / m.id);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-appstatebench");
    QCoreApplication app(argc, argv);
    auto storage = bench::openStore(folder, [&](Store& s) {
        fill(s, folder / "meetings");
        return kMeetings;
    });
    Store& store = *storage;
    bench::BenchUser user(folder);
    user.stayQuiet();

    auto makeServices = [&] { return bench::headlessServices(store, user.settings, user.defaults); };

    bench::printLoad();
    double bestWall = 1e9, bestCPU = 1e9;
    for (int run = 0; run < 5; ++run) {
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        AppState state(makeServices());
        state.boot();
        state.tick();
        const double wall = wallSeconds() - w0, cpu = cpuSeconds() - c0;
        std::printf("boot to first tick, run %d: %.1f ms wall, %.1f ms CPU (%zu meetings listed)\n", run + 1,
                    wall * 1e3, cpu * 1e3, state.meetings().size());
        bestWall = std::min(bestWall, wall);
        bestCPU = std::min(bestCPU, cpu);
        state.waitForBackgroundWork();
    }
    std::printf("boot to first tick, best of 5: %.1f ms wall, %.1f ms CPU\n", bestWall * 1e3, bestCPU * 1e3);

    AppState state(makeServices());
    state.boot();
    constexpr int kTicks = 20000;
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    for (int i = 0; i < kTicks; ++i) state.tick();
    std::printf("tick: %.2f us wall, %.2f us CPU (mean of %d)\n", (wallSeconds() - w0) / kTicks * 1e6,
                (cpuSeconds() - c0) / kTicks * 1e6, kTicks);
    state.waitForBackgroundWork();

    // The tick as the application runs it: the call detector asks the sound server for its streams.
    AppServices live = makeServices();
    live.activeCallApp = [] { return CallDetector::activeCallApp(); };
    try {
        (void)platform::SoundServer::shared().info();
    } catch (const platform::SoundServerError&) {
        std::printf("tick with the sound server: no sound server reachable\n");
        return 0;
    }
    AppState detecting(std::move(live));
    detecting.boot();
    constexpr int kServerTicks = 2000;
    const double w1 = wallSeconds(), c1 = cpuSeconds();
    for (int i = 0; i < kServerTicks; ++i) detecting.tick();
    std::printf("tick with the sound server: %.1f us wall, %.1f us CPU (mean of %d)\n",
                (wallSeconds() - w1) / kServerTicks * 1e6, (cpuSeconds() - c1) / kServerTicks * 1e6, kServerTicks);
    detecting.waitForBackgroundWork();
    return 0;
}
