#pragma once
// The main window over a benchmark's store, signed in, drawn at its size and with the list of
// every meeting already read: where the window benchmarks start measuring.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "Sonavel/Views/MainView.h"

namespace sonavel::bench {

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
