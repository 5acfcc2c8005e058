#include "Sonavel/App/SonavelApp.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/IPC/InstanceSocket.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Process/Subprocess.h"
#include "Platform/Windowing/ScreenProbe.h"
#include "Platform/Windowing/WindowManager.h"
#include "Sonavel/App/CLI.h"
#include "Sonavel/Cloud/Cloud.h"
#include "Sonavel/Cloud/SchemeHandler.h"
#include "Sonavel/Cloud/Sync.h"
#include "Sonavel/Cloud/URLHandoff.h"
#include "Sonavel/Onboarding/OnboardingView.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Session/LoginItem.h"
#include "Sonavel/Store/Store.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Theme/DesktopAppearance.h"
#include "Sonavel/Views/AppDelegate.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/SettingsView.h"
#include "Sonavel/Views/ShellController.h"
#include "Sonavel/Views/TrayPanel.h"

namespace sonavel {

namespace {

// Holds the messages of the instance socket until the launch has a place for them. put() runs on
// the socket's thread, open() and close() on the main thread.
class Mailbox {
public:
    void put(const std::string& message) {
        std::lock_guard lock(mutex_);
        if (sink_) sink_(message);
        else pending_.push_back(message);
    }
    void open(std::function<void(const std::string&)> sink) {
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
        for (const std::string& message : pending_) sink_(message);
        pending_.clear();
    }
    void close() {
        std::lock_guard lock(mutex_);
        sink_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::function<void(const std::string&)> sink_;
    std::vector<std::string> pending_;
};

// Wayland lets no client place its own windows, and the pill must sit at the top of the screen
// above the call: the app runs through XWayland when the session offers it.
void preferX11() {
    if (std::getenv("QT_QPA_PLATFORM")) return;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::string(type) == "wayland" && std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "xcb", 1);
}

std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The toolkit's Wayland platform is a package of its own; a folder of plugins the user names is
// not second-guessed.
bool waylandPluginInstalled() {
    if (!envText("QT_PLUGIN_PATH").empty() || !envText("QT_QPA_PLATFORM_PLUGIN_PATH").empty()) return true;
    std::error_code ec;
    const std::filesystem::path folder =
        std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) / "platforms";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().rfind("libqwayland", 0) == 0) return true;
    }
    return false;
}

// The toolkit aborts (a core dump, and a message about reinstalling) when none of the platforms it
// is given opens a screen: a Wayland session whose compositor is gone, a DISPLAY left over from a
// closed X server. Each platform it would try is asked first; those not judged here pass.
std::optional<std::string> screenProblem() {
    std::vector<std::string> platforms;
    const std::string chosen = envText("QT_QPA_PLATFORM");
    if (chosen.empty()) {
        platforms = {"wayland", "xcb"};
    } else {
        for (std::size_t from = 0; from <= chosen.size();) {
            const std::size_t end = std::min(chosen.find(';', from), chosen.size());
            const std::string entry = chosen.substr(from, end - from);
            platforms.push_back(entry.substr(0, entry.find(':')));  // "name:option=value"
            from = end + 1;
        }
    }
    std::vector<std::string> reasons;
    for (const auto& name : platforms) {
        if (name == "xcb") {
            const std::string display = envText("DISPLAY");
            if (display.empty()) {
                if (!chosen.empty()) reasons.push_back("DISPLAY não está definido");
            } else if (platform::ScreenProbe::x11Answers(display)) {
                return std::nullopt;
            } else {
                reasons.push_back("o servidor X de DISPLAY=" + display + " não aceitou a conexão");
            }
        } else if (name.rfind("wayland", 0) == 0) {
            if (!envText("WAYLAND_SOCKET").empty()) return std::nullopt;
            const std::string display = envText("WAYLAND_DISPLAY");
            if (chosen.empty() && display.empty()) continue;
            std::string socket;
            if (!platform::ScreenProbe::waylandAnswers(display, envText("XDG_RUNTIME_DIR"), &socket)) {
                reasons.push_back("nenhum compositor Wayland atende em " + socket);
            } else if (!waylandPluginInstalled()) {
                reasons.push_back("falta o suporte do Qt a Wayland (o pacote qt6-wayland)");
            } else {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    if (reasons.empty()) return std::nullopt;
    std::string why;
    for (const auto& reason : reasons) why += (why.empty() ? "" : "; ") + reason;
    return why;
}
}  // namespace

std::string SonavelApp::takeLink(int& argc, char** argv) {
    if (argc < 2 || !argv[1]) return {};
    const std::string first = argv[1];
    const auto colon = first.find(':');
    if (colon == std::string::npos) return {};
    std::string scheme = first.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "sonavel") return {};
    // Overwritten where it lies: that memory is what /proc/<pid>/cmdline shows.
    std::memset(argv[1], 0, first.size());
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    argv[--argc] = nullptr;
    return first;
}

std::unique_ptr<QApplication> SonavelApp::makeApplication(int& argc, char** argv) {
    auto app = std::make_unique<QApplication>(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    return app;
}

void SonavelApp::quitOnEndingSignals() {
    // The session's end waits for its processes some seconds before it kills them: the quit
    // stores the typing first, and what it leaves half-way the next start takes up, as after a kill.
    platform::Subprocess::askToEndOnSignals(
        [] {
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        },
        std::chrono::seconds(10));
}

void SonavelApp::endWhenTheDisplayGoes(AppState& state) {
    platform::WindowManager::whenDisplayLost([&state] {
        std::fprintf(stderr, "Sonavel: a tela foi embora (o servidor X terminou). A gravação em andamento fica para a "
                             "próxima abertura do app.\n");
        // What the quit stores, without the event loop: it would meet the broken connection again.
        state.prepareToQuit();
        QApplication::closeAllWindows();
        state.waitForSaves();
        // A call still being recorded ends as at the quit: both tracks closed whole, the row with
        // its end, and the warnings of its tracks taken down. Left to the kill, those warnings
        // stayed on the desktop (whose notification server outlives an X server that is only the
        // app's, as XWayland) telling of a recording no longer running.
        (void)state.endRecordingAtExit();
        // Those withdrawals, and the recording notice's, leave on the bus's own thread: they are
        // out before the process goes.
        if (state.services().notifications) state.services().notifications->waitUntilSent(2000);
        AppState::endWithWorkUnderWay(1);
    });
}

int SonavelApp::run(int argc, char** argv, const std::string& url) {
    // The desktop entry starts "sonavel %u": the sign-in callback arrives as the link.
    const auto socketPath = URLHandoff::socketPath();
    const std::string message = url.empty() ? reopenMessage : url;
    // The running instance takes no message this long: the user hears that of the link, not that the
    // app did not answer.
    if (message.size() > platform::InstanceSocket::maxMessageBytes) {
        std::fprintf(stderr, "Sonavel: o link é longo demais para ser um retorno de login e foi recusado.\n");
        return 1;
    }
    // What reaches the socket before the launch has made its windows waits here.
    Mailbox mailbox;
    std::unique_ptr<platform::InstanceSocket> socket;
    // Another start may be between taking the socket and listening there: it is asked again in a
    // moment, so that of two starts at the same moment one runs and the other hands over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string reason;
        switch (platform::InstanceSocket::send(socketPath, message, 5, &reason)) {
            case platform::InstanceSocket::Delivery::delivered:
                return 0;
            case platform::InstanceSocket::Delivery::refused:
                std::fprintf(stderr, "Sonavel: outra instância não respondeu (%s)\n", reason.c_str());
                return 1;
            case platform::InstanceSocket::Delivery::noInstance:
                break;
        }
        try {
            socket = std::make_unique<platform::InstanceSocket>(
                socketPath, [&mailbox](const std::string& received) { mailbox.put(received); });
            break;
        } catch (const platform::InstanceSocketTaken& e) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "Sonavel: outra instância não respondeu (%s)\n", e.what());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } catch (const std::exception& e) {
            // No socket to be had here (its folder is not usable): this start runs on its own. A
            // folder that cannot be made is told by the folder at fault (a read-only home), not by
            // the "No such file or directory" of the folder under it.
            const auto why = Paths::whyNotWritable(socketPath.parent_path(), true);
            std::fprintf(stderr, "Sonavel: %s\n", why ? why->c_str() : e.what());
            break;
        }
    }
    if (!url.empty()) {
        // Only the instance that opened the login page can complete it; this one would refuse it.
        std::fprintf(stderr, "Sonavel: o Sonavel não está aberto para receber o login. Abra o app e entre de novo.\n");
        return 1;
    }

    // sonavel: links (the login page's callback) open this executable.
    SchemeHandler::installForThisProcess();

    preferX11();
    // Without a screen the toolkit would abort; say what to do instead.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "Sonavel: a interface gráfica precisa de uma tela (DISPLAY ou WAYLAND_DISPLAY). Use o modo de "
                     "linha de comando:\n%s\n",
                     CLI::usageLine());
        return 1;
    }
    if (const auto problem = screenProblem()) {
        std::fprintf(stderr,
                     "Sonavel: não consegui abrir a interface gráfica (%s). Use o modo de linha de comando:\n%s\n",
                     problem->c_str(), CLI::usageLine());
        return 1;
    }
    const std::unique_ptr<QApplication> app = makeApplication(argc, argv);
    quitOnEndingSignals();
    QApplication::setApplicationName(QStringLiteral("sonavel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Sonavel"));
    QApplication::setDesktopFileName(QStringLiteral("sonavel"));
    // The app lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    DesktopAppearance appearance;
    appearance.start();

    AppState& state = AppState::shared();
    Settings& settings = Settings::shared();
    Cloud& cloud = Cloud::shared();
    endWhenTheDisplayGoes(state);

    AppDelegate delegate({[&state] { state.boot(); }, [&settings] { return settings.onboarded(); },
                          [&cloud](const std::string& link) { cloud.handle(link); }});

    ShellController shell(
        state, settings, &cloud, {[&cloud] { return cloud.isSignedIn(); }},
        {[&delegate] { delegate.showMain(); }, [&delegate] { delegate.showOnboarding(); },
         [&delegate] { delegate.showSettings(); }, [] { QCoreApplication::quit(); },
         [&delegate] { delegate.showRecording(); }});
    shell.installModelHooks();

    // Listening since the start: what arrived meanwhile is handed over now, in order.
    mailbox.open([&delegate](const std::string& received) {
        QMetaObject::invokeMethod(&delegate, [&delegate, received] {
            if (received == reopenMessage) delegate.reopen();
            else delegate.handleURL(QString::fromStdString(received));
        }, Qt::QueuedConnection);
    });

    // The icon is made whether or not a tray is there yet: started at login, the app can come up
    // before the desktop's panel, and the icon goes into the tray once one appears.
    const auto tray = std::make_unique<TrayPanel>();
    shell.attach(tray.get());
    QObject::connect(&appearance, &DesktopAppearance::changed, tray.get(), &TrayPanel::refreshIcon);
    // While no tray hosts the icon (none on this desktop yet, or its host went away) the main
    // window carries the panel; with none at launch it opens at every launch.
    delegate.setMainWindowPanel([&shell] {
        auto* panel = new MenuPanel;
        shell.attach(panel);
        return panel;
    });
    delegate.followTray(tray.get());

    delegate.setMainViewFactory([&state, &cloud] {
        MainView::Hooks hooks;
        hooks.signedIn = [&cloud] { return cloud.isSignedIn(); };
        hooks.signIn = [&cloud] { cloud.signIn(); };
        hooks.setupNotice = [&cloud] { return cloud.setupNotice(); };
        hooks.account = &cloud;
        return new MainView(state, hooks);
    });
    delegate.setOnboardingViewFactory([](std::function<void()> finish) { return OnboardingView::live(std::move(finish)); });
    delegate.setSettingsViewFactory([] { return SettingsView::live(); });

    // After the browser sign-in the app comes back to the front, in the window that started it.
    QObject::connect(&cloud, &Cloud::signInStarted, &delegate, &AppDelegate::signInStarted);
    QObject::connect(&cloud, &Cloud::signInCompleted, &delegate, &AppDelegate::signInCompleted);
    delegate.launch(LoginItem::launchedAtLogin());
    const int status = app->exec();
    // Quitting leaves the screen at once and starts nothing more; a stopping recording's drain
    // still ends before the objects it reports to, and a launch meanwhile is an instance of its own.
    state.prepareToQuit();
    socket.reset();
    mailbox.close();
    tray->hidePanel();
    tray->icon()->hide();
    QApplication::closeAllWindows();
    const bool recordingRuns = state.endRecordingAtExit();
    const bool unfinished = state.waitForWorkBeforeExit() || recordingRuns;
    // What the last changes queued for the cloud goes up now, or it would wait for the next change
    // of the same meeting; a network that does not answer holds the exit a few seconds at most.
    Store::shared().waitForSyncRequests();
    cloud.sync().finishPending(5);
    if (unfinished || OnboardingView::checksUnderWay()) {
        // The models are still being fetched or loaded, or a meeting is being processed: the
        // process ends now rather than go on unseen (the objects that work uses are not taken
        // down under it). The download resumes at the next launch, which processes the meeting
        // again from its stored row, as after a kill. So with an onboarding check still asking
        // (a keyring's password prompt nobody answers): waited for at the exit, it held the
        // process for as long as the prompt stayed up.
        AppState::endWithWorkUnderWay(status);
    }
    return status;
}

}  // namespace sonavel
