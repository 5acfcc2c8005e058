#pragma once

// Real desktop services for one test process: a private session bus, and on it a notification
// server (dunst under a display of its own) or the calendar store (Evolution Data Server, started
// by the bus on demand), in a temporary home.
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "tests/support/EndOfThisProcess.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace sonavel::test {

class Child {
public:
    Child() = default;
    // With `ownGroup`, the child leads a process group of its own, which what it starts joins.
    // With `endOfThisProcess`, it finds this process's end on kEndOfThisProcessFd.
    explicit Child(const std::vector<std::string>& argv, const std::string& log = "/dev/null", bool ownGroup = false,
                   bool endOfThisProcess = false) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (endOfThisProcess) passEndOfThisProcess(&actions);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (ownGroup) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        std::swap(pid_, o.pid_);
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    // Leaves the child running when this object goes.
    void detach() { pid_ = -1; }
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (!running()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Reaps the child once it has ended and forgets its number, which the system may then give to
    // any other process: nothing signals it afterwards.
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

private:
    pid_t pid_ = -1;
};

// Xvfb on a display of its own in `folder`: ":N", or empty when none started. The server picks
// the number under its lock (a number chosen by looking for a free one can be taken by another
// test's server in between, whose display this test would then use and lose), and never resets
// (a client that connects while the last one leaves would be refused). A loaded machine can take
// long to start it.
inline std::string startXvfb(Child& xvfb, const std::filesystem::path& folder) {
    const std::filesystem::path number = folder / "xvfb.display";
    std::filesystem::remove(number);
    xvfb = Child({"sh", "-c",
                  "exec Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 800x600x24 3>'" + number.string() + "'"},
                 (folder / "xvfb.log").string());
    std::string display;
    pollUntil([&] {
        const std::string text = readFile(number);
        if (text.find('\n') == std::string::npos) return false;
        display = ":" + text.substr(0, text.find('\n'));
        return true;
    }, std::chrono::seconds(60));
    if (display.empty()) xvfb.stop();
    return display;
}

// True once the bus started with --print-address=3 3>'file' has printed its address to `file`: it
// takes connections only from then on. Its socket file is there a moment before (bound, not yet
// listening), and a client that connects in that moment is refused.
inline bool busPrintedAddress(const std::filesystem::path& file, std::chrono::seconds limit) {
    return pollUntil([&] { return readFile(file).find('\n') != std::string::npos; }, limit);
}

// For the tests of the helpers below: a `dbus-daemon` in `folder` (put first on PATH) that holds
// the bus's socket file bound but not listening for `seconds`, as the real one does for a moment
// on a loaded machine, then runs the real one with the same arguments.
inline void writeSlowBusStandIn(const std::filesystem::path& folder, double seconds) {
    writeSlowSocketStandIn(folder, "dbus-daemon",
                           "text = ' '.join(args)\n"
                           "for a in args:\n"
                           "    if a.startswith('--config-file='): text += open(a.split('=', 1)[1]).read()\n"
                           "path = re.search(r\"unix:path=([^'<\\s]+)\", text).group(1)\n",
                           seconds);
}

// A script for a Child in a group of its own, started with `endOfThisProcess`: runs `bus` until
// this process has ended, then ends the group. Not `kill $d`: the shell reaps the bus once it ends
// (a test may end it), and its number can then be any other process's; the group keeps its number
// while the shell is in it.
inline std::string busOutlivingThisProcess(const std::string& bus) {
    return bus + " & " + untilThisProcessEnds() + "; kill 0";
}

// A private session bus in a temporary home. The test process's environment points at it, so
// that everything started afterwards (and the bus's own activations) uses it.
class PrivateBus {
public:
    PrivateBus() {
        namespace fs = std::filesystem;
        requireOwnProcess();
        const fs::path run = home_ / "run";
        fs::create_directories(run);
        ::chmod(run.c_str(), 0700);
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        address_ = "unix:path=" + (run / "bus").string();
        // The bus ends only after this process: the calendar library ends its process when its
        // bus goes away, which must not cut a test short.
        bus_ = Child({"sh", "-c",
                      busOutlivingThisProcess("dbus-daemon --session --nofork --nopidfile --address='" + address_ +
                                              "' --print-address=3 3>'" + (home_ / "bus.address").string() + "'")},
                     (home_ / "dbus.log").string(), true, true);
        bus_.detach();
        setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ok_ = busPrintedAddress(home_ / "bus.address", std::chrono::seconds(15));
    }
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    const std::filesystem::path& home() const { return home_.path(); }

    // A connection of the test's own (Qt caches the default session bus for the process).
    QDBusConnection connect(const QString& name) {
        const QString unique = name + QString::fromStdString("@" + address_);
        names_.push_back(unique);
        return QDBusConnection::connectToBus(QString::fromStdString(address_), unique);
    }
    ~PrivateBus() {
        for (const auto& name : names_) QDBusConnection::disconnectFromBus(name);
    }

private:
    TempDir home_;
    std::vector<QString> names_;
    std::string address_;
    Child bus_;
    bool ok_ = false;
};

// Xvfb on a display of its own and dunst on the private bus, with a stand-in for its menu
// program that picks the entry named by the file `pick`.
class NotificationServer {
public:
    explicit NotificationServer(PrivateBus& bus) : bus_(bus) {
        namespace fs = std::filesystem;
        display_ = startXvfb(xvfb_, bus.home());
        setenv("DISPLAY", display_.c_str(), 1);
        const fs::path menu = bus.home() / "menu.sh";
        std::ofstream(menu) << "#!/bin/sh\n"
                            << "tee '" << (bus.home() / "menu.log").string() << "' | grep -m1 -F \"$(cat '"
                            << (bus.home() / "pick").string() << "')\"\n";
        fs::permissions(menu, fs::perms::owner_all);
        const fs::path config = bus.home() / "dunstrc";
        std::ofstream(config) << "[global]\n    dmenu = " << menu.string()
                              << "\n    browser = /bin/true\n    show_indicators = yes\n    font = DejaVu Sans 10\n"
                              << "[urgency_normal]\n    timeout = 0\n";
        config_ = config;
        ok_ = !display_.empty() && startServer();
    }
    // Ends the server, as a crash does; true once the bus has no notification service.
    bool stop() {
        dunst_.stop();
        QDBusConnection probe = bus_.connect("probe-notifications");
        return pollUntil([&] { return !probe.interface()->isServiceRegistered("org.freedesktop.Notifications").value(); },
                         std::chrono::seconds(15));
    }
    // A new server after stop(); true once it serves. It numbers its notifications from the first.
    bool start() { return startServer(); }
    ~NotificationServer() {
        dunst_.stop();
        xvfb_.stop();
    }
    bool ok() const { return ok_; }

    // Chooses the action whose menu entry contains `text`, through dunst's context menu.
    int choose(const std::string& text, std::string* menu = nullptr) {
        std::ofstream(bus_.home() / "pick") << text;
        std::filesystem::remove(bus_.home() / "menu.log");
        const int rc = runCommand("dunstctl context");
        if (menu) {
            // dunst runs the menu program after the command returns.
            pollUntil([&] {
                *menu = readFile(bus_.home() / "menu.log");
                return menu->find('\n') != std::string::npos;
            }, std::chrono::seconds(5));
        }
        return rc;
    }
    int run(const std::string& command, std::string* output = nullptr) { return runCommand(command, output); }

private:
    bool startServer() {
        dunst_ = Child({"dunst", "-config", config_.string()}, (bus_.home() / "dunst.log").string());
        QDBusConnection probe = bus_.connect("probe-notifications");
        return pollUntil([&] {
            return probe.interface()->isServiceRegistered("org.freedesktop.Notifications").value();
        }, std::chrono::seconds(15));
    }

    PrivateBus& bus_;
    std::filesystem::path config_;
    std::string display_;
    Child xvfb_;
    Child dunst_;
    bool ok_ = false;
};

}  // namespace sonavel::test
