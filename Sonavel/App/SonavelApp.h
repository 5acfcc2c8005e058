#pragma once

#include <memory>
#include <string>

class QApplication;

namespace sonavel {

class AppState;

// The desktop application: one per user (a second start hands its URL, or a request to show
// itself, to the running one and ends), the tray and its panel, the windows, the recording pill,
// all over the process's application model. Returns the exit status.
class SonavelApp {
public:
    SonavelApp() = delete;
    // `link`: the sonavel: link the desktop started this process with (see takeLink), or empty.
    // A link goes to the running instance; with none running this process ends, as the sign-in
    // it answers belongs to an instance that is gone.
    static int run(int argc, char** argv, const std::string& link);

    // When the first argument is a sonavel: link, takes it out of the arguments: its bytes are
    // overwritten in place (what the system shows as the process's command line) and it is removed
    // from argv. Returns the link, or empty.
    static std::string takeLink(int& argc, char** argv);

    // The toolkit's application object as the app makes it. The toolkit sets the C library's locale
    // from the user's environment; its numbers go back to the C form (a point), the one files, JSON,
    // the network and the libraries in this process read and write. What the views show follows the
    // user's locale through the toolkit's own, which this leaves alone.
    static std::unique_ptr<QApplication> makeApplication(int& argc, char** argv);

    // A logout, a shutdown or a Ctrl-C ends the app as its own "Sair" does, so that what the
    // user typed (a meeting's notes in the window, the call's notes since the last tick) is stored
    // before the process goes; a second signal, or a quit that has not ended the process after a
    // few seconds, ends it at once. Called once the toolkit's application object is made.
    static void quitOnEndingSignals();

    // The display going away (the X server ends: a logout, a crash of the display) has the toolkit
    // end the process at once: what the user typed since it was last stored (the call's notes,
    // stored at each tick; a finished meeting's, stored when its pane is left) went with it, and
    // the process's objects were torn down under the recording's threads. Instead the typing is
    // stored and a running recording ended as at the quit, then the process ends as after a kill,
    // its outside programs with it; the next start takes up the recording from its tracks and
    // stored row. Called once the toolkit's application object is made.
    static void endWhenTheDisplayGoes(AppState& state);

    // The instance socket's messages: a callback URL, or a request to show the app.
    static constexpr const char* reopenMessage = "reopen";
};

}  // namespace sonavel
