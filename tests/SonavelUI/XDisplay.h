#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace sonavel::test {

// A private X display for one test: Xvfb on a free display number, and on request the openbox
// window manager and the trayer tray host, each waited for before it counts as started. All are
// stopped, by their process ids, when the object goes.
class XDisplay {
public:
    struct Options {
        bool windowManager = true;
        bool tray = false;
        int width = 1280, height = 800;
    };
    explicit XDisplay(Options options);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& name() const { return name_; }
    // Runs a shell command with DISPLAY set to this display.
    int run(const std::string& command, std::string* output = nullptr) const;
    // Starts a program on this display in the background; its pid (stopped with the display).
    pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    // Ends the X server at once, as a crash of the display would; its clients stay running.
    void killServer();
    // Saves the whole screen as PNG.
    bool screenshot(const std::string& file) const;

private:
    bool waitFor(const std::string& command, int timeoutMs) const;

    bool ok_ = false;
    std::string error_;
    std::string name_;
    std::vector<pid_t> pids_;
};

}  // namespace sonavel::test
