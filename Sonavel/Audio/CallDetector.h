#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sonavel {

struct AudioProcess;

// Which call application, if any, is taking audio input right now.
class CallDetector {
public:
    CallDetector() = delete;

    // One call application: its display name and how it shows up on this system (binaries, and
    // application or Flatpak id prefixes).
    struct App {
        const char* name;
        std::vector<const char*> binaries;
        std::vector<const char*> ids;
    };
    static const std::vector<App>& apps();

    // The applications with streams on the sound server, as the two questions below read them.
    // Throws platform::SoundServerError when the server cannot be asked.
    static std::vector<AudioProcess> processes();

    // The display name of the first application (in the server's order) that records a real input
    // on an uncorked stream and is a call application; this process never counts. Throws
    // platform::SoundServerError when the sound server cannot be asked: that tells nothing of a call.
    static std::optional<std::string> activeCallApp();
    // The same over a list already read.
    static std::optional<std::string> activeCallApp(const std::vector<AudioProcess>& processes, int ownPid);

    // Whether the call application of that display name plays on an uncorked stream: the call's
    // audio still reaches the user although the application took its input away (a web call muted
    // in Firefox closes the microphone). This process never counts. Throws like activeCallApp().
    static bool playsCallAudio(const std::string& name);
    static bool playsCallAudio(const std::string& name, const std::vector<AudioProcess>& processes, int ownPid);
    // Whether the call application of that display name still records a real input on an uncorked
    // stream, wherever the server lists it: another call application listed first is then no
    // sign that it left its call. This process never counts.
    static bool takesInput(const std::string& name, const std::vector<AudioProcess>& processes, int ownPid);
};

}  // namespace sonavel
