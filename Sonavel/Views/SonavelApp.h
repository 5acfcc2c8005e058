#pragma once

namespace sonavel {

// The desktop application: one per user (a second start hands its URL, or a request to show
// itself, to the running one and ends), the tray and its panel, the windows, the recording pill,
// all over the process's application model. Returns the exit status.
class SonavelApp {
public:
    SonavelApp() = delete;
    static int run(int argc, char** argv);

    // The instance socket's messages: a callback URL, or a request to show the app.
    static constexpr const char* reopenMessage = "reopen";
};

}  // namespace sonavel
