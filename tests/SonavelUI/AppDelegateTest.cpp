#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QThread>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QWidget>

#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Views/AppDelegate.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/TrayPanel.h"
#include "UITest.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

struct Model {
    int boots = 0;
    bool onboarded = true;
    std::vector<std::string> urls;
    AppDelegate::Hooks hooks() {
        return {[this] { ++boots; }, [this] { return onboarded; }, [this](const std::string& u) { urls.push_back(u); }};
    }
};

// Runs what the delegate handed to the event loop.
void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

TEST(AppDelegateLaunch, OpensWindowsByOnboardingAndLoginLaunch) {
    test::ensureApplication();
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    struct Case {
        const char* what;
        bool onboarded, loginLaunch, noTray;
        bool main, onboarding;
    } cases[] = {
        {"normal launch", true, false, false, true, false},
        {"login launch", true, true, false, false, false},
        {"login launch before onboarding", false, true, false, false, true},
        {"first run", false, false, false, false, true},
        {"login launch without a tray", true, true, true, true, false},
    };
    for (const Case& c : cases) {
        Model model;
        model.onboarded = c.onboarded;
        AppDelegate delegate(model.hooks());
        if (c.noTray) delegate.setMainWindowPanel([] { return new MenuPanel; });
        delegate.launch(c.loginLaunch);
        EXPECT_EQ(AppDelegate::shared(), &delegate);
        EXPECT_EQ(model.boots, 0) << "boot runs after the launch returns";
        settle();
        EXPECT_EQ(model.boots, 1) << c.what;
        EXPECT_EQ(delegate.mainWindow() != nullptr && delegate.mainWindow()->isVisible(), c.main) << c.what;
        EXPECT_EQ(delegate.onboardingWindow() != nullptr && delegate.onboardingWindow()->isVisible(), c.onboarding)
            << c.what;
        EXPECT_EQ(delegate.activationPolicy(),
                  c.main ? AppDelegate::ActivationPolicy::regular : AppDelegate::ActivationPolicy::accessory)
            << c.what;
        if (c.noTray) {
            EXPECT_NE(delegate.mainWindow()->findChild<MenuPanel*>(), nullptr) << "the panel's rows";
        }
    }
}

// The tray's host can go while the app runs (the desktop's panel crashes or restarts, a tray
// extension is turned off): "Sair" and the settings were then out of reach until a tray came back.
// The main window carries the panel while no tray hosts it, and gives it back when one does.
TEST(AppDelegateTray, TheMainWindowCarriesThePanelWhileNoTrayHostsIt) {
    test::ensureApplication();
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    bool hosted = true;
    TrayPanel tray(nullptr, [&hosted] { return hosted; });
    QSignalSpy changes(&tray, &TrayPanel::hostedChanged);
    Model model;
    AppDelegate delegate(model.hooks());
    delegate.setMainWindowPanel([] { return new MenuPanel; });
    delegate.followTray(&tray);
    delegate.launch(/*launchedAtLogin=*/true);
    settle();
    EXPECT_EQ(delegate.mainWindow(), nullptr) << "a login launch with a tray opens no window";
    EXPECT_FALSE(delegate.mainWindowCarriesPanel());
    auto panelShown = [&] {
        QWidget* window = delegate.mainWindow();
        const auto panels = window ? window->findChildren<MenuPanel*>() : QList<MenuPanel*>();
        EXPECT_LE(panels.size(), 1) << "one panel in the window";
        return !panels.isEmpty() && panels.front()->isVisibleTo(window);
    };
    struct Step {
        const char* what;
        bool hosted;
        bool open;  // the launcher or a link opens the main window
        bool shown;
    } steps[] = {
        {"a window opened while the tray hosts the panel", true, true, false},
        {"the host goes while the window is open", false, false, true},
        {"a tray comes back", true, false, false},
        {"the host goes again", false, false, true},
    };
    for (const Step& s : steps) {
        hosted = s.hosted;
        tray.lookForTray();
        if (s.open) delegate.showMain();
        EXPECT_EQ(delegate.mainWindowCarriesPanel(), !s.hosted) << s.what;
        EXPECT_EQ(panelShown(), s.shown) << s.what;
    }
    EXPECT_EQ(changes.count(), 3) << "a look that finds what the last one found is no change";
    tray.lookForTray();
    EXPECT_EQ(changes.count(), 3);

    // The host gone before the window is first made: the launcher opens it with the panel.
    AppDelegate later(model.hooks());
    later.setMainWindowPanel([] { return new MenuPanel; });
    later.followTray(&tray);
    later.showMain();
    ASSERT_NE(later.mainWindow(), nullptr);
    auto* panel = later.mainWindow()->findChild<MenuPanel*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisibleTo(later.mainWindow()));
}

// The session's status-notifier watcher, telling whether a host is registered with it. It answers
// from a thread of its own, as the app asks it and waits.
class StandInWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
public:
    std::atomic<bool> host{true};
    std::atomic<bool> hang{false};  // a watcher that does not answer until let go
    bool hostRegistered() const {
        while (hang) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return host;
    }
};

// The watcher of a status-notifier tray lives apart from its host: the desktop's panel (the host)
// crashes or restarts while the watcher stays, and the tray is gone all the same.
TEST(TrayHost, AStatusNotifierTrayIsThereOnlyWhileItsHostIs) {
    SONAVEL_IN_OWN_PROCESS();
    test::ensureApplication();
    test::BusDaemon bus;
    ASSERT_TRUE(bus.ok());
    const QString address = QString::fromStdString(bus.address());
    QDBusConnection app = QDBusConnection::connectToBus(address, "tray-app");
    ASSERT_TRUE(app.isConnected());
    EXPECT_FALSE(TrayPanel::statusNotifierHost(app)) << "no watcher on the bus";

    QThread thread;
    thread.start();
    auto* watcher = new StandInWatcher;
    watcher->moveToThread(&thread);
    QDBusConnection desktop = QDBusConnection::connectToBus(address, "tray-desktop");
    ASSERT_TRUE(desktop.registerObject("/StatusNotifierWatcher", watcher, QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(desktop.registerService("org.kde.StatusNotifierWatcher"));
    EXPECT_TRUE(TrayPanel::statusNotifierHost(app)) << "watcher and host";
    watcher->host = false;
    EXPECT_FALSE(TrayPanel::statusNotifierHost(app)) << "the host went, the watcher stayed";
    watcher->host = true;
    EXPECT_TRUE(TrayPanel::statusNotifierHost(app)) << "the host is back";

    // The look of every two seconds waits on no watcher: one that hangs holds the window no moment,
    // and its answer counts when it comes. A question that waited would end only at its time limit,
    // the watcher still held, with no host.
    std::optional<bool> answered;
    {
        QObject context;
        watcher->hang = true;
        TrayPanel::askStatusNotifierHost(app, &context, [&](bool hosted) { answered = hosted; }, 120000);
        EXPECT_FALSE(answered.has_value()) << "answered before the watcher did";
        watcher->hang = false;
        ASSERT_TRUE(test::waitUntil([&] { return answered.has_value(); }, 60000)) << "no answer";
        EXPECT_TRUE(*answered) << "the answer of a watcher that hung a while";
    }
    ASSERT_TRUE(desktop.unregisterService("org.kde.StatusNotifierWatcher"));
    EXPECT_FALSE(TrayPanel::statusNotifierHost(app)) << "the watcher went with its host";

    desktop.unregisterObject("/StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus("tray-desktop");
    QDBusConnection::disconnectFromBus("tray-app");
    thread.quit();
    thread.wait();
    delete watcher;
}

TEST(AppDelegateWindows, MainWindowIsMadeOnceAndClosingLeavesTheTaskBar) {
    test::ensureApplication();
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    Model model;
    AppDelegate delegate(model.hooks());
    int made = 0;
    delegate.setMainViewFactory([&] {
        ++made;
        return new QLabel("conteúdo");
    });
    delegate.showMain();
    QWidget* window = delegate.mainWindow();
    ASSERT_NE(window, nullptr);
    // The offscreen screen is narrower than the usual 1180 x 760 and its 980 x 640 minimum: the
    // window takes the screen's width, frame included, and keeps the usual height.
    const QRect screen = window->screen()->availableGeometry();
    ASSERT_LT(screen.width(), 980);
    ASSERT_GE(screen.height(), 800);
    EXPECT_EQ(window->frameGeometry().width(), screen.width());
    EXPECT_EQ(window->height(), 760);
    EXPECT_EQ(window->minimumSize(), QSize(window->width(), 640));
    EXPECT_EQ(window->windowTitle(), "Sonavel");
    EXPECT_EQ(delegate.activationPolicy(), AppDelegate::ActivationPolicy::regular);
    window->close();
    EXPECT_EQ(delegate.activationPolicy(), AppDelegate::ActivationPolicy::accessory);
    EXPECT_FALSE(window->isVisible());
    delegate.showMain();
    EXPECT_EQ(delegate.mainWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(made, 1);
    // A second start brings a minimised window back, not only a closed one.
    window->showMinimized();
    ASSERT_TRUE(window->isMinimized());
    delegate.reopen();
    settle();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());

    // The frame is kept under its name and restored by the next run.
    window->resize(window->width(), 700);
    window->close();
    EXPECT_TRUE(platform::UserDefaults::standard().string(AppDelegate::frameKey).has_value());
    AppDelegate nextRun(model.hooks());
    nextRun.showMain();
    EXPECT_EQ(nextRun.mainWindow()->size(), QSize(window->width(), 700));
}

// The main window was on a second screen, unplugged during the call: the window kept its place,
// on no screen. Brought forward (the pill's notes button, "Abrir Sonavel"), it showed nothing. It
// now comes back onto a screen; a window any screen shows, even in part, stays where it is.
TEST(AppDelegateWindows, AWindowOnNoScreenComesBackIntoSightWhenBroughtForward) {
    test::ensureApplication();
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    Model model;
    AppDelegate delegate(model.hooks());
    delegate.showMain();
    QWidget* window = delegate.mainWindow();
    ASSERT_NE(window, nullptr);
    const QRect screen = window->screen()->geometry();
    const auto onAScreen = [&] {
        for (QScreen* s : QGuiApplication::screens())
            if (s->geometry().intersects(window->frameGeometry())) return true;
        return false;
    };
    const QPoint partlyOff(screen.right() - 200, screen.top() + 40);
    window->move(partlyOff);
    settle();
    delegate.showMain();
    EXPECT_EQ(window->pos(), partlyOff) << "a window partly in sight was moved";

    window->move(screen.right() + 3000, screen.top() + 40);
    settle();
    ASSERT_FALSE(onAScreen());
    delegate.showMain();
    settle();
    EXPECT_TRUE(onAScreen()) << "brought forward on no screen";
    EXPECT_TRUE(screen.contains(window->frameGeometry().center()));

    // Open on the screen as it goes: the window follows the screens that remain at once. (The
    // offscreen platform cannot unplug its screen; the signal it would send stands in.)
    window->move(screen.right() + 3000, screen.top() + 40);
    settle();
    ASSERT_FALSE(onAScreen());
    emit qApp->screenRemoved(QGuiApplication::primaryScreen());
    EXPECT_TRUE(test::waitUntil(onAScreen)) << "left on no screen";
    EXPECT_TRUE(screen.contains(window->frameGeometry().center()));

    // The settings window, kept for the next "Ajustes…", the same.
    delegate.showSettings();
    window = delegate.settingsWindow();
    ASSERT_NE(window, nullptr);
    window->close();
    window->move(screen.right() + 3000, screen.top() + 40);
    delegate.showSettings();
    settle();
    EXPECT_TRUE(onAScreen()) << "the settings brought forward on no screen";
}

TEST(AppDelegateWindows, OnboardingWindowIsReusedUntilFinished) {
    test::ensureApplication();
    Model model;
    model.onboarded = false;
    AppDelegate delegate(model.hooks());
    std::function<void()> finish;
    int made = 0;
    delegate.setOnboardingViewFactory([&](std::function<void()> done) {
        ++made;
        finish = std::move(done);
        return new QLabel("boas-vindas");
    });
    delegate.showOnboarding();
    QWidget* first = delegate.onboardingWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size(), QSize(600, 560));
    EXPECT_EQ(first->windowTitle(), "Boas-vindas ao Sonavel");
    first->close();  // the close button keeps it
    EXPECT_EQ(delegate.activationPolicy(), AppDelegate::ActivationPolicy::accessory);
    delegate.reopen();
    settle();
    EXPECT_EQ(delegate.onboardingWindow(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(made, 1);
    finish();
    EXPECT_EQ(delegate.onboardingWindow(), nullptr);
    delegate.showOnboarding();
    EXPECT_EQ(made, 2) << "a new flow after the last one finished";
    model.onboarded = true;
    delegate.reopen();
    settle();
    EXPECT_NE(delegate.mainWindow(), nullptr);
}

TEST(AppDelegateURL, PassesURLsOnAndIgnoresTheRest) {
    test::ensureApplication();
    Model model;
    AppDelegate delegate(model.hooks());
    for (const char* text : {"", "not a url", "::::"}) delegate.handleURL(text);
    delegate.handleURL("sonavel://auth?state=abc&refresh=r&uid=u");
    settle();
    ASSERT_EQ(model.urls.size(), 1u);
    EXPECT_EQ(model.urls[0], "sonavel://auth?state=abc&refresh=r&uid=u");
}

TEST(TrayPanelPlacement, BesideTheIconAndInsideTheScreen) {
    const QRect screen(0, 0, 1280, 800);
    const QSize panel(320, 400);
    struct Case {
        QRect icon;
        QPoint pointer, at;
    } cases[] = {
        {QRect(1200, 0, 24, 24), {}, QPoint(960, 27)},     // top-right icon: below, pushed inside
        {QRect(600, 776, 24, 24), {}, QPoint(451, 372)},   // bottom panel: above the icon
        {QRect(), QPoint(100, 50), QPoint(0, 54)},         // no icon position: at the pointer
    };
    for (const Case& c : cases) EXPECT_EQ(TrayPanel::popupPosition(c.icon, panel, screen, c.pointer), c.at);
}

}  // namespace
}  // namespace sonavel

#include "AppDelegateTest.moc"
