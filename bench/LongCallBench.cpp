// A long call in the main window's call view: the cost of what comes at each moment of the call,
// with 10, 1,000 and 5,000 segments of live transcript so far (both tracks taking turns; four
// hours of a call bring about 5,000) and a long typed note (about 40,000 characters).
// For each size it prints:
//   - one new segment: the live view brought up to date (the list read, turns made, rows laid out,
//     scrolled to the end), wall and CPU per segment;
//   - one tick of the application model (the typed notes kept, the call check): wall and CPU;
//   - typing in the notes: key presses per second (each one a character typed, the editor's text
//     going into the recording's meeting);
//   - the heap in use and the resident memory.
//
// Usage: LongCallBench [folder]   (default /tmp/sonavel-longcallbench; made anew at each run)
#include <QApplication>
#include <QPlainTextEdit>
#include <QTextCursor>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LongCall.h"
#include "Memory.h"
#include "Sonavel/Session/RecordingSession.h"
#include "Sonavel/Views/LiveView.h"

using namespace sonavel;
using bench::LongRecording;
using bench::cpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

Segment said(std::size_t k) {
    static const std::string words =
        "então a gente precisa revisar o cronograma da entrega e ver quem fica com a parte do relatório";
    Segment s;
    s.channel = (k / 2) % 2 ? Channel::others : Channel::me;
    s.start = double(k) * 3.0;
    s.end = s.start + 2.8;
    s.text = words;
    return s;
}

void settle(QApplication& app) {
    for (int i = 0; i < 3; ++i) app.processEvents();
}

// Until the view's glide to the newest turn is over: typing is measured on a still transcript.
void settleGlide(QApplication& app) {
    const double until = wallSeconds() + 0.4;
    while (wallSeconds() < until) app.processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-longcallbench");
    fs::remove_all(folder);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    auto store = bench::openStore(folder, [](Store&) { return 0; });
    bench::BenchUser user(folder);
    user.stayQuiet();
    AppServices services = bench::headlessServices(*store, user.settings, user.defaults, true);
    LongRecording* recording = nullptr;
    services.makeSession = bench::longRecordings(recording);
    AppState state(std::move(services));
    state.boot();
    state.start("manual");
    if (!recording || state.session() != recording) {
        std::fprintf(stderr, "the recording did not start\n");
        return 1;
    }
    LiveView view(state, *recording);
    view.resize(880, 700);
    view.show();
    settle(app);
    QPlainTextEdit* notes = view.notesEditor();
    {
        std::string note;
        for (int line = 0; note.size() < 40000; ++line)
            note += "- ponto " + std::to_string(line) + ": revisar prazo com a equipe de produção e o cliente\n";
        notes->setPlainText(QString::fromStdString(note));
        notes->moveCursor(QTextCursor::End);
        notes->setFocus();
    }
    std::printf("typed note: %lld characters\n", static_cast<long long>(notes->toPlainText().size()));

    std::size_t made = 0;
    for (const std::size_t size : {std::size_t(10), std::size_t(1000), std::size_t(5000)}) {
        std::vector<Segment> before;
        for (; made + 20 < size; ++made) before.push_back(said(made));
        recording->add(std::move(before));
        view.setLive(recording->live());
        settle(app);

        // Twenty segments, one at a time.
        double wall = 0, cpu = 0;
        for (int i = 0; i < 20; ++i, ++made) {
            recording->add({said(made)});
            const double w0 = wallSeconds(), c0 = cpuSeconds();
            view.setLive(recording->live());
            settle(app);
            wall += wallSeconds() - w0;
            cpu += cpuSeconds() - c0;
        }
        std::printf("%zu segments: a new segment %.2f ms wall, %.2f ms CPU\n", recording->size(), wall / 20 * 1000,
                    cpu / 20 * 1000);

        // Ticks of the model, the notes changed before each one.
        wall = cpu = 0;
        for (int i = 0; i < 20; ++i) {
            recording->setNotes(notes->toPlainText().toStdString() + std::to_string(i));
            const double w0 = wallSeconds(), c0 = cpuSeconds();
            state.tick();
            wall += wallSeconds() - w0;
            cpu += cpuSeconds() - c0;
        }
        settle(app);
        std::printf("%zu segments: a tick %.2f ms wall, %.2f ms CPU\n", recording->size(), wall / 20 * 1000,
                    cpu / 20 * 1000);

        // Typing at the end of the notes.
        settleGlide(app);
        const int keys = 400;
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        for (int i = 0; i < keys; ++i) {
            bench::typeNotesKey(notes, i, 80);
            if (i % 20 == 19) app.processEvents();
        }
        const double typedWall = wallSeconds() - w0, typedCpu = cpuSeconds() - c0;
        std::printf("%zu segments: typing %.0f keys/s wall (%.3f ms CPU a key)\n", recording->size(), keys / typedWall,
                    typedCpu / keys * 1000);
        std::printf("%zu segments: heap in use %.1f MB, resident %.0f MiB\n", recording->size(),
                    double(mallinfo2().uordblks) / 1e6, double(bench::statusKiB("VmRSS")) / 1024);
    }
    state.stop(true);
    state.waitForBackgroundWork();
    bench::printLoad();
    return 0;
}
