#pragma once
// The main window over a benchmark's store, signed in, drawn at its size and with the list of
// every meeting already read: where the window benchmarks start measuring.
#include <QApplication>

#include "BenchSupport.h"
#include "Sonavel/Views/MainView.h"

namespace sonavel::bench {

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
