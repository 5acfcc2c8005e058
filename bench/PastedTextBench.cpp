// Text pasted by the user, at sizes no one types: megabytes pasted into a finished meeting's typed
// notes, into its title and into the call's notes during a recording, as text of many short lines
// and as one line. For each it prints the main thread's longest wait (wall and CPU) for the paste,
// for a key typed after it (the mean and the worst of a few), for leaving the meeting (its save),
// for a tick of the application model during the call, and for a search of a word of the paste;
// and whether the store kept the text whole.
//
// Usage: PastedTextBench [megabytes] [folder] [blank]   (default 10 MB, /tmp/sonavel-pastedtextbench,
// made anew; with "blank" the text is line breaks alone, a line for each of its characters)
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "BenchMainView.h"
#include "BenchSupport.h"
#include "LongCall.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/NotesTab.h"

using namespace sonavel;
using bench::LongRecording;
using bench::threadCpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

struct Wait {
    double wall = 0, cpu = 0;
};

// Runs `step` on the event loop and lets the loop run 300 ms past it; returns the longest stretch
// the loop was away (what a key pressed then would wait for).
Wait longestWait(const std::function<void()>& step) {
    double last = wallSeconds(), lastCpu = threadCpuSeconds();
    Wait worst;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double t = wallSeconds(), c = threadCpuSeconds();
        worst.wall = std::max(worst.wall, t - last);
        worst.cpu = std::max(worst.cpu, c - lastCpu);
        last = t;
        lastCpu = c;
    });
    tick.start();
    QTimer::singleShot(0, step);
    const double until = wallSeconds() + 0.3;
    // The step itself may take longer than the 300 ms: the loop runs until it is back and idle.
    do {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    } while (wallSeconds() < until || wallSeconds() - last > 0.05);
    const double t = wallSeconds(), c = threadCpuSeconds();
    worst.wall = std::max(worst.wall, t - last);
    worst.cpu = std::max(worst.cpu, c - lastCpu);
    return worst;
}

void report(const char* what, const Wait& w) {
    std::printf("  %-40s wall %9.1f ms   cpu %9.1f ms\n", what, w.wall * 1e3, w.cpu * 1e3);
    std::fflush(stdout);
}

void key(QWidget* to, Qt::Key k, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, k, modifiers, text);
    QKeyEvent release(QEvent::KeyRelease, k, modifiers, text);
    QApplication::sendEvent(to, &press);
    QApplication::sendEvent(to, &release);
}

// The paste as the user does it: the clipboard's text, Ctrl+V in the field.
Wait paste(QWidget* field, const QString& text) {
    QApplication::clipboard()->setText(text);
    return longestWait([field] { key(field, Qt::Key_V, {}, Qt::ControlModifier); });
}

// A few keys typed after the paste, one at a time: the mean and the worst wait.
void keysAfter(QWidget* field, const char* what) {
    Wait sum, worst;
    const int keys = 6;
    for (int i = 0; i < keys; ++i) {
        const Wait w = longestWait([field] { key(field, Qt::Key_A, QStringLiteral("a")); });
        sum.wall += w.wall / keys;
        sum.cpu += w.cpu / keys;
        worst.wall = std::max(worst.wall, w.wall);
        worst.cpu = std::max(worst.cpu, w.cpu);
    }
    char line[96];
    std::snprintf(line, sizeof line, "%s, a key after (mean)", what);
    report(line, sum);
    std::snprintf(line, sizeof line, "%s, a key after (worst)", what);
    report(line, worst);
}

// Text of `bytes` in lines of a few words (`oneLine` false) or as one line, with a word of its own
// (`marker`) in the middle that the search can look for.
bool blankLines = false;

QString pasted(std::size_t bytes, bool oneLine, const char* marker) {
    if (blankLines && !oneLine) return QString(qsizetype(bytes), u'\n');
    std::string out;
    out.reserve(bytes + 64);
    std::size_t i = 0;
    bool marked = false;
    while (out.size() < bytes) {
        if (!marked && out.size() >= bytes / 2) {
            out += std::string(marker) + " ";
            marked = true;
        }
        out += bench::kWords[i % 16];
        out += (!oneLine && i % 3 == 2) ? '\n' : ' ';
        ++i;
    }
    return QString::fromStdString(out);
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 10;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp/sonavel-pastedtextbench");
    const auto bytes = std::size_t(megabytes * 1e6);
    blankLines = argc > 3 && std::string(argv[3]) == "blank";
    fs::remove_all(folder);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    auto store = bench::openStore(folder, [](Store& s) {
        std::mt19937 rng(7);
        return bench::addLibrary(s, rng, 40, [](Meeting& m, int i) {
            m.id = "bench-" + std::to_string(i);
            m.notes = "pauta\nprazo da entrega";
            m.enhancedNotes = "# Pauta\n- prazo da entrega\n- equipe de produção\nprazo da entrega";
        });
    });
    bench::BenchUser user(folder);
    user.stayQuiet();
    LongRecording* recording = nullptr;
    bench::ShownMainView shown(*store, user, bench::longRecordings(recording, true));
    AppState& state = shown.state;
    MainView& window = shown.view;
    (void)longestWait([] {});

    std::printf("%.0f MB pasted\n", megabytes);
    int meetingIndex = 0;
    for (const bool oneLine : {false, true}) {
        const char* shape = oneLine ? "one line" : "lines";
        std::printf("as %s:\n", shape);
        const std::string marker = std::string("palavrarara") + (oneLine ? "um" : "dois");
        const QString text = pasted(bytes, oneLine, marker.c_str());

        // The typed notes of a finished meeting.
        const std::string id = "bench-" + std::to_string(meetingIndex++);
        window.setSelection(id);
        (void)longestWait([] {});
        auto* detail = qobject_cast<MeetingDetail*>(window.detail());
        if (!detail || !detail->notesTab()) {
            std::fprintf(stderr, "the meeting's pane is not there\n");
            return 1;
        }
        detail->setNotesOpen(true);
        QPlainTextEdit* editor = detail->notesTab()->editor();
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        (void)longestWait([] {});
        report("notes: the paste", paste(editor, text));
        keysAfter(editor, "notes");
        report("notes: leaving the meeting (its save)",
               longestWait([&] { window.setSelection("bench-" + std::to_string(meetingIndex + 10)); }));
        state.waitForBackgroundWork();
        const auto stored = store->meeting(id);
        std::printf("  stored notes %zu bytes of %lld pasted\n", stored ? stored->notes.size() : 0,
                    static_cast<long long>(text.toUtf8().size()));
        const double s0 = wallSeconds();
        state.setQuery(QString::fromStdString(marker));
        state.waitForBackgroundWork();
        std::printf("  search for a word of the paste: %.1f ms, %zu found\n", (wallSeconds() - s0) * 1e3,
                    state.meetings().size());
        state.setQuery(QString());
        state.waitForBackgroundWork();

        // The title of another finished meeting, a tenth of the size.
        const std::string titled = "bench-" + std::to_string(meetingIndex++);
        window.setSelection(titled);
        (void)longestWait([] {});
        detail = qobject_cast<MeetingDetail*>(window.detail());
        TitleField* title = detail->header()->title();
        title->setFocus();
        title->moveCursor(QTextCursor::End);
        const QString shortText = text.left(text.size() / 10);
        report("title (a tenth): the paste", paste(title, shortText));
        keysAfter(title, "title");
        report("title: Return (its save)", longestWait([&] { key(title, Qt::Key_Return, QStringLiteral("\r")); }));
        state.waitForBackgroundWork();
        const auto storedTitle = store->meeting(titled);
        std::printf("  stored title %zu bytes\n", storedTitle ? storedTitle->title.size() : 0);
    }

    // The call's notes during a recording.
    for (const bool oneLine : {false, true}) {
        std::printf("during a call, as %s:\n", oneLine ? "one line" : "lines");
        const QString text = pasted(bytes, oneLine, "palavrararatres");
        state.start("manual");
        if (!recording || state.session() != recording) {
            std::fprintf(stderr, "the recording did not start\n");
            return 1;
        }
        (void)longestWait([] {});
        auto* live = qobject_cast<LiveView*>(window.detail());
        if (!live) {
            std::fprintf(stderr, "the call's view is not there\n");
            return 1;
        }
        QPlainTextEdit* notes = live->notesEditor();
        notes->setFocus();
        const std::string meetingID = recording->meeting().id;
        report("call notes: the paste", paste(notes, text));
        report("call notes: the next tick", longestWait([&] { state.tick(); }));
        keysAfter(notes, "call notes");
        report("call notes: a tick after a key", longestWait([&] { state.tick(); }));
        report("call notes: the stop", longestWait([&] { state.stop(false); }));
        state.waitForBackgroundWork();
        const auto stored = store->meeting(meetingID);
        std::printf("  stored notes %zu bytes\n", stored ? stored->notes.size() : 0);
    }
    bench::printLoad();
    return 0;
}
