// Values a meeting can bring from outside, at sizes meant to freeze the window: the time to lay out
// and draw a title of 10,000 and 100,000 characters, a notes line of 50,000 characters, 20,000
// bullet lines, lines of emphasis markers and 100,000 nested list items (for the notes, also the longest the window's event loop waits on them when they
// are shown, at a resize and at a keystroke in the typed notes); and, over the desktop's calendar
// store, the time and memory of the next-call query with an invite that repeats every second.
//
//   HostileValuesBench              (the calendar part needs Evolution Data Server on a session
//   dbus-run-session -- HostileValuesBench    bus; run it under its own, as here)
//   HostileValuesBench piled        only texts of marks piled on a letter, direction controls,
//                                   invisible and control characters, in the views that show
//                                   titles, names and transcript turns (and plain words beside)
//   HostileValuesBench markup       only notes of hostile markup (raw HTML, images, deep nesting)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "BenchSupport.h"
#include "Platform/Calendar/CalendarStore.h"
#include "Sonavel/Services/Agenda.h"
#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/SummaryTab.h"
#include "Sonavel/Views/Turns.h"

using namespace sonavel;
using bench::cpuSeconds;
using bench::threadCpuSeconds;
using bench::wallSeconds;
namespace fs = std::filesystem;

namespace {

// Words of ordinary length, so the title wraps as a long sentence would.
std::string words(std::size_t characters) {
    std::string out;
    std::size_t i = 0;
    while (out.size() < characters) {
        out += bench::kWords[i++ % 16];
        out += ' ';
    }
    out.resize(characters);
    return out;
}

void report(const char* what, double wall, double cpu) {
    std::printf("%-44s wall %8.1f ms   cpu %8.1f ms\n", what, wall * 1e3, cpu * 1e3);
}

// The longest stretch the event loop was away: on the clock, and in the main thread's own
// processor time (what it is on an idle machine; a loaded one stretches the first).
struct Wait {
    double wall = 0, cpu = 0;
};

// Runs `step` on the event loop, then lets the loop run until what it started is done; returns
// the longest stretch the loop was away (what an input event arriving then would wait for).
Wait longestWait(const std::function<void()>& step, const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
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
    QCoreApplication::processEvents();
    while (!done() && clock.elapsed() < 120'000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    // What a finished step leaves queued (layout requests, repaints).
    const qint64 settle = clock.elapsed();
    while (clock.elapsed() - settle < 200) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return worst;
}

void title(std::size_t characters, bool shown = true) {
    const std::string text = words(characters);
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    TitleField field;
    field.showTitle(text);
    field.resize(724, field.heightForWidth(724));
    for (int i = 0; i < 10; ++i) (void)field.heightForWidth(724);  // as layouts ask
    (void)field.grab();
    char label[64];
    std::snprintf(label, sizeof label, "title of %zu characters", characters);
    if (shown) report(label, wallSeconds() - w0, cpuSeconds() - c0);
}

// A name or title of characters that draw nothing alone or pile on one letter: the header's title,
// the pill, a label of two lines and a transcript turn of that name saying that text, each laid
// out and drawn once; the main thread's processor time of each follows.
void piled(const char* what, const std::string& text) {
    const QString shown = QString::fromStdString(text);
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    double c = c0;
    std::string parts;
    auto lap = [&](const char* part) {
        char line[96];
        std::snprintf(line, sizeof line, " %s %.0f ms", part, (cpuSeconds() - c) * 1e3);
        parts += line;
        c = cpuSeconds();
    };
    {
        TitleField field;
        field.showTitle(text);
        field.resize(724, field.heightForWidth(724));
        (void)field.grab();
    }
    lap("title");
    {
        PillView pill(shown, sonavel::now());
        pill.resize(pill.sizeHint());
        (void)pill.grab();
    }
    lap("pill");
    {
        TextLabel twoLines(shown);
        twoLines.setMaxLines(2);
        twoLines.resize(300, twoLines.heightForWidth(300));
        (void)twoLines.grab();
    }
    lap("two lines");
    {
        TurnView turn(Turn{UUID(), text, false, 12.0, text});
        turn.resize(600, turn.heightForWidth(600) > 0 ? turn.heightForWidth(600) : turn.sizeHint().height());
        (void)turn.grab();
    }
    lap("turn");
    report(what, wallSeconds() - w0, cpuSeconds() - c0);
    std::printf("  cpu:%s\n", parts.c_str());
}

void piledTexts() {
    std::string marks = "a", overrides, invisible, controls;
    for (int i = 0; i < 10'000; ++i) marks += "\u0301";
    for (int i = 0; i < 10'000; ++i) overrides += "\u202Eab\u2067";
    for (int i = 0; i < 10'000; ++i) invisible += "\u200B\u200D";
    for (int i = 0; i < 10'000; ++i) controls += "\x1B[1m\x07\t";
    piled("10,000 combining marks on one letter", marks);
    std::string moreMarks = "a";
    for (int i = 0; i < 100'000; ++i) moreMarks += "\u0301";
    piled("100,000 combining marks on one letter", moreMarks);
    piled("10,000 overrides and open isolates", overrides);
    piled("20,000 zero-width characters", invisible);
    piled("10,000 runs of control characters", controls);
    piled("30,000 characters of words", words(30'000));
}

// The notes as the meeting pane shows them: in a scrolled column, only its visible part painted.
// Prints the time until they are laid out and painted, and the longest the window's event loop
// waited on them then, at a resize to another width, and at a keystroke in the typed notes
// (which marks the user's lines anew).
void notes(const char* what, const std::string& markdown) {
    QScrollArea pane;
    pane.setWidgetResizable(true);
    pane.resize(820, 700);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(48, 44, 48, 60);
    auto* doc = new NotesDocument({}, {}, column);
    layout->addWidget(doc);
    layout->addStretch(1);
    pane.setWidget(column);
    pane.show();
    QCoreApplication::processEvents();

    auto settled = [&] { return doc->isSettled(); };
    {
        // Where the time goes, each part on its own (the text prepared, wherever that runs; laid
        // out at a width; the visible part painted).
        const double b0 = wallSeconds();
        NotesDocument alone(markdown, "");
        while (!alone.isSettled()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const double prepared = wallSeconds() - b0;
        const double b1 = cpuSeconds();
        (void)alone.heightForWidth(724);
        const double b2 = cpuSeconds();
        QImage visible(724, 700, QImage::Format_ARGB32_Premultiplied);
        alone.resize(724, alone.heightForWidth(724));
        const double b3 = cpuSeconds();
        alone.render(&visible, QPoint(), QRegion(0, 0, 724, 700));
        std::printf("  prepared in %.1f ms (wall); cpu: laid out %.1f ms, visible part painted %.1f ms\n",
                    prepared * 1e3, (b2 - b1) * 1e3, (cpuSeconds() - b3) * 1e3);
    }
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    const Wait shown = longestWait([&] { doc->set(markdown, ""); }, settled);
    report(what, wallSeconds() - w0, cpuSeconds() - c0);
    const int before = doc->measurements();
    const Wait resized = longestWait([&] { pane.resize(620, 700); }, settled);
    std::printf("  measured %d times at the resize\n", doc->measurements() - before);
    const Wait typed = longestWait([&] { doc->set(markdown, "item 7"); }, settled);
    pane.verticalScrollBar()->setValue(pane.verticalScrollBar()->maximum() / 2);
    const Wait scrolled = longestWait([&] { pane.verticalScrollBar()->setValue(pane.verticalScrollBar()->maximum()); },
                                        settled);
    std::printf("  longest wait of the window (wall / main thread's cpu): shown %.1f / %.1f ms, resized %.1f / %.1f ms,\n"
                "    typed %.1f / %.1f ms, scrolled %.1f / %.1f ms\n",
                shown.wall * 1e3, shown.cpu * 1e3, resized.wall * 1e3, resized.cpu * 1e3, typed.wall * 1e3,
                typed.cpu * 1e3, scrolled.wall * 1e3, scrolled.cpu * 1e3);
}

// The summary tab of a meeting with `count` decisions and as many next steps, in a scrolled pane
// as the meeting detail holds it: the time until it is laid out and its visible part painted, the
// longest the window waited then, and at a scroll to the end of what is there.
void summary(int count) {
    Meeting meeting;
    meeting.summary = words(400);
    for (int i = 0; i < count; ++i) {
        meeting.decisions.push_back("decisão " + std::to_string(i) + " " + words(60));
        meeting.actionItems.push_back({"passo " + std::to_string(i) + " " + words(40), "Ana Lima, Bruno", words(50)});
    }
    QScrollArea pane;
    pane.setWidgetResizable(true);
    pane.resize(820, 700);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(48, 44, 48, 60);
    auto* tab = new SummaryTab(column);
    layout->addWidget(tab);
    pane.setWidget(column);
    pane.show();
    QCoreApplication::processEvents();
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    bool painted = false;
    const Wait shown = longestWait(
        [&] {
            tab->setMeeting(meeting);
            (void)pane.viewport()->grab();
            painted = true;
        },
        [&] { return painted; });
    char label[64];
    std::snprintf(label, sizeof label, "summary tab, %d decisions and next steps", count);
    report(label, wallSeconds() - w0, cpuSeconds() - c0);
    const Wait scrolled =
        longestWait([&] { pane.verticalScrollBar()->setValue(pane.verticalScrollBar()->maximum()); }, [] { return true; });
    std::printf("  %d widgets made; longest wait of the window: shown %.1f ms, scrolled to the end %.1f ms\n",
                int(tab->findChildren<QWidget*>().size()), shown.wall * 1e3, scrolled.wall * 1e3);
}

// Markup a notes answer can hold to make the view load, open or nest: raw HTML (a table nested
// 10,000 deep, images of local files), images and nested quotes and lists in one line, autolinks,
// a data: address of 8 MB. Each shown as the notes tab shows it.
void markupNotes() {
    auto lines = [](const std::string& line, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += line + "\n";
        return out;
    };
    auto repeated = [](const std::string& piece, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += piece;
        return out;
    };
    notes("<table> nested 10,000 deep, one per line", lines("<table><tr><td>", 10'000));
    notes("<table> nested 10,000 deep in one line", repeated("<table><tr><td>", 10'000));
    notes("4 lines of 500 <img> of a local file", lines(repeated("<img src=\"file:///etc/passwd\">", 500), 4));
    notes("4 lines of 400 images ![x](...)", lines(repeated("![x](/etc/passwd) ", 400), 4));
    notes("4 lines of 2,000 nested list markers", lines(repeated("- ", 2'000) + "x", 4));
    notes("4 lines of 2,000 nested quote markers", lines(repeated("> ", 2'000) + "x", 4));
    notes("4 lines of 1,000 mail autolinks", lines("x " + repeated("a@b.", 1'000), 4));
    notes("4 lines of 4,000 brackets", lines("x " + repeated("[", 4'000), 4));
    notes("a data: image of 8 MB", "![x](data:image/png;base64," + std::string(8u << 20, 'A') + ")");
}

long maxResidentKB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void repeatingInvite() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::printf("next-call query: skipped (no session bus; run under dbus-run-session)\n");
        return;
    }
    auto store = std::make_shared<platform::EDSCalendarStore>();
    if (!store->requestFullAccessToEvents()) {
        std::printf("next-call query: skipped (no calendar store)\n");
        return;
    }
    const time_t now = std::time(nullptr);
    char start[32];
    const time_t begun = now - 3600;
    std::strftime(start, sizeof start, "%Y%m%dT%H%M%SZ", std::gmtime(&begun));
    const std::string ics = std::string("BEGIN:VEVENT\r\nUID:every-second@bench\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:") +
                            start + "\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\nSUMMARY:Convite hostil\r\n"
                            "LOCATION:https://meet.google.com/abc-defg-hij\r\n"
                            "ATTENDEE;CN=Ana:mailto:ana@example.com\r\nEND:VEVENT\r\n";
    std::string error;
    if (!store->addEvent(ics, &error)) {
        std::printf("next-call query: skipped (%s)\n", error.c_str());
        return;
    }
    Agenda agenda(store);
    agenda.setGranted(true);
    const long rss0 = maxResidentKB();
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    const auto from = std::chrono::system_clock::now() - std::chrono::seconds(300);
    const auto events = agenda.events(from, from + std::chrono::seconds(300 + 43'200));
    report("next-call query, invite every second", wallSeconds() - w0, cpuSeconds() - c0);
    std::printf("  %zu occurrences read, peak memory grew by %ld MB\n", events.size(), (maxResidentKB() - rss0) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::printLoad();
    // The calendar store of this run is a folder of its own, never the user's.
    const fs::path home = fs::temp_directory_path() / ("sonavel-hostilebench-" + std::to_string(::getpid()));
    fs::create_directories(home);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        setenv(name, (home / name).c_str(), 1);
    QApplication app(argc, argv);

    title(100, false);  // the first widget and fonts of the process, not counted
    const bool summaryOnly = argc > 1 && std::string(argv[1]) == "summary";
    if (argc > 1 && std::string(argv[1]) == "piled") {
        piledTexts();
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "markup") {
        markupNotes();
        return 0;
    }
    for (int count : {1'000, 10'000, 100'000}) summary(count);
    if (!summaryOnly) {
        title(10'000);
        title(100'000);
        notes("notes line of 50,000 characters", "- " + words(50'000));
        std::string bullets;
        for (int i = 0; i < 20'000; ++i) bullets += "- item " + std::to_string(i) + " da pauta, com **destaque**\n";
        notes("20,000 bullet lines", bullets);
        // The most the view lays out: long lines up to its bound of characters.
        std::string paragraphs;
        for (int i = 0; i < 2'000; ++i) paragraphs += "- " + words(4'000) + "\n";
        notes("2,000 lines of 4,000 characters", paragraphs);
        // Emphasis markers: the toolkit's reader of a line takes a time that grows with the square
        // of the markers in it, which the view's bound of characters a line keeps in check. Four
        // such lines stay under the size of notes the window prepares on its own thread.
        std::string emphasis;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 2'000; ++j) emphasis += "*a";
            emphasis += "\n";
        }
        notes("4 lines of 2,000 emphasis markers", emphasis);
        std::string marked;
        for (int j = 0; j < 500'000; ++j) marked += "*a";
        notes("one line of 500,000 emphasis markers", marked);
        std::string nested;
        for (int i = 0; i < 100'000; ++i) nested += std::string(std::size_t(i % 200) * 2, ' ') + "- item\n";
        notes("100,000 nested list items", nested);
        markupNotes();
        piledTexts();
        repeatingInvite();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
