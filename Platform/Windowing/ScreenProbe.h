#pragma once

#include <string>

namespace platform {

// Whether a display server takes a client, asked before the toolkit tries: the toolkit ends the
// process with an abort when no platform it is given can open its screen.
class ScreenProbe {
public:
    // The X server `display` names (DISPLAY's form) accepts a connection, its authorisation
    // included.
    static bool x11Answers(const std::string& display);
    // A Wayland compositor accepts a connection on `display` (WAYLAND_DISPLAY's form: a socket name
    // in `runtimeDir`, or an absolute path). `where` gets the socket asked.
    static bool waylandAnswers(const std::string& display, const std::string& runtimeDir, std::string* where = nullptr);
};

}  // namespace platform
