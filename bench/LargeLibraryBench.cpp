// The main window over a large library: 5,000 stored meetings of an hour each. How long the
// window's thread is held by opening the window, by scrolling the meeting list to its end, by a
// key typed in the search field, and by the list read again after a change (a run's result
// stored, an edit saved, a meeting deleted). Prints wall and CPU times.
//
//   LargeLibraryBench [folder]   (default /tmp/sonavel-largelibrarybench; the database is kept and reused)
//   SONAVEL_BENCH_REBUILD=1 makes it anew.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>

#include "BenchMainView.h"
#include "BenchSupport.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/Sidebar.h"

using namespace sonavel;
using bench::cpuSeconds;
using bench::wallSeconds;
using bench::Figures;
using bench::typeKey;
namespace fs = std::filesystem;

namespace {

constexpr int kMeetings = 5000;
constexpr int kSegments = 600;  // an hour, 6 s a segment

Meeting makeMeeting(std::mt19937& rng, int i, Date start) {
    Meeting m = bench::listedMeeting(rng, i, start, kSegments);
    m.notes = "- combinar o prazo\n- " + std::string(bench::kWords[std::uniform_int_distribution<int>(0, 15)(rng)]);
    return m;
}

int fill(Store& store) {
    std::mt19937 rng(11);
    const Date newest = now() - std::chrono::hours(2);
    for (int i = 0; i < kMeetings; ++i) {
        // Two a day, back from today.
        if (!store.save(makeMeeting(rng, i, newest - std::chrono::hours(12) * i), "", false)) {
            std::fprintf(stderr, "save failed\n");
            return i;
        }
    }
    return kMeetings;
}

// Runs the event loop until `done`, and returns the longest single event-loop turn in it: how long
// the window's thread was held at once.
template <typename Done>
double longestTurn(Done done, double limitSeconds = 60) {
    double worst = 0;
    const double until = wallSeconds() + limitSeconds;
    while (!done() && wallSeconds() < until) {
        const double t0 = wallSeconds();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        worst = std::max(worst, wallSeconds() - t0);
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-largelibrarybench");
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Theme::setAppearance(Appearance::light);

    auto storage = bench::openStore(folder, fill);
    Store& store = *storage;
    bench::printLoad();

    bench::BenchUser user(folder);
    user.stayQuiet();

    // Opening: the model lists the newest 500, then the window is made and drawn.
    Figures opening;
    for (int run = 0; run < 4; ++run) {
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        bench::ShownMainView window(store, user);
        window.view.repaint();
        if (run > 0) opening.add(wallSeconds() - w0, cpuSeconds() - c0);
    }
    opening.print("model listed and main window opened and drawn");

    bench::ShownMainView window(store, user);
    AppState& state = window.state;
    MainView& view = window.view;
    Sidebar* sidebar = view.sidebar();
    QListView* list = sidebar->list();
    std::printf("list rows: %d\n", sidebar->model()->rowCount());

    // Scrolling the list from top to bottom, a wheel's step at a time, each step drawn.
    Figures scrolling;
    QScrollBar* bar = list->verticalScrollBar();
    bar->setValue(0);
    for (int value = 0; value <= bar->maximum(); value += 120) {
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        bar->setValue(value);
        list->viewport()->repaint();
        scrolling.add(wallSeconds() - w0, cpuSeconds() - c0);
    }
    scrolling.print("list scrolled a step and drawn");

    // The list read again after a change, as at a run's result, a saved edit or a delete: what the
    // window's thread does at once, then the longest turn until the new list is shown.
    Figures relisting, relistTurn;
    for (int run = 0; run < 6; ++run) {
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        state.deleted("no-such-meeting");
        const double w1 = wallSeconds(), c1 = cpuSeconds();
        const double turn = longestTurn([&] { return !state.searching(); });
        if (run > 0) {
            relisting.add(w1 - w0, c1 - c0);
            relistTurn.add(std::max(turn, w1 - w0), 0);
        }
    }
    relisting.print("list read again after a change (held at the call)");
    relistTurn.print("longest hold until the list is back");

    // Of that, what the list of 500 meetings costs by itself: a copy of it, and letting one go.
    Figures copying, freeing;
    for (int run = 0; run < 4; ++run) {
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        std::vector<Meeting> copy = state.meetings();
        const double w1 = wallSeconds(), c1 = cpuSeconds();
        copy = std::vector<Meeting>();
        copying.add(w1 - w0, c1 - c0);
        freeing.add(wallSeconds() - w1, cpuSeconds() - c1);
    }
    copying.print("of which a copy of the listed meetings");
    freeing.print("and letting such a list go");
    Figures storeOnly;
    for (int run = 0; run < 4; ++run) {
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        const auto listed = store.list("", 500);
        storeOnly.add(wallSeconds() - w0, cpuSeconds() - c0);
    }
    storeOnly.print("the store's listing alone (no write since)");

    // An edit saved from the detail: the write goes to a worker, the list is read again after it.
    const std::string firstID = state.meetings().front().id;
    view.setSelection(firstID);
    QApplication::processEvents();
    int published = 0;
    QObject::connect(&state, &AppState::meetingsChanged, &app, [&published] { ++published; });
    Figures editing;
    for (int run = 0; run < 6; ++run) {
        MeetingDetail* pane = view.meetingDetail();
        if (!pane) {
            std::fprintf(stderr, "no meeting opened\n");
            return 1;
        }
        pane->editNotes("- combinar o prazo\n- edição " + std::to_string(run));
        published = 0;
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        pane->save();
        const double w1 = wallSeconds(), c1 = cpuSeconds();
        // The list is published again once the write is in.
        const double turn = longestTurn([&] { return published > 0 && !state.searching(); });
        if (run > 0) editing.add(std::max(turn, w1 - w0), c1 - c0);
    }
    editing.print("notes saved from the detail, longest hold until the list is back");

    // A key typed in the search field, then erased: each key a search, a regroup and a repaint.
    QLineEdit* edit = sidebar->searchField()->edit();
    const QString phrase = QStringLiteral("reunião prazo");
    Figures typing, erasing;
    for (int round = 0; round < 3; ++round) {
        for (QChar c : phrase) {
            const double w0 = wallSeconds(), c0 = cpuSeconds();
            typeKey(edit, Qt::Key_unknown, QString(c));
            const double held = wallSeconds() - w0;
            const double turn = longestTurn([&] { return !state.searching(); });
            if (round > 0) typing.add(std::max(held, turn), cpuSeconds() - c0);
        }
        for (int i = 0; i < phrase.size(); ++i) {
            const double w0 = wallSeconds(), c0 = cpuSeconds();
            typeKey(edit, Qt::Key_Backspace, QString());
            const double held = wallSeconds() - w0;
            const double turn = longestTurn([&] { return !state.searching(); });
            if (round > 0) erasing.add(std::max(held, turn), cpuSeconds() - c0);
        }
    }
    typing.print("key typed in the search, longest hold until the list is back");
    erasing.print("key erased in the search, longest hold until the list is back");
    return 0;
}
