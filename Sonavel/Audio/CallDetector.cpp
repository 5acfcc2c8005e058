/*
 * Tells whether a call is going on by matching the sound server's streams against a fixed table of
 * applications. The overloads without a process list take a fresh one from processes() and pass it
 * on, with this process's pid, to the overload that searches. activeCallApp() goes from a process
 * to a display name, while playsCallAudio() and takesInput() start from a name and share one
 * search. Apart from the table, nothing is kept between calls.
 */
#include "Sonavel/Audio/CallDetector.h"

#include <unistd.h>

#include "Platform/Audio/SoundServer.h"
#include "Sonavel/Audio/AudioProcesses.h"

namespace sonavel {

const std::vector<CallDetector::App>& CallDetector::apps() {
    // The display names of the applications a call is held in, searched in this order. Any Chrome
    // process taking input counts as Google Meet. Arc, Safari and FaceTime have no Linux edition;
    // their rows stay so the names stay the same everywhere.
    static const std::vector<App> table = {
        {"Zoom", {"zoom", "ZoomLauncher", "zoom.real"}, {"us.zoom.Zoom", "us.zoom.xos"}},
        {"Slack", {"slack"}, {"com.slack.Slack", "com.tinyspeck.slackmacgap"}},
        {"Teams", {"teams", "teams-for-linux", "teams-insiders"},
         {"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams"}},
        {"Google Meet", {"chrome", "google-chrome", "google-chrome-stable", "chromium", "chromium-browser"},
         {"com.google.Chrome", "org.chromium.Chromium"}},
        {"Arc", {}, {"company.thebrowser"}},
        {"Edge", {"msedge", "microsoft-edge", "microsoft-edge-stable"}, {"com.microsoft.Edge", "com.microsoft.edgemac"}},
        {"Brave", {"brave", "brave-browser"}, {"com.brave.Browser"}},
        {"Firefox", {"firefox", "firefox-esr", "firefox-bin"}, {"org.mozilla.firefox"}},
        {"Safari", {}, {"com.apple.Safari"}},
        {"Safari", {}, {"com.apple.WebKit"}},
        {"FaceTime", {}, {"com.apple.FaceTime"}},
        {"WhatsApp", {"whatsapp-for-linux", "whatsapp-desktop", "wasistlos"},
         {"com.github.eneshecan.WhatsAppForLinux", "net.whatsapp.WhatsApp"}},
        {"Discord", {"discord", "Discord", "vesktop"}, {"com.discordapp.Discord", "com.hnc.Discord", "dev.vencord.Vesktop"}},
    };
    // The table is built on the first call and lives until the program ends, so the reference
    // stays valid.
    return table;
}

std::optional<std::string> CallDetector::activeCallApp(const std::vector<AudioProcess>& processes, int ownPid) {
    for (const auto& p : processes) {
        if (!p.input || p.pid == ownPid) continue;
        // Processes form the outer loop, so their order decides between two applications; table
        // order only decides between rows that fit the same process. An id of
        // com.google.Chrome.beta fits the prefix com.google.Chrome and gives Google Meet.
        for (const auto& app : apps()) {
            if (p.matches(app.binaries, app.ids)) return std::string(app.name);
        }
    }
    return std::nullopt;
}

namespace {

// Whether a process of the named call app, other than this one, has `what` (plays, records).
bool callAppHas(const std::string& name, const std::vector<AudioProcess>& processes, int ownPid,
                bool AudioProcess::*what) {
    for (const auto& p : processes) {
        if (!(p.*what) || p.pid == ownPid) continue;
        // A row that has the name but does not match does not end the search, since a name can
        // have several rows, as Safari does. A process that fits rows of two names counts for both
        // here, although activeCallApp() reports only the first.
        for (const auto& app : CallDetector::apps()) {
            if (app.name == name && p.matches(app.binaries, app.ids)) return true;
        }
    }
    return false;
}

}  // namespace

bool CallDetector::playsCallAudio(const std::string& name, const std::vector<AudioProcess>& processes, int ownPid) {
    return callAppHas(name, processes, ownPid, &AudioProcess::playing);
}

bool CallDetector::takesInput(const std::string& name, const std::vector<AudioProcess>& processes, int ownPid) {
    return callAppHas(name, processes, ownPid, &AudioProcess::input);
}

// Reads the streams itself rather than through AudioProcesses::all(), which would turn a server
// error into an empty list that reads as no call.
std::vector<AudioProcess> CallDetector::processes() {
    auto& server = platform::SoundServer::shared();
    const auto recording = server.recordingStreams();
    const auto playback = server.playbackStreams();
    return AudioProcesses::group(recording, playback);
}

bool CallDetector::playsCallAudio(const std::string& name) {
    return playsCallAudio(name, processes(), ::getpid());
}

std::optional<std::string> CallDetector::activeCallApp() {
    // An error from processes() passes through, so an empty optional always means the server
    // answered and no call application matched.
    return activeCallApp(processes(), ::getpid());
}

}  // namespace sonavel
