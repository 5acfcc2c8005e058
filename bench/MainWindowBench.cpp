// The main window over 10,000 stored meetings: the time from a key typed in the search box to the
// meeting list regrouped and drawn, and the time to open a meeting with a two-hour transcript
// (its notes tab drawn, then its transcript tab). Prints wall and CPU times.
//
//   MainWindowBench [folder]   (default /tmp/sonavel-mainwindowbench; the database is kept and reused)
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

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>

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

constexpr int kMeetings = 10000;
constexpr int kSegments = 150;      // a quarter of an hour per meeting
constexpr int kLongSegments = 1200;  // two hours, 6 s a segment

std::string fill(Store& store) {
    std::mt19937 rng(7);
    const Date base = now() - std::chrono::hours(24 * 400);
    for (int i = 0; i < kMeetings; ++i) {
        if (!store.save(bench::listedMeeting(rng, i, base + std::chrono::minutes(i * 57), kSegments), "", false))
            std::fprintf(stderr, "save failed\n");
    }
    Meeting workshop = bench::listedMeeting(rng, kMeetings, now() - std::chrono::hours(3), kLongSegments);
    workshop.title = "Workshop de duas horas";
    if (!store.save(workshop, "", false)) std::fprintf(stderr, "save failed\n");
    return workshop.id;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-mainwindowbench");
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Theme::setAppearance(Appearance::light);

    auto storage = bench::openStore(folder, [](Store& s) {
        fill(s);
        return kMeetings + 1;
    });
    Store& store = *storage;
    std::string workshopID;
    for (const Meeting& m : store.list("Workshop duas horas", 5))
        if (m.title == "Workshop de duas horas") workshopID = m.id;

    bench::BenchUser user(folder);
    bench::ShownMainView window(store, user);
    AppState& state = window.state;
    MainView& view = window.view;

    bench::printLoad();

    Sidebar* sidebar = view.sidebar();
    QLineEdit* edit = sidebar->searchField()->edit();
    QListView* list = sidebar->list();
    // Typing "reunião projeto" and erasing it again, three times: each key is a store search,
    // a regroup and a repaint of the list.
    const QString phrase = QStringLiteral("reunião projeto");
    Figures typing, erasing;
    for (int round = 0; round < 4; ++round) {
        for (QChar c : phrase) {
            const double w0 = wallSeconds(), c0 = cpuSeconds();
            typeKey(edit, Qt::Key_unknown, QString(c));
            while (state.searching()) QApplication::processEvents(QEventLoop::AllEvents, 5);  // the list comes back
            list->viewport()->repaint();
            if (round > 0) typing.add(wallSeconds() - w0, cpuSeconds() - c0);  // round 0 warms up
        }
        for (int i = 0; i < phrase.size(); ++i) {
            const double w0 = wallSeconds(), c0 = cpuSeconds();
            typeKey(edit, Qt::Key_Backspace, QString());
            while (state.searching()) QApplication::processEvents(QEventLoop::AllEvents, 5);
            list->viewport()->repaint();
            if (round > 0) erasing.add(wallSeconds() - w0, cpuSeconds() - c0);
        }
    }
    std::printf("search box holds %s after the rounds; list rows: %d\n", edit->text().isEmpty() ? "nothing" : "text",
                sidebar->model()->rowCount());
    typing.print("key to list drawn, typing");
    // The share of the store's own search in it, the same prefixes without the window.
    Figures storeOnly;
    for (int round = 0; round < 3; ++round)
        for (int n = 1; n <= phrase.size(); ++n) {
            const double w0 = wallSeconds(), c0 = cpuSeconds();
            const auto found = store.list(phrase.left(n).toStdString(), 500);
            storeOnly.add(wallSeconds() - w0, cpuSeconds() - c0);
        }
    storeOnly.print("of which the store's search alone");
    erasing.print("key to list drawn, erasing (down to all 500 newest)");

    Figures opening, transcript;
    for (int run = 0; run < 6; ++run) {
        view.setSelection(std::nullopt);
        QApplication::processEvents();
        const double w0 = wallSeconds(), c0 = cpuSeconds();
        view.setSelection(workshopID);
        view.repaint();
        const double w1 = wallSeconds(), c1 = cpuSeconds();
        MeetingDetail* pane = view.meetingDetail();
        if (!pane) {
            std::fprintf(stderr, "the two-hour meeting was not opened\n");
            return 1;
        }
        pane->setTab(1);
        view.repaint();
        const double w2 = wallSeconds(), c2 = cpuSeconds();
        if (run > 0) {
            opening.add(w1 - w0, c1 - c0);
            transcript.add(w2 - w1, c2 - c1);
        }
    }
    opening.print("open the two-hour meeting (notes tab drawn)");
    transcript.print("then its transcript tab drawn");
    return 0;
}
