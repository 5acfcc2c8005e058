// The whole interface through a long call, as the user lives it: the main window on the call view
// (the sidebar with its live card, the typed notes and the live transcript), the recording pill and
// the panel with its recording card, all shown for the whole call. The live transcript comes as the
// session hands it over, one transcribed chunk of a track at a time (both sides taking turns, about
// four turns every 30 s), from the call's start to its third hour, so the view holds what it would
// hold after that long.
//
// At 10 minutes and at 3 hours of call it prints the main thread's CPU time:
//   - per live update (one chunk of one track: the list read, the turns made, new rows laid out,
//     the view taken to its end), and its worst;
//   - per tick of the application model (the typed notes kept, the call check);
//   - per second of the call going on (clocks, the pulsing dots, the levels every 0.15 s), with the
//     window shown and with it minimised;
//   - per key typed in the notes;
//   - per step of a resize of the window and of a drag of the divider between the notes and the
//     transcript;
//   - per switch of the active window (the user going to the call's window and back);
// and the rows the live transcript holds, the heap in use and the resident memory.
//
// Usage: LongCallWindowBench [folder]   (default /tmp/sonavel-longcallwindowbench; made anew)
#include <QApplication>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BenchMainView.h"
#include "BenchSupport.h"
#include "LongCall.h"
#include "Memory.h"
#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Pill/RecordingPill.h"
#include "Sonavel/Session/RecordingSession.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/RecordingCard.h"
#include "Sonavel/Views/ShellController.h"
#include "Sonavel/Views/Sidebar.h"
#include "Sonavel/Views/Turns.h"

using namespace sonavel;
using bench::LongRecording;
using bench::threadCpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

// One 30-second stretch of one track, as its chunk's transcription gives it: the call says three
// things and the user two, between each other's (four turns a stretch).
std::vector<Segment> chunk(int stretch, Channel channel, std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 15);
    const double at = stretch * 30.0;
    struct Said {
        double from, to;
        Channel channel;
    };
    static const Said parts[] = {{0, 7, Channel::others},   {7.5, 12, Channel::me},    {12.5, 19, Channel::others},
                                 {19.5, 24, Channel::others}, {24.5, 27, Channel::me}, {27.5, 29.8, Channel::others}};
    std::vector<Segment> out;
    for (const Said& p : parts) {
        if (p.channel != channel) continue;
        Segment s;
        s.channel = channel;
        s.start = at + p.from;
        s.end = at + p.to;
        const int words = int((p.to - p.from) * 2.5);
        for (int w = 0; w < words; ++w) s.text += std::string(w ? " " : "") + bench::kWords[pick(rng)];
        out.push_back(std::move(s));
    }
    return out;
}

void settle(QApplication& app, double seconds = 0) {
    const double until = wallSeconds() + seconds;
    do {
        app.processEvents(QEventLoop::AllEvents, 20);
    } while (wallSeconds() < until);
}

struct Figure {
    double cpu = 0, worst = 0;
    int count = 0;
    void add(double c) {
        cpu += c;
        worst = std::max(worst, c);
        ++count;
    }
    double mean() const { return count ? cpu / count * 1000 : 0; }
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-longcallwindowbench");
    fs::remove_all(folder);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    auto store = bench::openStore(folder, [](Store& s) {
        // A library of earlier meetings in the sidebar.
        std::mt19937 rng(7);
        return bench::addLibrary(s, rng, 300);
    });
    bench::BenchUser user(folder);
    user.stayQuiet();
    LongRecording* recording = nullptr;
    bench::ShownMainView shown(*store, user, bench::longRecordings(recording, true));
    AppState& state = shown.state;
    MainView& window = shown.view;
    ShellController shell(state, user.settings, nullptr, {[] { return true; }}, {{}, {}, {}, {}, {}});
    shell.installModelHooks();
    MenuPanel panel;
    shell.attach(&panel);
    settle(app, 0.2);
    state.start("manual");
    if (!recording || state.session() != recording) {
        std::fprintf(stderr, "the recording did not start\n");
        return 1;
    }
    shell.refresh();
    panel.show();
    settle(app, 0.3);
    auto* live = qobject_cast<LiveView*>(window.detail());
    PillView* pill = RecordingPill::shared().view();
    auto* card = qobject_cast<RecordingCard*>(panel.recordingCard());
    LiveSidebarCard* sideCard = window.sidebar()->liveCard();
    if (!live || !pill || !card || !sideCard) {
        std::fprintf(stderr, "the call's views are not all there\n");
        return 1;
    }
    QPlainTextEdit* notes = live->notesEditor();
    notes->setFocus();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> level(0.f, 1.f);
    // The levels as the session publishes them, into every view that shows them.
    const auto levels = [&] {
        const float mic = level(rng), call = level(rng);
        live->setLevels(mic, call);
        pill->setLevels(mic, call);
        card->setLevels(mic, call);
        sideCard->setLevels(mic, call);
    };
    // The call going on for `seconds`: levels every 0.15 s and the tick every 2 s, from timers, the
    // event loop idle between them.
    const auto callGoesOn = [&](double seconds) {
        QEventLoop loop;
        QTimer levelTimer, tickTimer;
        QObject::connect(&levelTimer, &QTimer::timeout, levels);
        QObject::connect(&tickTimer, &QTimer::timeout, [&] { state.tick(); });
        levelTimer.start(150);
        tickTimer.start(2000);
        QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    };

    int stretch = 0;
    Figure updates;
    const auto liveUpdate = [&](Channel channel, bool measured) {
        recording->add(chunk(stretch, channel, rng));
        const double c0 = threadCpuSeconds();
        live->setLive(recording->live());
        settle(app);
        if (measured) updates.add(threadCpuSeconds() - c0);
    };
    for (const int minutes : {10, 180}) {
        // Up to this length of call, a chunk of each track every 30 s (which comes first varies).
        const int stretches = minutes * 2;
        updates = {};
        while (stretch < stretches) {
            const bool measured = stretch >= stretches - 10;
            const bool callFirst = stretch % 3 != 0;
            liveUpdate(callFirst ? Channel::others : Channel::me, measured);
            liveUpdate(callFirst ? Channel::me : Channel::others, measured);
            ++stretch;
            // A chunk comes every 15 s or so: the view glides to it long before the next one.
            if (stretch % 4 == 0) {
                levels();
                settle(app, 0.3);
            }
        }
        settle(app, 0.4);  // the glide to the end is over
        const std::size_t segments = recording->live().size();
        std::printf("%d min of call (%zu segments, %zu turns, %d rows made):\n", minutes, segments,
                    liveTurns(recording->live()).size(), live->conversation()->builtRows());
        std::printf("  a live update: %.2f ms CPU, worst %.2f ms\n", updates.mean(), updates.worst * 1000);

        Figure ticks;
        for (int i = 0; i < 20; ++i) {
            recording->setNotes(notes->toPlainText().toStdString() + std::to_string(i));
            const double c0 = threadCpuSeconds();
            state.tick();
            ticks.add(threadCpuSeconds() - c0);
        }
        settle(app);
        std::printf("  a tick: %.2f ms CPU\n", ticks.mean());

        double c0 = threadCpuSeconds();
        callGoesOn(3);
        std::printf("  the call going on, window shown: %.1f ms CPU a second\n", (threadCpuSeconds() - c0) / 3 * 1000);
        window.showMinimized();
        settle(app, 0.2);
        c0 = threadCpuSeconds();
        callGoesOn(3);
        std::printf("  the call going on, window minimised: %.1f ms CPU a second\n", (threadCpuSeconds() - c0) / 3 * 1000);
        window.showNormal();
        window.activateWindow();
        settle(app, 0.3);
        notes->setFocus();

        const int keys = 200;
        c0 = threadCpuSeconds();
        for (int i = 0; i < keys; ++i) {
            bench::typeNotesKey(notes, i, 60);
            app.processEvents();
        }
        std::printf("  a key typed: %.3f ms CPU\n", (threadCpuSeconds() - c0) / keys * 1000);

        Figure resize;
        for (int i = 0; i < 10; ++i) {
            const double r0 = threadCpuSeconds();
            window.resize(MainView::width - 8 * (i + 1), MainView::height);
            settle(app);
            resize.add(threadCpuSeconds() - r0);
        }
        window.resize(MainView::width, MainView::height);
        settle(app);
        std::printf("  a step of a window resize: %.2f ms CPU, worst %.2f ms\n", resize.mean(), resize.worst * 1000);

        QSplitter* divider = live->findChild<QSplitter*>();
        Figure drag;
        if (divider) {
            const QList<int> was = divider->sizes();
            for (int i = 0; i < 10; ++i) {
                const double r0 = threadCpuSeconds();
                divider->setSizes({was[0] + 6 * (i + 1), was[1] - 6 * (i + 1)});
                settle(app);
                drag.add(threadCpuSeconds() - r0);
            }
            divider->setSizes(was);
            settle(app);
        }
        std::printf("  a step of the divider's drag: %.2f ms CPU, worst %.2f ms\n", drag.mean(), drag.worst * 1000);

        Figure switches;
        for (int i = 0; i < 10; ++i) {
            const double r0 = threadCpuSeconds();
            QEvent away(QEvent::WindowDeactivate);
            QApplication::sendEvent(&window, &away);
            settle(app);
            QEvent back(QEvent::WindowActivate);
            QApplication::sendEvent(&window, &back);
            settle(app);
            switches.add(threadCpuSeconds() - r0);
        }
        std::printf("  the window's activation going and coming back: %.2f ms CPU\n", switches.mean());
        std::printf("  heap in use %.1f MB, resident %.0f MiB\n", double(mallinfo2().uordblks) / 1e6,
                    double(bench::statusKiB("VmRSS")) / 1024);
    }
    state.stop(true);
    state.waitForBackgroundWork();
    bench::printLoad();
    return 0;
}
