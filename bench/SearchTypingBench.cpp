// Typing in the main window's search box over 10,000 stored meetings, at a typist's pace: for each
// key, the longest time the main thread spent in one event (the key itself, or the list's answer
// arriving and being drawn) from the key until the next one, and the time until the list shows the
// rows of the text typed so far. Prints the figures per key and their summary.
//
//   SearchTypingBench [folder]   (default /tmp/sonavel-searchtypingbench; the database is kept and reused)
//   SONAVEL_BENCH_REBUILD=1 makes it anew.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>

#include "BenchMainView.h"
#include "BenchSupport.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/Sidebar.h"

using namespace sonavel;
using bench::wallSeconds;
using bench::typeKey;
namespace fs = std::filesystem;

namespace {

constexpr int kMeetings = 10000;
constexpr int kSegments = 150;  // a quarter of an hour per meeting
constexpr int kPaceMs = 120;    // between two keys

Meeting makeMeeting(std::mt19937& rng, int i, Date start) {
    std::uniform_int_distribution<int> pick(0, 15);
    Meeting m;
    m.title = "Reunião " + std::to_string(i) + " sobre " + bench::kWords[pick(rng)];
    m.startedAt = start;
    m.endedAt = start + std::chrono::seconds(kSegments * 6);
    m.status = MeetingStatus::done;
    m.app = i % 3 ? "Zoom" : "manual";
    m.attendees = {{"Ana Lima", std::nullopt, true}, {"Bruno Dias", std::nullopt, std::nullopt}};
    bench::addSpeech(m, rng, kSegments);
    m.enhancedNotes = "# Notas\n- " + std::string(bench::kWords[pick(rng)]) + "\n- entrega na semana";
    m.summary = "Resumo da reunião " + std::to_string(i);
    return m;
}

// Times every event the main thread handles outside another one.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        QElapsedTimer timer;
        timer.start();
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        longest_ = std::max(longest_, double(timer.nsecsElapsed()) * 1e-6);
        return handled;
    }
    double takeLongest() {
        const double out = longest_;
        longest_ = 0;
        return out;
    }

private:
    int depth_ = 0;
    double longest_ = 0;
};

// Runs the event loop for `ms` milliseconds.
void runFor(int ms) {
    const double until = wallSeconds() + ms * 1e-3;
    while (wallSeconds() < until) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Series {
    std::vector<double> values;
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    void print(const char* what) const {
        std::printf("%s: median %.1f ms, worst %.1f ms, %zu keys\n", what, median(values),
                    values.empty() ? 0 : *std::max_element(values.begin(), values.end()), values.size());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/sonavel-searchtypingbench");
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    TimedApplication app(argc, argv);
    Theme::setAppearance(Appearance::light);

    auto storage = bench::openStore(folder, [](Store& s) {
        std::mt19937 rng(7);
        const Date base = now() - std::chrono::hours(24 * 400);
        for (int i = 0; i < kMeetings; ++i)
            if (!s.save(makeMeeting(rng, i, base + std::chrono::minutes(i * 57)), "", false))
                std::fprintf(stderr, "save failed\n");
        return kMeetings;
    });
    Store& store = *storage;
    bench::BenchUser user(folder);
    bench::ShownMainView window(store, user);
    AppState& state = window.state;
    MainView& view = window.view;
    bench::printLoad();

    QLineEdit* edit = view.sidebar()->searchField()->edit();
    const QString phrase = QStringLiteral("reunião projeto");
    Series waits, shown;
    for (int round = 0; round < 3; ++round) {
        auto key = [&](Qt::Key k, const QString& text, const QString& label) {
            app.takeLongest();
            const double typed = wallSeconds();
            typeKey(edit, k, text);
            // Until the next key: whatever the main thread handles meanwhile counts too.
            double listed = -1;
            while (wallSeconds() - typed < kPaceMs * 1e-3 || (round == 2 && listed < 0 && state.searching())) {
                QApplication::processEvents(QEventLoop::AllEvents, 5);
                if (listed < 0 && !state.searching()) listed = wallSeconds() - typed;
            }
            const double wait = app.takeLongest();
            if (round == 0) return;  // warms the store's pages up
            waits.values.push_back(wait);
            if (listed >= 0) shown.values.push_back(listed * 1e3);
            if (round == 2)
                std::printf("  key %-10s longest main-thread wait %6.1f ms, rows listed after %s\n",
                            label.toUtf8().constData(), wait,
                            listed >= 0 ? (std::to_string(int(listed * 1e3)) + " ms").c_str() : "(a later key)");
        };
        for (int n = 0; n < phrase.size(); ++n) key(Qt::Key_unknown, QString(phrase[n]), phrase.left(n + 1));
        for (int n = int(phrase.size()) - 1; n >= 0; --n) key(Qt::Key_Backspace, QString(), "⌫ " + phrase.left(n));
        runFor(kPaceMs);
        while (state.searching()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    std::printf("search box holds %s; list rows: %d\n", edit->text().isEmpty() ? "nothing" : "text",
                view.sidebar()->model()->rowCount());
    waits.print("longest main-thread wait per key (key to next key)");
    shown.print("key to the list of its text (keys whose list came before the next key)");
    return 0;
}
