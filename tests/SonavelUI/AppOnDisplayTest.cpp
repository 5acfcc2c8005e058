// The whole application, the `sonavel` executable, on a private display with a window manager,
// with and without a tray host. It runs with its own home, runtime and configuration folders, its
// own session bus, onboarding marked finished and no reachable model hub.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Sonavel/Audio/AudioLoading.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Keychain.h"
#include "UITest.h"
#include "XDisplay.h"
#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

using namespace std::chrono_literals;

// One run of the app: its folders, its bus, its process.
class AppRun {
public:
    AppRun(test::XDisplay& display, bool loginLaunch) : display_(display) {
        const auto root = home_.path();
        for (const char* dir : {"config/sonavel", "data", "runtime", "home"})
            std::filesystem::create_directories(root / dir);
        chmod((root / "runtime").c_str(), 0700);
        std::ofstream(root / "config/sonavel/settings.json") << R"({"onboarded": true, "autoRecord": true})";
        std::string bus;
        if (test::runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1", &bus) == 0) {
            busAddress_ = bus.substr(0, bus.find('\n'));
            bus_ = test::HeldProcess(std::atoi(bus.substr(bus.find('\n') + 1).c_str()), "dbus-daemon");
        }
        std::map<std::string, std::string> env = {
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HF_ENDPOINT", "http://127.0.0.1:9"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
        };
        if (loginLaunch) env["SONAVEL_LAUNCHED_AT_LOGIN"] = "1";
        pid_ = display_.spawn({std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel"}, env);
    }
    ~AppRun() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        bus_.signal(SIGTERM);
    }
    bool started() const { return pid_ > 0 && bus_.held(); }
    bool running() const { return pid_ > 0 && kill(pid_, 0) == 0; }

    // The first visible window whose name matches, or 0.
    unsigned long window(const std::string& name) const {
        std::string out;
        display_.run("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null | head -1", &out);
        return out.empty() ? 0 : std::stoul(out);
    }
    std::string geometry(unsigned long id) const {
        std::string out;
        display_.run("xdotool getwindowgeometry " + std::to_string(id) + " 2>/dev/null", &out);
        return out;
    }

private:
    test::XDisplay& display_;
    test::TempDir home_;
    std::string busAddress_;
    pid_t pid_ = -1;
    test::HeldProcess bus_;
};

TEST(AppOnDisplay, WithoutATrayTheMainWindowOpensAndCarriesThePanel) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    AppRun app(display, /*loginLaunch=*/true);
    ASSERT_TRUE(app.started());
    unsigned long main = 0;
    ASSERT_TRUE(test::pollUntil([&] { return (main = app.window("^Sonavel$")) != 0; }, 45s, 100ms))
        << "no main window; app running: " << app.running();
    EXPECT_NE(app.geometry(main).find("1180x760"), std::string::npos) << app.geometry(main);
    display.screenshot((test::artefactDir() / "app-without-tray.png").string());
}

// The app's icon as the tray host embedded it: a small window inside the host's. Its line in the
// tree ends with its size and its place on the screen ("22x22+0+0  +1258+1"); the host may still
// be growing to take it, so only an icon-sized one counts. `found` gets the lines looked at.
bool trayIcon(const test::XDisplay& display, int& x, int& y, int& w, int& h, std::string& found) {
    std::string tree;
    display.run("xwininfo -root -tree 2>/dev/null | grep -i 'sonavel'", &tree);
    found = tree;
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);) {
        const auto screen = line.rfind("  +");
        const auto size = screen == std::string::npos ? screen : line.rfind('x', screen);
        if (size == std::string::npos) continue;
        const auto start = line.find_last_of(' ', size) + 1;
        if (std::sscanf(line.c_str() + start, "%dx%d%*[+-]%*d%*[+-]%*d  %*[+]%d%*[+]%d", &w, &h, &x, &y) != 4)
            continue;
        // Not the app's other (hidden or 1x1) windows.
        if (w > 4 && h > 4 && w <= 128 && h <= 128) return true;
    }
    return false;
}

TEST(AppOnDisplay, WithATrayALoginLaunchShowsOnlyTheIconAndItsPanel) {
    test::XDisplay display({.windowManager = true, .tray = true});
    ASSERT_TRUE(display.ok()) << display.error();
    AppRun app(display, /*loginLaunch=*/true);
    ASSERT_TRUE(app.started());
    std::string icon;
    int x = 0, y = 0, w = 0, h = 0;
    auto iconPlaced = [&] { return trayIcon(display, x, y, w, h, icon); };
    ASSERT_TRUE(test::pollUntil(iconPlaced, 45s, 100ms)) << "no tray icon; app running: " << app.running() << "; windows: " << icon;
    EXPECT_EQ(app.window("^Sonavel$"), 0u) << "a login launch opened a window";
    // Click the icon's middle: the panel opens beside it. On a loaded machine the tray host may
    // still move the icon as it settles, so a click that opened nothing is made again where the
    // icon is now.
    unsigned long panel = 0;
    for (int attempt = 0; attempt < 3 && panel == 0; ++attempt) {
        if (attempt > 0) {
            ASSERT_TRUE(iconPlaced()) << icon;
        }
        display.run("xdotool mousemove " + std::to_string(x + w / 2) + " " + std::to_string(y + h / 2) + " click 1");
        test::pollUntil([&] { return (panel = app.window("^Sonavel$")) != 0; }, 10s, 100ms);
    }
    ASSERT_NE(panel, 0u) << icon;
    EXPECT_NE(app.geometry(panel).find("320x"), std::string::npos) << app.geometry(panel);
    display.screenshot((test::artefactDir() / "app-tray-panel.png").string());
}

// Started at login before the desktop's panel: the main window is the way in meanwhile, and the
// tray that comes later takes the icon, drawn to stand out from that tray's own background (here
// black). The icon used to be made only when a tray was there at the start, so it never came.
TEST(AppOnDisplay, ATrayThatStartsAfterTheAppTakesTheIconDrawnToShowOnIt) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    AppRun app(display, /*loginLaunch=*/true);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(test::pollUntil([&] { return app.window("^Sonavel$") != 0; }, 45s, 100ms))
        << "no main window; app running: " << app.running();
    // The panel comes a while after the app, past the app's own first looks at a tray.
    std::this_thread::sleep_for(3s);
    ASSERT_GT(display.spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                             "--heighttype", "pixel", "--height", "24", "--transparent", "true", "--alpha", "0",
                             "--tint", "0x000000", "--SetDockType", "true"}),
              0);
    std::string icon;
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(test::pollUntil([&] { return trayIcon(display, x, y, w, h, icon); }, 45s, 100ms))
        << "the tray that came later has no icon; app running: " << app.running() << "; windows: " << icon;
    // The lightest pixel where the icon sits, 0 to 1: the glyph in black on the black tray is 0.
    std::string lightest;
    const std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
    EXPECT_TRUE(test::pollUntil([&] {
        lightest.clear();
        display.run("import -window root -crop " + crop + " png:- 2>/dev/null | convert - -colorspace gray -format "
                    "'%[fx:maxima]' info: 2>/dev/null", &lightest);
        return std::atof(lightest.c_str()) > 0.5;
    }, 20s, 500ms)) << "the icon does not show on the tray's black: lightest " << lightest;
    display.screenshot((test::artefactDir() / "app-tray-came-later.png").string());
}

// The first start of a user whose umask is 000, with none of the XDG folders made yet: every
// folder the app makes on the way (~/.config, ~/.local/share, the desktop's applications folder,
// its own) is the owner's only, as the XDG rules ask. Left open to all, another user could swap
// the settings, rename the data folder away for one of theirs, or add a desktop entry of theirs.
TEST(AppOnDisplay, AFirstStartUnderAUmaskOf000LeavesNothingOthersCanWrite) {
    namespace fs = std::filesystem;
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    test::TempDir root;
    const fs::path home = root / "home", runtime = root / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    ::chmod(home.c_str(), 0755);
    ::chmod(runtime.c_str(), 0700);
    const std::string program = std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel";
    const pid_t pid = display.spawn({"/bin/sh", "-c", "umask 000; exec \"$0\"", program},
                                    {{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", ""},
                                     {"XDG_DATA_HOME", ""},
                                     {"XDG_CACHE_HOME", ""},
                                     {"XDG_RUNTIME_DIR", runtime.string()},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
                                     {"QT_QPA_PLATFORM", "xcb"},
                                     {"HF_ENDPOINT", "http://127.0.0.1:9"},
                                     {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_GT(pid, 0);
    const std::vector<fs::path> made = {home / ".config/sonavel/settings.json",
                                        home / ".local/share/applications/sonavel-url.desktop",
                                        home / ".local/share/sonavel/sonavel.sqlite"};
    const bool started = test::pollUntil([&] {
        for (const auto& file : made)
            if (!fs::exists(file)) return false;
        return true;
    }, 60s, 100ms);
    const bool running = ::kill(pid, 0) == 0;
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(started) << "the first start did not make its files; app running: " << running;
    std::string open;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // Written by the desktop's own xdg-mime under the user's umask, not by the app.
        if (it->path().filename() == "mimeapps.list") continue;
        if ((st.st_mode & 022) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            open += "\n  " + std::string(mode) + " " + fs::relative(it->path(), home).string();
        }
    }
    EXPECT_TRUE(open.empty()) << "others can write to:" << open;
    for (const char* folder : {".config", ".config/sonavel", ".local", ".local/share", ".local/share/applications"}) {
        struct stat st {};
        ASSERT_EQ(::stat((home / folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

// A session (su, cron, a script) may set an XDG folder variable to a relative path, which the XDG
// rules say to ignore. The app did, but the desktop's xdg-mime it runs took the path from its own
// working folder: the sonavel: link handler went into ~/cfg/mimeapps.list, which no desktop reads,
// and the sound and settings libraries made their runtime folders in the working folder.
TEST(AppOnDisplay, AFirstStartWithRelativeXDGFoldersKeepsEverythingInItsUsualPlace) {
    namespace fs = std::filesystem;
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    test::TempDir root;
    const fs::path home = root / "home", work = root / "work";
    fs::create_directories(home);
    fs::create_directories(work);
    const std::string program = std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel";
    const pid_t pid = display.spawn({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\"", program, work.string()},
                                    {{"HOME", home.string()},
                                     {"XDG_CONFIG_HOME", "cfg"},
                                     {"XDG_DATA_HOME", "data"},
                                     {"XDG_CACHE_HOME", "cache"},
                                     {"XDG_STATE_HOME", "state"},
                                     {"XDG_RUNTIME_DIR", "run"},
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
                                     {"QT_QPA_PLATFORM", "xcb"},
                                     {"HF_ENDPOINT", "http://127.0.0.1:9"},
                                     {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_GT(pid, 0);
    const fs::path handlers = home / ".config/mimeapps.list";
    const bool started = test::pollUntil([&] {
        return fs::exists(home / ".config/sonavel/settings.json") && fs::exists(home / ".local/share/sonavel/sonavel.sqlite") &&
               test::readFile(handlers).find("x-scheme-handler/sonavel=") != std::string::npos;
    }, 60s, 100ms);
    const bool running = ::kill(pid, 0) == 0;
    ::kill(pid, SIGTERM);
    std::string misplaced;
    for (const fs::path& folder : {work, home}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (folder == home && name.front() == '.') continue;
            misplaced += "\n  " + entry.path().string();
        }
    }
    EXPECT_TRUE(started) << "the first start did not make its files where they belong; app running: " << running
                         << "\n" << misplaced;
    EXPECT_TRUE(misplaced.empty()) << "made in the working folder or beside the home's own:" << misplaced;
}

// A signed-in user set to record calls alone, a call under way on a private sound server (the call
// app takes the microphone and plays the call), the keyring holding the account's token, a session
// bus of its own: what the app needs to record that call by itself, launched on a display given.
class CallToRecord {
public:
    CallToRecord()
        : pulse_({
              "module-null-sink sink_name=callsink sink_properties=device.description=Call",
              "module-remap-source source_name=loopmic master=callsink.monitor "
              "source_properties='device.description=Loop-Mic device.bus=usb'",
          }) {}
    ~CallToRecord() { end(); }
    CallToRecord(const CallToRecord&) = delete;
    CallToRecord& operator=(const CallToRecord&) = delete;

    // What this machine lacks for it, or empty.
    std::string missing() const {
        if (!pulse_.available()) return pulse_.why();
        if (!test::haveProgram("gnome-keyring-daemon") || !test::haveProgram("secret-tool"))
            return "gnome-keyring-daemon and secret-tool";
        return {};
    }

    // The folders, settings, bus and keyring; an empty text, or what failed. Not onboarded, the
    // app starts as on a new machine, with onboarding.
    std::string prepare(bool onboarded = true) {
        namespace fs = std::filesystem;
        if (!pulse_.pactl("set-default-sink callsink") || !pulse_.pactl("set-default-source loopmic"))
            return "the sound server took no defaults";
        if (!test::makeTone(pulse_.file("call.wav"), 440, 120)) return "no call audio made";
        for (const char* dir : {"config/sonavel", "data", "runtime", "home"}) fs::create_directories(root_ / dir);
        ::chmod((root_ / "runtime").c_str(), 0700);
        // Signed in (an account id and its refresh token in the keyring), set to record calls alone.
        std::ofstream(root_ / "config/sonavel/settings.json")
            << (onboarded ? R"({"onboarded": true, "autoRecord": true, "cloud.uid": "u1quit"})" : "{}");
        std::string bus;
        if (test::runCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1", &bus) != 0)
            return "no session bus";
        address_ = bus.substr(0, bus.find('\n'));
        busDaemon_ = test::HeldProcess(std::atoi(bus.substr(bus.find('\n') + 1).c_str()), "dbus-daemon");
        const std::string env = "HOME=" + test::shellQuote((root_ / "home").string()) +
                                " XDG_DATA_HOME=" + test::shellQuote((root_ / "data").string()) +
                                " XDG_RUNTIME_DIR=" + test::shellQuote((root_ / "runtime").string()) +
                                " DBUS_SESSION_BUS_ADDRESS=" + test::shellQuote(address_) + " ";
        std::ofstream(root_ / "keyring.pw") << "sonavel-test";
        keyring_ = test::PulseServer::spawnChild(env + "exec gnome-keyring-daemon --foreground --unlock "
                                                       "--components=secrets < " +
                                                 test::shellQuote((root_ / "keyring.pw").string()) +
                                                 " >/dev/null 2>&1");
        const std::string store = "printf refresh-token | " + env +
                                  "secret-tool store --label=token xdg:schema dev.tarnel.sonavel.Secret service " +
                                  Keychain::refreshTokenItem + " account " + test::shellQuote(Keychain::account()) +
                                  " >/dev/null 2>&1";
        // Asked before the daemon has made and opened the login keyring from the password, a store
        // waits on a prompt to make a collection that no one answers.
        const bool stored =
            test::pollUntil([&] { return fs::exists(root_ / "data/keyrings/login.keyring"); }, 30s, 50ms) &&
            test::pollUntil([&] { return test::runCommand(store) == 0; }, 60s, 200ms);
        return stored ? std::string() : "the keyring took no token";
    }

    // The keyring stops answering, as a stuck one (or one behind a prompt nobody answers) does.
    bool holdKeyring() { return keyring_ > 0 && ::kill(-keyring_, SIGSTOP) == 0; }

    // The app on `display`, its standard error into `log`; its pid, or -1.
    pid_t launch(test::XDisplay& display, const std::filesystem::path& log) {
        const pid_t app = display.spawn(
            {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", std::string(SONAVEL_BINARY_DIR) + "/Sonavel/sonavel", log.string()},
            {{"HOME", (root_ / "home").string()},
             {"XDG_CONFIG_HOME", (root_ / "config").string()},
             {"XDG_DATA_HOME", (root_ / "data").string()},
             {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
             {"DBUS_SESSION_BUS_ADDRESS", address_},
             {"QT_QPA_PLATFORM", "xcb"},
             {"HF_ENDPOINT", "http://127.0.0.1:9"},
             {"ASAN_OPTIONS", "detect_leaks=0:detect_stack_use_after_return=1:abort_on_error=0"},
             {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"}});
        if (app > 0) apps_.push_back(app);
        return app;
    }

    // The call app takes the microphone and plays the call.
    void startCall() {
        callClients_.push_back(pulse_.client("parec", "-d loopmic", "zoom"));
        callClients_.push_back(
            pulse_.client("paplay", "-d callsink " + test::shellQuote(pulse_.file("call.wav").string()), "zoom"));
    }
    void endCall() {
        for (const int client : callClients_) test::PulseServer::stopProcess(client);
        callClients_.clear();
    }

    // The folder of the recording the call check started, once its call track holds three seconds;
    // empty when none came.
    std::filesystem::path waitForRecording() const {
        namespace fs = std::filesystem;
        fs::path folder;
        test::pollUntil([&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(meetings(), ec)) {
                std::error_code size;
                if (fs::file_size(entry.path() / "outros.caf", size) > 16000 * 4 * 3 && !size) {
                    folder = entry.path();
                    return true;
                }
            }
            return false;
        }, 90s, 100ms);
        return folder;
    }

    // Waits for the app to end; its wait status, or none when it went on.
    std::optional<int> ended(pid_t app, std::chrono::seconds limit = 60s) {
        int status = 0;
        pid_t reaped = 0;
        test::pollUntil([&] { return (reaped = ::waitpid(app, &status, WNOHANG)) == app; }, limit, 50ms);
        if (reaped != app) return std::nullopt;
        std::erase(apps_, app);
        return status;
    }

    // A notification server (dunst) on the app's bus, on a display of its own that outlives the
    // app's, as the desktop's own does when only the app's display goes (XWayland's crash); its
    // context menu is a stand-in that notes the actions of the notices on screen and picks none.
    // False when it did not come up.
    bool startNotices(test::XDisplay& display) {
        const std::filesystem::path menu = root_ / "menu.sh";
        std::ofstream(menu) << "#!/bin/sh\ncat > '" << (root_ / "menu.log").string() << ".part' && mv '"
                            << (root_ / "menu.log").string() << ".part' '" << (root_ / "menu.log").string() << "'\n";
        std::filesystem::permissions(menu, std::filesystem::perms::owner_all);
        // On screen: the recording's notice and the warnings of its tracks; the app's other notices
        // (the models that cannot be fetched here) go straight to the history.
        std::ofstream(root_ / "dunstrc") << "[global]\n    dmenu = " << menu.string()
                                        << "\n    browser = /bin/true\n    font = DejaVu Sans 10\n"
                                        << "[urgency_normal]\n    timeout = 0\n"
                                        << "[others]\n    summary = \"*\"\n    skip_display = true\n"
                                        << "[recording]\n    summary = \"Gravando*\"\n    skip_display = false\n"
                                        << "[tracks]\n    summary = \"*não está chegando*\"\n    skip_display = false\n";
        display.spawn({"dunst", "-config", (root_ / "dunstrc").string()}, {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        return test::pollUntil([&] { return dunst("count displayed").find_first_of("0123456789") != std::string::npos; },
                               30s, 100ms);
    }
    std::string dunst(const std::string& command) const {
        std::string out;
        test::runCommand("DBUS_SESSION_BUS_ADDRESS=" + test::shellQuote(address_) + " dunstctl " + command +
                             " 2>/dev/null", &out);
        return out;
    }
    // The actions of the notices on screen, as the server's context menu lists them.
    std::string actionsOnScreen() const {
        const std::filesystem::path log = root_ / "menu.log";
        std::filesystem::remove(log);
        (void)dunst("context");
        // Run once the command has returned; not at all with no action on screen.
        test::pollUntil([&] { return std::filesystem::exists(log); }, 5s, 50ms);
        return test::readFile(log);
    }

    int noticesOnScreen() const { return std::atoi(dunst("count displayed").c_str()); }
    bool pactl(const std::string& args) { return pulse_.pactl(args); }
    std::string appLog() const { return test::readFile(root_ / "data/sonavel/logs/sonavel.log"); }

    std::filesystem::path meetings() const { return root_ / "data/sonavel/meetings"; }
    Store store() const { return Store(root_ / "data/sonavel/sonavel.sqlite", meetings()); }

    // The apps still running, the keyring and the bus.
    void end() {
        // Not those the test reaped: their numbers may be another's by then.
        for (const pid_t app : apps_)
            if (::waitpid(app, nullptr, WNOHANG) == 0) {
                ::kill(app, SIGKILL);
                ::waitpid(app, nullptr, 0);
            }
        apps_.clear();
        if (keyring_ > 0) ::kill(-keyring_, SIGCONT);
        if (keyring_ > 0) test::PulseServer::stopProcess(keyring_);
        keyring_ = -1;
        busDaemon_.signal(SIGTERM);
    }

private:
    test::PulseServer pulse_;
    test::TempDir root_;
    std::string address_;
    test::HeldProcess busDaemon_;
    pid_t keyring_ = -1;
    std::vector<pid_t> apps_;
    std::vector<int> callClients_;
};

// Both tracks of a recording the app ended hold at least `seconds` and read back whole.
void expectTracksWhole(const std::filesystem::path& folder, double seconds) {
    for (const char* track : {"eu.caf", "outros.caf"}) {
        SCOPED_TRACE(track);
        std::vector<float> samples;
        EXPECT_NO_THROW(samples = loadSamples(folder / track));
        EXPECT_GE(samples.size(), std::size_t(16000 * seconds));
    }
}

// "Sair" (or a logout's SIGTERM, which takes the same road) while a call is being recorded: the
// app ended through its static objects (the store, the engine, the sound server's connection)
// with the recording's threads still writing the tracks and reporting to them, and its row still
// read "recording" with no end. The recording ends first: the app exits cleanly, both tracks are
// whole and readable, and the stored row holds the end and is there for the next start to
// process.
TEST(AppOnDisplay, QuittingDuringACallEndsTheRecordingWithBothTracksWholeBeforeTheAppGoes) {
    SONAVEL_IN_OWN_PROCESS();
    CallToRecord call;
    if (const std::string why = call.missing(); !why.empty()) SONAVEL_SKIP_MISSING(why);
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    const std::string failed = call.prepare();
    ASSERT_EQ(failed, "");

    test::TempDir logs;
    const std::filesystem::path log = logs / "app.log";
    const pid_t app = call.launch(display, log);
    ASSERT_GT(app, 0);
    call.startCall();
    const std::filesystem::path folder = call.waitForRecording();
    ASSERT_FALSE(folder.empty()) << "no recording started; app running: " << (::kill(app, 0) == 0) << "\n"
                                 << test::readFile(log);

    ASSERT_EQ(::kill(app, SIGTERM), 0);
    const std::optional<int> status = call.ended(app);
    ASSERT_TRUE(status) << "the app did not end";
    call.end();
    const std::string said = test::readFile(log);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0) << "\n"
                                    << said;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << said;
    EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;

    const std::string id = folder.filename().string();
    expectTracksWhole(folder, 3);
    Store own = call.store();
    const std::optional<Meeting> row = own.meeting(id);
    ASSERT_TRUE(row) << "the recording's meeting was not stored";
    EXPECT_TRUE(row->endedAt.has_value()) << "the stored row has no end: the quit cut the recording";
    if (row->endedAt) {
        EXPECT_GE(std::chrono::duration<double>(*row->endedAt - row->startedAt).count(), 3.0);
    }
    EXPECT_TRUE(row->status == MeetingStatus::recording || row->status == MeetingStatus::processing)
        << "the next start would not take it up";
}

// The display ends in the middle of a call (the X server killed, a crash of XWayland, a logout
// that takes the screen down first): the toolkit cannot go on without it, and the app ends. The
// recording ends with it as at a quit, its tracks whole and its row holding the end, and the next
// start, on a display that is there again, takes the meeting up for processing.
TEST(AppOnDisplay, TheDisplayEndingDuringACallLeavesTheRecordingForTheNextStartToProcess) {
    SONAVEL_IN_OWN_PROCESS();
    CallToRecord call;
    if (const std::string why = call.missing(); !why.empty()) SONAVEL_SKIP_MISSING(why);
    const std::string failed = call.prepare();
    ASSERT_EQ(failed, "");
    if (!test::haveProgram("dunst") || !test::haveProgram("dunstctl")) SONAVEL_SKIP_MISSING("dunst and dunstctl");
    test::XDisplay desktop({.windowManager = false, .tray = false});
    ASSERT_TRUE(desktop.ok()) << desktop.error();
    ASSERT_TRUE(call.startNotices(desktop)) << "no notification server";
    test::TempDir logs;
    std::filesystem::path folder;
    {
        test::XDisplay display({.windowManager = true, .tray = false});
        ASSERT_TRUE(display.ok()) << display.error();
        const pid_t app = call.launch(display, logs / "first.log");
        ASSERT_GT(app, 0);
        call.startCall();
        folder = call.waitForRecording();
        ASSERT_FALSE(folder.empty()) << "no recording started; app running: " << (::kill(app, 0) == 0) << "\n"
                                     << test::readFile(logs / "first.log");
        // The recording's notice is up, with its actions.
        ASSERT_TRUE(test::pollUntil(
            [&] { return call.actionsOnScreen().find("Parar e apagar") != std::string::npos; }, 30s, 200ms))
            << call.actionsOnScreen();
        // The microphone stops delivering: its warning is up beside the recording's notice.
        ASSERT_TRUE(call.pactl("suspend-source loopmic 1"));
        ASSERT_TRUE(test::pollUntil([&] { return call.noticesOnScreen() == 2; }, 60s, 200ms))
            << call.noticesOnScreen() << " on screen\n" << call.appLog();
        display.killServer();
        const std::optional<int> status = call.ended(app);
        ASSERT_TRUE(status) << "the app went on without its display";
        const std::string said = test::readFile(logs / "first.log");
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0)
                                        << "\n" << said;
        EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
    }
    // Nothing records any more: no notice says it does, nor offers to stop it.
    std::string actions;
    EXPECT_TRUE(test::pollUntil([&] {
        actions = call.actionsOnScreen();
        return actions.find("Parar e apagar") == std::string::npos;
    }, 20s, 500ms)) << "still on screen after the app ended: " << actions;
    EXPECT_TRUE(test::pollUntil([&] { return call.noticesOnScreen() == 0; }, 20s, 200ms))
        << "the track's warning stayed: " << call.noticesOnScreen() << " on screen";
    // The call is over by the next start, which is to record nothing new.
    call.endCall();
    const std::string id = folder.filename().string();
    expectTracksWhole(folder, 3);
    {
        Store own = call.store();
        const std::optional<Meeting> row = own.meeting(id);
        ASSERT_TRUE(row) << "the recording's meeting was not stored";
        EXPECT_TRUE(row->endedAt.has_value()) << "the stored row has no end: the recording was cut, not ended";
        EXPECT_EQ(row->status, MeetingStatus::recording) << "the next start would not take it up";
    }

    test::XDisplay again({.windowManager = true, .tray = false});
    ASSERT_TRUE(again.ok()) << again.error();
    const pid_t next = call.launch(again, logs / "next.log");
    ASSERT_GT(next, 0);
    std::optional<Meeting> taken;
    const bool takenUp = test::pollUntil([&] {
        Store own = call.store();
        taken = own.meeting(id);
        return taken && taken->status != MeetingStatus::recording;
    }, 90s, 200ms);
    EXPECT_TRUE(takenUp) << "the next start left the recording unprocessed\n" << test::readFile(logs / "next.log");
    if (taken && taken->status != MeetingStatus::processing) {
        // No models can be fetched here: the run ends with the transcription's failure.
        EXPECT_EQ(taken->status, MeetingStatus::failed) << taken->error.value_or("");
    }
    ::kill(next, SIGTERM);
    const std::optional<int> status = call.ended(next);
    EXPECT_TRUE(status) << "the next start did not end at its SIGTERM";
}

// Onboarding asks the keyring, at its first showing, whether it opens, on a worker of its own; a
// keyring that does not answer (stuck, or its password prompt left up) kept that worker busy, and
// the process, its window closed and its work stored, waited for it at its very end: a logout's
// SIGTERM found it still there 10 s later and ended it, and "Sair" left it running unseen for as
// long as the prompt stayed up. It ends once its work is done, with its own status.
TEST(AppOnDisplay, AQuitDuringOnboardingDoesNotWaitForAKeyringThatDoesNotAnswer) {
    CallToRecord run;
    if (const std::string why = run.missing(); !why.empty()) {
        SONAVEL_SKIP_MISSING(why);
    }
    ASSERT_EQ(run.prepare(/*onboarded=*/false), "");
    ASSERT_TRUE(run.holdKeyring());
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    test::TempDir logs;
    const pid_t app = run.launch(display, logs / "stderr");
    ASSERT_GT(app, 0);
    auto onboarding = [&] {
        std::string out;
        display.run("xdotool search --onlyvisible --name '^Boas-vindas ao Sonavel$' 2>/dev/null | head -1", &out);
        return !out.empty();
    };
    ASSERT_TRUE(test::pollUntil(onboarding, 90s, 100ms)) << test::readFile(logs / "stderr");
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    const std::optional<int> status = run.ended(app, 120s);
    ASSERT_TRUE(status) << "still running after the quit";
    const int signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
    const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    EXPECT_EQ(std::pair(signal, code), std::pair(0, 0)) << "(signal, exit status)\n" << test::readFile(logs / "stderr");
}

}  // namespace
}  // namespace sonavel
