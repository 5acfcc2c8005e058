// The recording pill's drawing cost while a recording runs: the pulsing dot's animation, the
// once-a-second clock and level changes every 0.15 s, as the session publishes them. Prints paints
// and process CPU time per second of recording. Runs offscreen (the raster engine draws as it
// would for a window); usage: PillRedrawBench [seconds]
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Pill/RecordingPill.h"
#include "Sonavel/Theme/Theme.h"

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct PaintCounter : QObject {
    long paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    QApplication app(argc, argv);
    sonavel::Theme::setAppearance(sonavel::Appearance::light);

    sonavel::RecordingPill& pill = sonavel::RecordingPill::shared();
    sonavel::PillView* view = pill.show("Weekly sync", sonavel::now());
    PaintCounter counter;
    for (QWidget* w : pill.window()->findChildren<QWidget*>()) w->installEventFilter(&counter);
    pill.window()->installEventFilter(&counter);

    // Speech-like levels: mostly quiet with bursts, refreshed as the session does.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(0.0f, 0.25f);
    QTimer levels;
    QObject::connect(&levels, &QTimer::timeout, [&] { view->setLevels(level(random), level(random) * 0.5f); });
    levels.start(150);

    // Runs the event loop for a while (quitting the application would close the pill's window).
    auto runFor = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    runFor(1000);  // warm-up: first paints, font caches
    counter.paints = 0;
    const double wall0 = wallSeconds(), cpu0 = cpuSeconds();
    runFor(int(seconds * 1000));
    const double wall = wallSeconds() - wall0, cpu = cpuSeconds() - cpu0;

    std::printf("pill redraw while recording, %.1f s measured (offscreen raster)\n", wall);
    std::printf("  paint events: %.1f per second\n", double(counter.paints) / wall);
    std::printf("  process CPU: %.2f ms per second of recording (%.2f %% of one core)\n", cpu / wall * 1000.0,
                cpu / wall * 100.0);
    std::fflush(stdout);
    if (std::system("uptime") != 0) std::puts("(uptime unavailable)");
    pill.hide();
    return 0;
}
