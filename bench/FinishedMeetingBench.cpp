// Right after a long call: the finished meeting's pane over a four-hour meeting (5,000 segments,
// eight speakers, long typed and enhanced notes), among a library of earlier meetings, as the user
// opens it while a next call may start. Prints the main thread's time (wall and CPU) for:
//   - opening the meeting from the list (its notes tab drawn);
//   - scrolling its transcript from top to bottom, a page at a time (per step and in all);
//   - a key typed in its typed notes, and the save that follows (the pane left or the window hidden);
//   - a key typed in its title, and the Return that stores it;
//   - a speaker named (a name typed, then "É essa pessoa");
//   - the call view coming up over the pane when a call starts.
//
// Usage: FinishedMeetingBench [folder]   (default /tmp/sonavel-finishedmeetingbench; made anew)
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchMainView.h"
#include "BenchSupport.h"
#include "Sonavel/Session/RecordingSession.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/TranscriptTab.h"

using namespace sonavel;
using bench::threadCpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

constexpr int kSegments = 5000;
constexpr int kSpeakers = 8;

// A recording that records nothing: the call view's meeting and clocks.
class QuietRecording : public RecordingSession {
public:
    explicit QuietRecording(const Meeting& meeting) : meeting_(meeting), clocks_(meeting) {}
    Meeting meeting() const override { return meeting_; }
    std::vector<Segment> live() const override { return {}; }
    void setNotes(const std::string& notes) override { meeting_.notes = notes; }
    void start() override {}
    Meeting stop() override { return meeting_; }
    void discard() override {}
    Session* session() override { return &clocks_; }

private:
    Meeting meeting_;
    Session clocks_;
};

Meeting longMeeting(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 15), who(0, kSpeakers - 1), words(6, 40);
    Meeting m;
    m.title = "Planejamento trimestral com a equipe inteira";
    m.startedAt = sonavel::now() - std::chrono::minutes(250);
    m.endedAt = m.startedAt + std::chrono::hours(4);
    m.status = MeetingStatus::done;
    m.app = "Zoom";
    const char* names[] = {"Ana", "Bruno", "Carla", "Diego", "Elisa", "Fábio", "Gabi", "Heitor"};
    for (int k = 0; k < kSpeakers; ++k) {
        m.attendees.push_back({std::string(names[k]) + " Souza", std::nullopt, std::nullopt});
        m.speakers.push_back({k, k % 3 ? names[k] : "", std::nullopt, k % 2 ? "voz" : "claude", k == 1, std::nullopt});
    }
    const double step = 4 * 3600.0 / kSegments;
    for (int i = 0; i < kSegments; ++i) {
        Segment s;
        s.channel = i % 5 ? Channel::others : Channel::me;
        s.start = i * step;
        s.end = s.start + step * 0.9;
        if (s.channel == Channel::others) s.cluster = who(rng);
        const int n = words(rng);
        for (int w = 0; w < n; ++w) s.text += std::string(w ? " " : "") + bench::kWords[pick(rng)];
        m.segments.push_back(std::move(s));
    }
    for (int line = 0; line < 300; ++line)
        m.notes += "ponto " + std::to_string(line) + ": " + bench::kWords[pick(rng)] + " " + bench::kWords[pick(rng)] +
                   " " + bench::kWords[pick(rng)] + "\n";
    std::string enhanced = "# Planejamento\n";
    for (int part = 0; part < 20; ++part) {
        enhanced += "\n## Tema " + std::to_string(part) + "\n";
        for (int line = 0; line < 20; ++line)
            enhanced += std::string("- **") + bench::kWords[pick(rng)] + "** " + bench::kWords[pick(rng)] + " " +
                        bench::kWords[pick(rng)] + " _" + bench::kWords[pick(rng)] + "_\n";
    }
    m.enhancedNotes = enhanced;
    m.summary = "Resumo: " + std::string(2000, 'x');
    for (int k = 0; k < 30; ++k) m.decisions.push_back("decisão " + std::to_string(k));
    return m;
}

void settle(QApplication& app) {
    for (int i = 0; i < 3; ++i) app.processEvents(QEventLoop::AllEvents, 20);
}

struct Figure {
    double wall = 0, cpu = 0, worstWall = 0, worstCPU = 0;
    int count = 0;
    void add(double w, double c) {
        wall += w;
        cpu += c;
        worstWall = std::max(worstWall, w);
        worstCPU = std::max(worstCPU, c);
        ++count;
    }
    void print(const char* what) const {
        if (count == 1) {
            std::printf("  %s: %.1f ms wall, %.1f ms CPU\n", what, wall * 1e3, cpu * 1e3);
            return;
        }
        std::printf("  %s: %.2f ms wall (%.2f CPU) each, worst %.1f ms wall (%.1f CPU), %d in all %.0f ms wall\n", what,
                    wall / count * 1e3, cpu / count * 1e3, worstWall * 1e3, worstCPU * 1e3, count, wall * 1e3);
    }
};

// Measures `step` and the event loop's work it leaves, on the main thread; with `state`, until the
// edits it stored are in and the list is read again after them. The wall time then includes the
// write's own; the CPU time is the main thread's alone, the most it can have been held.
template <typename F>
void measure(QApplication& app, Figure& figure, F&& step, AppState* state = nullptr) {
    const double w0 = wallSeconds(), c0 = threadCpuSeconds();
    step();
    if (state) state->waitForSaves();
    settle(app);
    figure.add(wallSeconds() - w0, threadCpuSeconds() - c0);
    if (state) state->waitForBackgroundWork();
}

void typeKey(QWidget* into, Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(into, &press);
    QApplication::sendEvent(into, &release);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-finishedmeetingbench");
    fs::remove_all(folder);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::string id;
    auto store = bench::openStore(folder, [&id](Store& s) {
        std::mt19937 rng(7);
        if (const int stored = bench::addLibrary(s, rng, 80); stored < 80) return stored;
        const Meeting m = longMeeting(rng);
        id = m.id;
        if (!s.save(m, "Bench", true)) return 80;
        std::printf("the long meeting's row: %zu bytes of JSON\n", m.toJSON().size());
        return 81;
    });
    bench::BenchUser user(folder);
    user.stayQuiet();
    bench::ShownMainView window(*store, user, [](const Meeting& m) -> std::unique_ptr<RecordingSession> {
        return std::make_unique<QuietRecording>(m);
    });
    AppState& state = window.state;
    MainView& view = window.view;
    settle(app);
    bench::printLoad();
    std::printf("a meeting of %d segments, %d speakers, %zu bytes of typed notes:\n", kSegments, kSpeakers,
                store->meeting(id)->notes.size());

    Figure opening;
    for (int run = 0; run < 4; ++run) {
        view.setSelection(std::nullopt);
        settle(app);
        Figure once;
        measure(app, run ? opening : once, [&] {
            view.setSelection(id);
            view.repaint();
        });
    }
    opening.print("open it from the list, its notes drawn");
    MeetingDetail* pane = view.meetingDetail();
    if (!pane) {
        std::fprintf(stderr, "the meeting was not opened\n");
        return 1;
    }

    Figure tab, scroll;
    measure(app, tab, [&] {
        pane->setTab(1);
        view.repaint();
    });
    tab.print("its transcript tab drawn");
    QScrollBar* bar = pane->verticalScrollBar();
    // SONAVEL_BENCH_SAVES_ONLY=1 leaves the scrolling out (for a profile of the saves).
    const bool scrolls = qEnvironmentVariableIsEmpty("SONAVEL_BENCH_SAVES_ONLY");
    for (int steps = 0; scrolls && steps < 100000 && bar->value() < bar->maximum(); ++steps)
        measure(app, scroll, [&] {
            bar->setValue(bar->value() + bar->pageStep());
            pane->viewport()->repaint();
        });
    scroll.print("a page scrolled down the transcript");
    bar->setValue(0);
    settle(app);

    // Notes: a word typed, then the pane saves what was typed (left for another meeting, the window
    // hidden or the app quitting). Saves are timed until the list comes back after the write; the
    // CPU time is the main thread's.
    pane->setTab(0);
    settle(app);
    auto* notesTab = pane->findChild<NotesTab*>();
    if (!notesTab) {
        std::fprintf(stderr, "no notes tab\n");
        return 1;
    }
    notesTab->setNotesOpen(true);
    settle(app);
    QPlainTextEdit* notes = notesTab->editor();
    notes->setFocus();
    notes->moveCursor(QTextCursor::End);
    Figure keys, notesSave;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 12; ++i)
            measure(app, keys, [&] { typeKey(notes, i % 6 == 5 ? Qt::Key_Space : Qt::Key_A, i % 6 == 5 ? " " : "a"); });
        measure(app, notesSave, [&] { pane->save(); }, &state);
    }
    keys.print("a key typed in the notes");
    notesSave.print("the save of the typed notes");
    // Its parts: the store's write of the row alone, and the read of the list that follows it.
    Figure write, list;
    for (int round = 0; round < 5; ++round) {
        measure(app, write, [&] {
            (void)store->update(id, [round](Meeting& m) {
                m.notes += std::to_string(round);
                return true;
            });
        });
        measure(app, list, [&] { (void)store->list("", 50); });
    }
    Figure shown;
    for (int round = 0; round < 5; ++round) measure(app, shown, [&] { emit state.meetingsChanged(); });
    write.print("of which the store's write of the row");
    shown.print("and the list published again to the views");
    list.print("and the list of the 50 newest read again");

    // The title: keys, then Return.
    TitleField* title = pane->findChild<MeetingHeader*>()->title();
    title->setFocus();
    title->moveCursor(QTextCursor::End);
    Figure titleKeys, titleSave;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 4; ++i) measure(app, titleKeys, [&] { typeKey(title, Qt::Key_B, "b"); });
        measure(app, titleSave, [&] { typeKey(title, Qt::Key_Return, "\r"); }, &state);
    }
    titleKeys.print("a key typed in the title");
    titleSave.print("Return storing the title");

    // A speaker named on the transcript tab.
    pane->setTab(1);
    settle(app);
    auto* transcript = pane->findChild<TranscriptTab*>();
    Figure nameKeys, naming;
    for (int round = 0; round < 4; ++round) {
        const int cluster = 2 + round;
        QLineEdit* field = transcript->nameField(cluster);
        if (!field) {
            std::fprintf(stderr, "no name field for %d\n", cluster);
            return 1;
        }
        field->setFocus();
        field->clear();
        for (QChar c : QStringLiteral("Joana")) measure(app, nameKeys, [&] { typeKey(field, Qt::Key_unknown, QString(c)); });
        measure(app, naming, [&] { transcript->confirm(cluster); }, &state);
        state.waitForBackgroundWork();
        settle(app);
    }
    nameKeys.print("a key typed in a speaker's name");
    naming.print("\"É essa pessoa\"");

    // A call starts over the pane.
    pane->setTab(0);
    settle(app);
    Figure call;
    measure(
        app, call,
        [&] {
            state.start("Zoom");
            view.repaint();
        },
        &state);
    call.print("the call view coming up over it");
    if (!qobject_cast<LiveView*>(view.detail())) std::fprintf(stderr, "the call view did not come up\n");
    state.stop(true);
    state.waitForBackgroundWork();
    settle(app);
    bench::printLoad();
    return 0;
}
