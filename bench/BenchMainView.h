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

    ShownMainView(Store& store, BenchUser& user)
        : state(headlessServices(store, user.settings, user.defaults, true)), view(listed(state), signedIn()) {
        view.resize(MainView::width, MainView::height);
        view.show();
        QApplication::processEvents();
    }

private:
    static AppState& listed(AppState& state) {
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
