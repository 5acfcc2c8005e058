// Start-up to the menu panel shown, with 10,000 stored meetings: the application model's boot
// (the list of 500, recovery, retention, timers), the panel filled from the model and its first
// paint. Prints wall and CPU times of the first run (fonts and caches cold) and the best of five.
//
//   PanelStartupBench [folder]   (default /tmp/sonavel-panelbench; the database is kept and reused)
//   SONAVEL_BENCH_REBUILD=1 makes it anew.
#include <QApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/ShellController.h"

using namespace sonavel;
using bench::cpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

constexpr int kMeetings = 10000;
constexpr int kSegments = 600;  // an hour of transcript


// The last meeting starts 9,999 x 57 = 569,943 minutes after a base that lies 576,000 minutes (400
// days) back, so about four days ago; many more meetings or a longer step would put some in the
// future. Each lasts an hour but the next starts after 57 minutes, so neighbours overlap by three.
void fill(Store& store) {
    std::mt19937 rng(7);
    const Date base = now() - std::chrono::hours(24 * 400);
    for (int i = 0; i < kMeetings; ++i) {
        Meeting m;
        m.title = "Reunião " + std::to_string(i);
        m.startedAt = base + std::chrono::minutes(i * 57);
        m.endedAt = m.startedAt + std::chrono::hours(1);
        m.status = MeetingStatus::done;
        m.audioDeleted = true;
        bench::addSpeech(m, rng, kSegments);
        m.summary = "Resumo da reunião " + std::to_string(i);
        if (!store.save(m, "", false)) std::fprintf(stderr, "save failed\n");
    }
}

// The filter sees the paint event before the panel does, and returning false lets the panel still
// draw. The waiting loop reads the flag only once processEvents is back, so the drawing itself
// falls inside the measured time.
struct FirstPaint : QObject {
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-panelbench");
    // QApplication picks its platform plugin when constructed, so this has to come first; a value
    // already in the environment wins.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto storage = bench::openStore(folder, [](Store& s) {
        fill(s);
        return kMeetings;
    });
    Store& store = *storage;
    bench::BenchUser user(folder);
    user.stayQuiet();

    // Called once per run, so each AppState gets services of its own over the one store and user.
    auto services = [&] { return bench::headlessServices(store, user.settings, user.defaults); };

    bench::printLoad();
    double bestWall = 1e9, bestCPU = 1e9;
    const double a0 = wallSeconds(), ac0 = cpuSeconds();
    QApplication app(argc, argv);
    Theme::setAppearance(Appearance::light);
    const double appWall = wallSeconds() - a0, appCPU = cpuSeconds() - ac0;
    std::printf("application object and theme: %.1f ms wall, %.1f ms CPU\n", appWall * 1e3, appCPU * 1e3);
    for (int run = 0; run < 5; ++run) {
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        AppState state(services());
        state.boot();
        ShellController shell(state, user.settings, nullptr, {[] { return true; }}, {});
        MenuPanel panel;
        FirstPaint paint;
        // Installed before show(), or the first paint could go by unseen and the loop would wait
        // for a later one.
        panel.installEventFilter(&paint);
        shell.attach(&panel);
        panel.show();
        while (!paint.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Read before the printing and the wait for background work, which stay out of the
        // figures.
        const double wall = wallSeconds() - w0, cpu = cpuSeconds() - c0;
        std::printf("boot to panel painted, run %d: %.1f ms wall, %.1f ms CPU (%zu meetings listed)\n", run + 1,
                    wall * 1e3, cpu * 1e3, state.meetings().size());
        bestWall = std::min(bestWall, wall);
        bestCPU = std::min(bestCPU, cpu);
        // What boot left running ends here, before the state is destroyed and the next run starts
        // its clock.
        state.waitForBackgroundWork();
    }
    std::printf("boot to panel painted, best of 5: %.1f ms wall, %.1f ms CPU\n", bestWall * 1e3, bestCPU * 1e3);
    return 0;
}
