#include "XDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace sonavel::test {

namespace {

pid_t spawnWith(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd = -1) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (!env.count(key)) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so the whole tree can be stopped.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

}  // namespace

XDisplay::XDisplay(Options options) {
    // Xvfb picks a free display number itself and writes it to the pipe. On a loaded machine its
    // start can take long, and one that exits before it writes (two servers taking the same number
    // at once) is started again: neither is what a test looks at.
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    std::string number;
    for (int attempt = 0; attempt < 3 && number.find('\n') == std::string::npos; ++attempt) {
        int fds[2];
        if (pipe(fds) != 0) {
            error_ = "pipe";
            return;
        }
        // -noreset: a server resets when its last client leaves, and the probe below is the first
        // to leave. A client connecting during the reset (the window manager) is refused.
        const pid_t xvfb =
            spawnWith({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", screen}, {}, fds[1]);
        close(fds[1]);
        if (xvfb <= 0) {
            close(fds[0]);
            error_ = "Xvfb did not start";
            return;
        }
        pids_.push_back(xvfb);
        number.clear();
        pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 200) > 0) {
                char buf[32];
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n <= 0) break;  // it exited
                number.append(buf, size_t(n));
            }
        }
        close(fds[0]);
    }
    if (number.find('\n') == std::string::npos) {
        error_ = "Xvfb gave no display number";
        return;
    }
    name_ = ":" + number.substr(0, number.find('\n'));
    if (!waitFor("xdpyinfo >/dev/null 2>&1", 20000)) {
        error_ = "display " + name_ + " did not answer";
        return;
    }
    if (options.windowManager) {
        spawn({"openbox", "--sm-disable"});
        // Set once it has taken the screen: "window id # 0x...". Before that xprop says the property
        // is "not found" or that there is "no such atom on any window".
        if (!waitFor("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id # 0x'", 20000)) {
            error_ = "openbox did not start";
            return;
        }
    }
    if (options.tray) {
        spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--heighttype",
               "pixel", "--height", "24", "--transparent", "false", "--SetDockType", "true"});
        if (!waitFor("xdotool search --class trayer >/dev/null 2>&1", 20000)) {
            error_ = "trayer did not start";
            return;
        }
    }
    ok_ = true;
}

XDisplay::~XDisplay() {
    // The last started first: clients before the server.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        int status = 0;
        // One the test reaped already is left alone: its number, and its group's, may be
        // another's by now. Unreaped, neither can be.
        if (waitpid(*it, &status, WNOHANG) != 0) continue;
        kill(-*it, SIGTERM);
        kill(*it, SIGTERM);
        for (int i = 0; i < 100 && waitpid(*it, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(*it, &status, WNOHANG) == 0) {
            kill(-*it, SIGKILL);
            kill(*it, SIGKILL);
            waitpid(*it, &status, 0);
        }
    }
}

int XDisplay::run(const std::string& command, std::string* output) const {
    return runCommand("DISPLAY=" + name_ + " " + command, output);
}

pid_t XDisplay::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all = env;
    all["DISPLAY"] = name_;
    const pid_t pid = spawnWith(argv, all);
    if (pid > 0) pids_.push_back(pid);
    return pid;
}

void XDisplay::killServer() {
    if (pids_.empty()) return;
    const pid_t server = pids_.front();
    kill(server, SIGKILL);
    int status = 0;
    waitpid(server, &status, 0);
    pids_.erase(pids_.begin());
}

bool XDisplay::screenshot(const std::string& file) const {
    return run("import -window root '" + file + "' >/dev/null 2>&1") == 0;
}

bool XDisplay::waitFor(const std::string& command, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (run(command) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace sonavel::test
