#pragma once
// The main window over a benchmark's store, signed in, drawn at its size and with the list of
// every meeting already read: where the window benchmarks start measuring.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "Sonavel/Views/MainView.h"

namespace sonavel::bench {

// A finished meeting as the window lists it: a title, two attendees, two named speakers whose
// segments alternate, notes and a summary.
inline Meeting listedMeeting(std::mt19937& rng, int i, Date start, int segments) {
    std::uniform_int_distribution<int> pick(0, 15);
    Meeting m;
    m.title = "Reunião " + std::to_string(i) + " sobre " + kWords[pick(rng)];
    m.startedAt = start;
    m.endedAt = start + std::chrono::seconds(segments * 6);
    m.status = MeetingStatus::done;
    m.app = i % 3 ? "Zoom" : "manual";
    m.attendees = {{"Ana Lima", std::nullopt, true}, {"Bruno Dias", std::nullopt, std::nullopt}};
    m.speakers = {{0, "Bruno", std::nullopt, "voz", true, std::nullopt},
                  {1, "Carla", std::nullopt, "claude", false, std::nullopt}};
    addSpeech(m, rng, segments);
    for (std::size_t k = 1; k < m.segments.size(); k += 2) m.segments[k].cluster = int(k / 2) % 2;
    m.enhancedNotes = "# Notas\n- " + std::string(kWords[pick(rng)]) + "\n- entrega na semana";
    m.summary = "Resumo da reunião " + std::to_string(i);
    return m;
}

// One key pressed and let go in `edit`, as a keyboard would.
inline void typeKey(QLineEdit* edit, Qt::Key key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(edit, &release);
}

// The wall and CPU time of each sample of one measure, printed as median and worst.
struct Figures {
    std::vector<double> wall, cpu;
    void add(double w, double c) {
        wall.push_back(w);
        cpu.push_back(c);
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    void print(const char* what) const {
        if (wall.empty()) return;
        std::printf("%s: median %.1f ms wall (%.1f ms CPU), worst %.1f ms wall, %zu samples\n", what,
                    median(wall) * 1e3, median(cpu) * 1e3, *std::max_element(wall.begin(), wall.end()) * 1e3,
                    wall.size());
    }
};

struct ShownMainView {
    AppState state;
    MainView view;

    // With `makeSession`, the app is booted with it, so that recordings can start.
    ShownMainView(Store& store, BenchUser& user, SessionFactory makeSession = nullptr)
        : state(services(store, user, makeSession)), view(listed(state, bool(makeSession)), signedIn()) {
        view.resize(MainView::width, MainView::height);
        view.show();
        QApplication::processEvents();
    }

private:
    static AppServices services(Store& store, BenchUser& user, SessionFactory& makeSession) {
        AppServices s = headlessServices(store, user.settings, user.defaults, true);
        if (makeSession) s.makeSession = std::move(makeSession);
        return s;
    }
    static AppState& listed(AppState& state, bool boot) {
        if (boot) state.boot();
        state.setQuery(QString());
        state.waitForBackgroundWork();
        return state;
    }
    static MainView::Hooks signedIn() {
        MainView::Hooks hooks;
        hooks.signedIn = [] { return true; };
        return hooks;
    }
};

}  // namespace sonavel::bench
