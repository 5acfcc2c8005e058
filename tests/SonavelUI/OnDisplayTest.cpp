// Views on a real X display with a window manager: each outer test starts its own display and
// runs the inner test in a child process of this executable, whose application uses it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTest>
#include <QSignalSpy>
#include <QWidget>
#include <csignal>
#include <sys/wait.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <xcb/xcb.h>

#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/App/SonavelApp.h"
#include "Platform/Windowing/WindowManager.h"
#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Pill/RecordingPill.h"
#include "Sonavel/Session/AppState.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Support/Settings.h"
#include "Sonavel/Views/AppDelegate.h"
#include "MeetingWorld.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/PanelRow.h"
#include "Sonavel/Views/RecordingCard.h"
#include "Sonavel/Views/ShellController.h"
#include "Sonavel/Views/Sidebar.h"
#include "Sonavel/Views/TrayPanel.h"
#include "Sonavel/Views/Turns.h"
#include "UITest.h"
#include "XDisplay.h"
#include "tests/support/TestSupport.h"

namespace sonavel {
namespace {

bool inner() { return std::getenv("SONAVEL_UI_INNER") != nullptr; }

// Runs one inner test of this executable on the display; its output comes back for the failure message.
void runInner(const test::XDisplay& display, const std::string& test, const std::string& environment = {}) {
    std::string output;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // Leak checking stays with the offscreen tests: the X11 platform's D-Bus probing keeps a
    // buffer of libdbus until exit.
    const int status = display.run(environment + " SONAVEL_UI_INNER=1 SONAVEL_UI_KEEP_PLATFORM=1 QT_QPA_PLATFORM=xcb "
                                   "ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1 '" + exe +
                                       "' --gtest_filter='" + test + "' 2>&1",
                                   &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// The delegate's main window, once shown, holds a signed-in main view over the world's meetings of
// every kind. The world must outlive the delegate.
void showMeetingsOfEveryKind(AppDelegate& delegate, test::MeetingWorld& world) {
    world.add(test::meetingsOfEveryKind(sonavel::now()));
    delegate.setMainViewFactory([&world] {
        MainView::Hooks hooks;
        hooks.signedIn = [] { return true; };
        return new MainView(world.state(), hooks);
    });
}

std::string xprop(const std::string& args) {
    std::string out;
    test::runCommand("xprop " + args + " 2>/dev/null", &out);
    return out;
}

unsigned long activeWindow() {
    const std::string out = xprop("-root _NET_ACTIVE_WINDOW");
    const auto hash = out.find("# ");
    return hash == std::string::npos ? 0 : std::stoul(out.substr(hash + 2), nullptr, 16);
}

// Another application's normal window (xlogo), standing for the call app or the browser; ended
// with the test.
class OtherAppWindow {
public:
    OtherAppWindow() {
        std::string pid;
        test::runCommand("xlogo -geometry 500x300+100+120 >/dev/null 2>&1 & echo $!", &pid);
        xlogo_ = test::HeldProcess(std::atoi(pid.c_str()), "xlogo");
        std::string found;
        test::waitUntil([&] {
            found.clear();
            return test::runCommand("xdotool search --onlyvisible --class xlogo 2>/dev/null | head -1", &found) == 0 &&
                   found.find_first_of("0123456789") != std::string::npos;
        }, 15000);
        if (found.find_first_of("0123456789") != std::string::npos) id_ = std::stoul(found);
    }
    ~OtherAppWindow() {
        xlogo_.signal(SIGTERM);
    }
    OtherAppWindow(const OtherAppWindow&) = delete;
    OtherAppWindow& operator=(const OtherAppWindow&) = delete;

    unsigned long id() const { return id_; }
    // The user clicks into it: a bare window manager may not hand the focus over by itself, so the
    // test gives it, as the application would ask.
    bool focus() const {
        return id_ != 0 && test::waitUntil([&] {
            (void)test::runCommand("xdotool windowactivate " + std::to_string(id_) + " 2>/dev/null");
            return activeWindow() == id_;
        }, 15000);
    }

private:
    test::HeldProcess xlogo_;
    unsigned long id_ = 0;
};

// The call's window, white over the whole screen and in front (the caller waits for the focus).
void showCallInFullScreen(QWidget& fullScreen) {
    fullScreen.setWindowTitle(QStringLiteral("call in full screen"));
    fullScreen.setAutoFillBackground(true);
    QPalette white = fullScreen.palette();
    white.setColor(QPalette::Window, Qt::white);
    fullScreen.setPalette(white);
    fullScreen.showFullScreen();
    fullScreen.activateWindow();
}

// A white window over the whole screen, of the connection's own client and out of the window
// manager's hands, stacked at the top (a locker's) or the bottom (a wallpaper's).
xcb_window_t coverTheScreen(xcb_connection_t* client, uint32_t stackMode) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(client)).data;
    const xcb_window_t cover = xcb_generate_id(client);
    const uint32_t values[2] = {screen->white_pixel, 1};
    xcb_create_window(client, XCB_COPY_FROM_PARENT, cover, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(client, cover);
    xcb_configure_window(client, cover, XCB_CONFIG_WINDOW_STACK_MODE, &stackMode);
    return cover;
}

TEST(PillOnDisplay, FloatsAboveTheCallWithoutTakingItsFocus) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "PillOnDisplayInner.*");
}

void settleFor(int ms);

TEST(PillOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside PillOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // The call application: a normal window that has the focus.
    OtherAppWindow callApp;
    ASSERT_TRUE(callApp.focus()) << "xlogo never had the focus";
    const unsigned long logoId = callApp.id();

    RecordingPill& pill = RecordingPill::shared();
    PillView* view = pill.show("Weekly sync", sonavel::now());
    const unsigned long pillId = pill.window()->winId();
    // The title as the app wrote it, without the toolkit's appended application name.
    const std::string id = std::to_string(pillId);
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
        const std::string name = xprop("-id " + id + " " + property);
        EXPECT_NE(name.find("Sonavel"), std::string::npos) << name;
        EXPECT_NE(name.find("gravando\""), std::string::npos) << name;
    }
    EXPECT_EQ(activeWindow(), logoId) << "showing the pill moved the focus";
    // Top centre of the screen, 10 pixels down.
    EXPECT_EQ(pill.window()->geometry().topLeft(), QPoint((1280 - 360) / 2, 10));
    // What the screen shows there: the dark capsule, above the call window.
    const QPoint capsule = pill.window()->geometry().topLeft() + QPoint(180, 3);
    auto pillShown = [&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, capsule.x(), capsule.y(), 1, 1).toImage();
        return !shot.isNull() && shot.pixelColor(0, 0).lightness() < 60;
    };
    EXPECT_TRUE(test::waitUntil(pillShown, 10000)) << "the pill is not on the screen over the call";
    // On another workspace too.
    test::runCommand("xdotool set_desktop 1 >/dev/null 2>&1");
    EXPECT_TRUE(test::waitUntil([&] { return xprop("-root _NET_CURRENT_DESKTOP").find("= 1") != std::string::npos; }, 10000));
    EXPECT_TRUE(test::waitUntil(pillShown, 10000)) << "the pill stayed on the first workspace";
    test::runCommand("xdotool set_desktop 0 >/dev/null 2>&1");
    ASSERT_TRUE(test::waitUntil([&] { return xprop("-root _NET_CURRENT_DESKTOP").find("= 0") != std::string::npos; }, 10000));
    ASSERT_TRUE(test::waitUntil([&] { return activeWindow() == logoId; }, 10000));

    // The call put in full screen, in front and focused: the pill stays over it. A managed window,
    // even one kept above, went under it.
    QWidget fullScreen;
    showCallInFullScreen(fullScreen);
    ASSERT_TRUE(test::waitUntil([&] { return activeWindow() == fullScreen.winId(); }, 10000)) << "never in front";
    fullScreen.raise();
    settleFor(500);
    EXPECT_TRUE(test::waitUntil(pillShown, 10000)) << "the full-screen call covers the pill";
    std::string fullShot = (test::artefactDir() / "pill-over-full-screen.png").string();
    test::runCommand("import -window root '" + fullShot + "' >/dev/null 2>&1");
    fullScreen.hide();
    ASSERT_TRUE(test::waitUntil([&] { return activeWindow() == logoId; }, 10000)) << "xlogo never had the focus again";

    // A click on the stop button is taken, and the call keeps the focus.
    QSignalSpy stop(&pill, &RecordingPill::stopRequested);
    const QPoint target = view->stopButton()->mapToGlobal(view->stopButton()->rect().center());
    test::runCommand("xdotool mousemove " + std::to_string(target.x()) + " " + std::to_string(target.y()) +
                     " click 1 >/dev/null 2>&1 &");
    // The window manager sees a click before the client does: once the pill has it, any focus
    // change it would cause has happened.
    EXPECT_TRUE(test::waitUntil([&] { return stop.count() == 1; }, 10000)) << "the click did not reach the pill";
    EXPECT_EQ(activeWindow(), logoId) << "clicking the pill took the focus";

    std::string shot = (test::artefactDir() / "pill-on-display.png").string();
    test::runCommand("import -window root '" + shot + "' >/dev/null 2>&1");
    pill.hide();
}

// A screen locker covers the display in the middle of a call, a client of its own with a window out
// of the window manager's hands over the whole screen: the pill goes under it with everything else,
// and the pill of a recording that starts meanwhile stays under it too (it came over the lock, its
// title shown there); once the screen is unlocked the pill is there again, its clock running.
TEST(PillLockedScreenOnDisplay, ThePillStaysUnderTheLockAndIsThereAgainAfterIt) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "PillLockedScreenOnDisplayInner.*");
}

TEST(PillLockedScreenOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside PillLockedScreenOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    RecordingPill& pill = RecordingPill::shared();
    PillView* view = pill.show("Weekly sync", sonavel::now());
    const QPoint home = pill.window()->geometry().topLeft();
    const QPoint capsule = home + QPoint(180, 3);
    auto shade = [&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, capsule.x(), capsule.y(), 1, 1).toImage();
        return shot.isNull() ? -1 : shot.pixelColor(0, 0).lightness();
    };
    ASSERT_TRUE(test::waitUntil([&] { return shade() >= 0 && shade() < 60; }, 10000)) << "the pill never showed";
    // A call in full screen is no lock: a pill shown while it is in front is over it.
    {
        QWidget fullScreen;
        showCallInFullScreen(fullScreen);
        ASSERT_TRUE(test::waitUntil([&] { return activeWindow() == fullScreen.winId(); }, 10000)) << "never in front";
        fullScreen.raise();
        pill.hide();
        settleFor(500);
        view = pill.show("Weekly sync", sonavel::now());
        settleFor(1000);
        EXPECT_TRUE(test::waitUntil([&] { return shade() >= 0 && shade() < 60; }, 10000))
            << "the pill went under the full-screen call: " << shade();
    }
    // Nor is a wallpaper of another client out of the window manager's hands, at the bottom of
    // everything, with no window open over it.
    {
        xcb_connection_t* painter = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(painter), 0);
        const xcb_window_t wallpaper = coverTheScreen(painter, XCB_STACK_MODE_BELOW);
        std::free(xcb_get_input_focus_reply(painter, xcb_get_input_focus(painter), nullptr));  // all in
        pill.hide();
        settleFor(500);
        view = pill.show("Weekly sync", sonavel::now());
        settleFor(1000);
        EXPECT_TRUE(test::waitUntil([&] { return shade() >= 0 && shade() < 60; }, 10000))
            << "the pill went under the wallpaper: " << shade();
        xcb_destroy_window(painter, wallpaper);
        xcb_flush(painter);
        xcb_disconnect(painter);
    }

    // The locker: its own connection, a white override-redirect window over the whole screen.
    xcb_connection_t* locker = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(locker), 0);
    const xcb_window_t lock = coverTheScreen(locker, XCB_STACK_MODE_ABOVE);
    // As lockers do, it holds the pointer and the keyboard.
    std::free(xcb_grab_pointer_reply(locker, xcb_grab_pointer(locker, 0, lock, 0, XCB_GRAB_MODE_ASYNC,
                                                             XCB_GRAB_MODE_ASYNC, lock, XCB_NONE, XCB_CURRENT_TIME),
                                     nullptr));
    std::free(xcb_grab_keyboard_reply(
        locker, xcb_grab_keyboard(locker, 0, lock, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
    xcb_flush(locker);
    EXPECT_TRUE(test::waitUntil([&] { return shade() > 200; }, 10000)) << "the pill shows over the lock: " << shade();
    // Locked for a while: the clock ticks on under the lock, and nothing brings the pill up.
    const QString before = view->clock()->text();
    settleFor(2500);
    EXPECT_GT(shade(), 200) << "the pill came over the lock";
    EXPECT_NE(view->clock()->text(), before) << "the clock stood still under the lock";

    // The call app lets go of the microphone and takes it again (a recording stopped and the next
    // one started) while the screen is locked: the new pill stays under the lock too, where its
    // title would be read and its buttons pressed.
    pill.hide();
    settleFor(500);
    view = pill.show("Daily", sonavel::now());
    settleFor(1500);
    EXPECT_GT(shade(), 200) << "the next recording's pill came over the lock";
    // Unlocked: the pill is there again, where it was.
    xcb_unmap_window(locker, lock);
    xcb_destroy_window(locker, lock);
    xcb_flush(locker);
    xcb_disconnect(locker);
    EXPECT_TRUE(test::waitUntil([&] { return shade() >= 0 && shade() < 60; }, 10000))
        << "the pill is not there after the lock: " << shade();
    EXPECT_TRUE(pill.visible());
    EXPECT_EQ(pill.window()->geometry().topLeft(), home);
    pill.hide();
}

// The user drags the pill out of the way of the call's own controls: it follows the pointer, and
// the next call's pill comes back where it was left. Handed to the window manager, the drag moved
// nothing here, and a pill moved so came back at the top centre at the next call.
TEST(PillDragOnDisplay, FollowsTheDragAndTheNextCallsPillComesBackThere) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "PillDragOnDisplayInner.*");
}

void settleFor(int ms);

// Where the X server has the window (the window manager may place it otherwise than asked).
QPoint serverPosition(unsigned long id) {
    std::string out;
    test::runCommand("xdotool getwindowgeometry " + std::to_string(id) + " 2>/dev/null", &out);
    int x = -1, y = -1;
    if (const auto at = out.find("Position: "); at != std::string::npos) std::sscanf(out.c_str() + at, "Position: %d,%d", &x, &y);
    return {x, y};
}

TEST(PillDragOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside PillDragOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    RecordingPill& pill = RecordingPill::shared();
    PillView* view = pill.show("Weekly sync", sonavel::now());
    const unsigned long id = pill.window()->winId();
    const QPoint home((1280 - 360) / 2, 10);
    ASSERT_TRUE(test::waitUntil([&] { return serverPosition(id) == home; }, 10000)) << "never placed at the top centre";

    // Held on the title (the background), moved in a few steps, let go.
    const QPoint grab = view->titleLabel()->mapToGlobal(view->titleLabel()->rect().center());
    test::runCommand("xdotool mousemove " + std::to_string(grab.x()) + " " + std::to_string(grab.y()) +
                     " mousedown 1 sleep 0.3 mousemove_relative 5 5 sleep 0.2 mousemove_relative 20 20 sleep 0.2"
                     " mousemove_relative 100 100 sleep 0.2 mousemove_relative 100 100 sleep 0.3 mouseup 1"
                     " >/dev/null 2>&1");
    const QPoint dropped = home + QPoint(225, 225);
    EXPECT_TRUE(test::waitUntil([&] { return serverPosition(id) == dropped && pill.window()->pos() == dropped; }, 10000))
        << "at " << serverPosition(id).x() << "," << serverPosition(id).y() << " after the drag";

    // The call ends, the next one begins.
    pill.hide();
    settleFor(500);
    pill.show("Daily", sonavel::now());
    // The window manager maps it again in its own time.
    EXPECT_TRUE(test::waitUntil([&] { return serverPosition(id) == dropped && pill.window()->pos() == dropped; }))
        << "the next call's pill is not where the last one was left: at " << serverPosition(id).x() << ","
        << serverPosition(id).y();
    pill.hide();
}

TEST(SignInOnDisplay, TheWindowThatStartedTheSignInComesBackAheadOfTheBrowser) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "SignInOnDisplayInner.*");
}

TEST(SignInOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside SignInOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    AppDelegate delegate({[] {}, [] { return true; }, [](const std::string&) {}});
    delegate.showMain();
    QWidget* main = delegate.mainWindow();
    ASSERT_NE(main, nullptr);
    const unsigned long mainId = main->winId();
    // Where the window manager hands out no focus by itself, the person clicks the window, which
    // the test does the same way.
    ASSERT_TRUE(test::waitUntil([&] {
        if (activeWindow() == mainId) return true;
        (void)test::runCommand("xdotool windowactivate " + std::to_string(mainId) + " 2>/dev/null");
        return activeWindow() == mainId;
    }, 15000)) << "the main window never had the focus";
    // The user presses "Entrar" there; the login page opens in the browser, which takes the focus.
    delegate.signInStarted();
    // A browser opened for the login takes the focus.
    OtherAppWindow browser;
    ASSERT_TRUE(browser.focus()) << "the browser never had the focus";
    // The browser hands the sign-in back.
    delegate.signInCompleted();
    EXPECT_TRUE(test::waitUntil([&] { return activeWindow() == mainId; }, 10000)) << "the app stayed behind the browser";
    const std::string stacking = xprop("-root _NET_CLIENT_LIST_STACKING");
    char mainHex[32];
    std::snprintf(mainHex, sizeof mainHex, "0x%lx", mainId);
    const auto at = stacking.rfind(", ");
    EXPECT_NE(stacking.find(mainHex, at == std::string::npos ? 0 : at), std::string::npos) << "not on top: " << stacking;
}

TEST(LiveViewOnDisplay, PaintsItsPaneOverWhatTheColumnShowedBefore) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "LiveViewOnDisplayInner.*");
}

// The pixels on the screen against the same area drawn afresh: what a person sees must be what
// the view draws, with nothing left over from the meeting shown before.
int stalePixels(MainView& view, QWidget* area, const std::string& name) {
    const QRect rect(area->mapTo(&view, QPoint(0, 0)), area->size());
    const QImage screen =
        view.screen()->grabWindow(view.winId(), rect.x(), rect.y(), rect.width(), rect.height()).toImage().convertToFormat(
            QImage::Format_RGB32);
    const QImage fresh = view.grab(rect).toImage().convertToFormat(QImage::Format_RGB32);
    screen.save(QString::fromStdString((test::artefactDir() / (name + "-screen.png")).string()));
    fresh.save(QString::fromStdString((test::artefactDir() / (name + "-drawn.png")).string()));
    if (screen.size() != fresh.size()) return rect.width() * rect.height();
    int differ = 0;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x) {
            const QRgb a = screen.pixel(x, y), b = fresh.pixel(x, y);
            differ += std::abs(qRed(a) - qRed(b)) > 12 || std::abs(qGreen(a) - qGreen(b)) > 12 ||
                      std::abs(qBlue(a) - qBlue(b)) > 12;
        }
    return differ;
}

void settleFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(LiveViewOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside LiveViewOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::MeetingWorld world;
    world.add(test::meetingsOfEveryKind(sonavel::now()));
    MainView::Hooks hooks;
    hooks.signedIn = [] { return true; };
    MainView view(world.state(), hooks);
    view.resize(MainView::width, MainView::height);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));
    // A meeting's summary fills the column first.
    view.setSelection(std::string("done"));
    ASSERT_NE(view.meetingDetail(), nullptr);
    view.meetingDetail()->setTab(2);
    settleFor(800);

    // The recording replaces it.
    world.state().start("manual");
    ASSERT_EQ(view.detailKind(), DetailKind::live);
    auto* live = qobject_cast<LiveView*>(view.detail());
    ASSERT_NE(live, nullptr);
    settleFor(800);
    const int tolerated = live->transcriptScroll()->width() * live->transcriptScroll()->height() / 200;
    EXPECT_LE(stalePixels(view, live->transcriptScroll(), "live-replaces-detail"), tolerated);
    EXPECT_LE(stalePixels(view, live, "live-whole-pane"), live->width() * live->height() / 200);

    // After the window is resized.
    view.resize(1000, 680);
    settleFor(800);
    view.resize(MainView::width, MainView::height);
    settleFor(800);
    EXPECT_LE(stalePixels(view, live, "live-after-resize"), live->width() * live->height() / 200);

    // Turns arrive: the placeholder goes, nothing of it stays at the edge.
    live->setLive({test::mine(0, "Bom dia, vamos começar?"), test::call(4, "Bom dia! Pode começar.")});
    settleFor(1200);
    EXPECT_LE(stalePixels(view, live->transcriptScroll(), "live-with-turns"), tolerated);

    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

// With the real pointer: it comes over a turn of the live transcript, whose words stay where they
// were drawn, drags across two of them, and Ctrl+C puts them on the clipboard.
TEST(LiveViewOnDisplay, ThePointerSelectsATurnsWordsWhereTheyStandAndCtrlCCopiesThem) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "LiveViewSelectOnDisplayInner.*");
}

TEST(LiveViewSelectOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside LiveViewOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::MeetingWorld world;
    MainView::Hooks hooks;
    hooks.signedIn = [] { return true; };
    MainView view(world.state(), hooks);
    view.resize(MainView::width, MainView::height);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, 10000));
    world.state().start("manual");
    auto* live = qobject_cast<LiveView*>(view.detail());
    ASSERT_NE(live, nullptr);
    std::vector<Segment> said = {test::mine(0, "Bom dia, vamos começar?"), test::call(4, "O prazo é sexta-feira, às dez.")};
    live->setLive(said);
    settleFor(1200);
    TurnView* row = live->conversation()->row(1);
    ASSERT_NE(row, nullptr);
    QWidget* body = row->body();
    const QRect words(body->mapTo(&view, QPoint(0, 0)), body->size());
    auto onScreen = [&] {
        return view.screen()->grabWindow(view.winId(), words.x(), words.y(), words.width(), words.height()).toImage();
    };
    const QImage before = onScreen();

    const int y = body->fontMetrics().height() / 2;
    const QPoint from = body->mapToGlobal(QPoint(1, y));
    const QPoint to = body->mapToGlobal(QPoint(body->fontMetrics().horizontalAdvance(QStringLiteral("O prazo")) + 1, y));
    // The pointer moves in the screen's own pixels.
    const qreal scale = view.devicePixelRatioF();
    auto move = [scale](QPoint p) {
        test::runCommand("xdotool mousemove " + std::to_string(qRound(p.x() * scale)) + " " +
                         std::to_string(qRound(p.y() * scale)) + " >/dev/null 2>&1");
        settleFor(300);
    };
    move(from + QPoint(0, -1));
    move(from);
    EXPECT_TRUE(onScreen() == before) << "the words moved when the pointer came over them";
    test::runCommand("xdotool mousedown 1 >/dev/null 2>&1");
    settleFor(200);
    move(to);
    test::runCommand("xdotool mouseup 1 >/dev/null 2>&1");
    settleFor(300);
    // Before the copy, the call goes on: new turns on both tracks, and one said earlier arriving
    // late into the first turn. The view follows them; the selection stays.
    for (Segment s : {test::mine(8, "Combinado."), test::call(12, "Mais uma coisa."), test::mine(2, "Pode ser.")}) {
        said.push_back(s);
        live->setLive(said);
        settleFor(300);
    }
    settleFor(800);
    ASSERT_EQ(live->conversation()->row(1), row);
    EXPECT_EQ(row->body()->selectedText(), QStringLiteral("O prazo"));
    test::runCommand("xdotool key ctrl+c >/dev/null 2>&1");
    EXPECT_TRUE(test::waitUntil([] { return QGuiApplication::clipboard()->text() == QStringLiteral("O prazo"); }))
        << "clipboard: " << QGuiApplication::clipboard()->text().toStdString();

    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

// The app as it runs in a call: the main window over meetings of every kind, and the shell that
// shows the pill and brings the window back when the pill asks. It stays where it is made: the
// shell's hooks hold its delegate.
struct AppWithItsShell {
    test::MeetingWorld world;
    AppDelegate delegate{{[] {}, [] { return true; }, [](const std::string&) {}}};
    std::optional<ShellController> shell;

    AppWithItsShell() {
        showMeetingsOfEveryKind(delegate, world);
        shell.emplace(world.state(), world.settings(), nullptr, ShellController::Reads{[] { return true; }},
                      ShellController::Actions{[this] { delegate.showMain(); }, {}, {}, {},
                                               [this] { delegate.showRecording(); }});
        shell->installModelHooks();
    }
    AppWithItsShell(const AppWithItsShell&) = delete;
    AppWithItsShell& operator=(const AppWithItsShell&) = delete;
};

// The user clicks the running call's pill's notes button and types `text`: the main window comes
// ahead, on the call's notes, and the keys land there.
void typeInTheCallsNotesFromThePill(test::MeetingWorld& world, QWidget* main, const std::string& text) {
    PillView* pill = RecordingPill::shared().view();
    ASSERT_NE(pill, nullptr);
    settleFor(500);
    const QPoint target = pill->notesButton()->mapToGlobal(pill->notesButton()->rect().center());
    test::runCommand("xdotool mousemove " + std::to_string(target.x()) + " " + std::to_string(target.y()) +
                     " click 1 >/dev/null 2>&1");
    const unsigned long mainId = main->winId();
    EXPECT_TRUE(test::waitUntil([&] { return activeWindow() == mainId; }, 10000)) << "the window stayed behind the call";
    auto* view = main->findChild<MainView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->detailKind(), DetailKind::live);
    auto* live = qobject_cast<LiveView*>(view->detail());
    ASSERT_NE(live, nullptr);
    EXPECT_TRUE(test::waitUntil([&] { return QApplication::focusWidget() == static_cast<QWidget*>(live->notesEditor()); }, 10000));
    test::runCommand("xdotool type --delay 20 '" + text + "' >/dev/null 2>&1");
    EXPECT_TRUE(test::waitUntil([&] { return world.state().session()->meeting().notes == text; }, 10000))
        << world.state().session()->meeting().notes;
}

// In the call's window, the user clicks the pill's notes button and types: the main window comes
// ahead of the call, on this call's notes, and the keys land there.
TEST(PillNotesOnDisplay, TheNotesButtonBringsTheCallsNotesAheadOfTheCallAndTakesTheTyping) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "PillNotesOnDisplayInner.*");
}

TEST(PillNotesOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside PillNotesOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    AppWithItsShell app;
    test::MeetingWorld& world = app.world;
    app.delegate.showMain();
    QWidget* main = app.delegate.mainWindow();
    auto* view = main->findChild<MainView*>();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 10000));
    world.state().start("manual");
    ASSERT_NE(world.state().session(), nullptr);
    // The user looked at an older meeting, then went back to the call.
    view->setSelection(std::string("done"));
    OtherAppWindow callApp;
    ASSERT_TRUE(callApp.focus()) << "the call's window never had the focus";
    typeInTheCallsNotesFromThePill(world, main, "prazo sexta");
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

// A 1920 x 1080 screen at a display scale of 2 is 960 x 540: the window, held to its usual minimum
// size, ran past the screen's bottom, and the end of the call's notes and the newest turns of the
// live transcript were out of sight.
TEST(MainWindowOnDisplay, OnAScreenSmallerThanItsUsualSizeTheCallsViewStaysOnTheScreen) {
    test::XDisplay display({.windowManager = true, .tray = false, .width = 1920, .height = 1080});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "MainWindowSmallScreenOnDisplayInner.*", "SONAVEL_UI_SCALE=2");
}

// A manual recording's view in the main window, shown on this display with meetings of every kind
// in the list; null (and a failure) when it did not show.
LiveView* showTheCallsView(AppDelegate& delegate, test::MeetingWorld& world) {
    showMeetingsOfEveryKind(delegate, world);
    world.state().start("manual");
    EXPECT_NE(world.state().session(), nullptr);
    delegate.showRecording();
    QWidget* main = delegate.mainWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(main, 10000));
    auto* view = main->findChild<MainView*>();
    EXPECT_NE(view, nullptr);
    if (!view) return nullptr;
    EXPECT_EQ(view->detailKind(), DetailKind::live);
    auto* live = qobject_cast<LiveView*>(view->detail());
    EXPECT_NE(live, nullptr);
    return live;
}

// 1366 x 768 at 2 is 683 x 384: the header had less width than its title, meters and actions
// side by side, and "Copiar aviso" read "Copiar a…". The window, first on a meeting and then
// during a call started while it is open, stays on the screen with every button on it whole.
TEST(MainWindowOnDisplay, OnA683By384ScreenTheCallsHeaderShowsItsActionsWhole) {
    test::XDisplay display({.windowManager = true, .tray = false, .width = 1366, .height = 768});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "MainWindowNarrowScreenOnDisplayInner.*", "SONAVEL_UI_SCALE=2");
}

TEST(MainWindowNarrowScreenOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside MainWindowOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    test::MeetingWorld world;
    AppDelegate delegate({[] {}, [] { return true; }, [](const std::string&) {}});
    showMeetingsOfEveryKind(delegate, world);
    delegate.showMain();
    QWidget* main = delegate.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 10000));
    auto* view = main->findChild<MainView*>();
    ASSERT_NE(view, nullptr);
    const QRect screen = main->screen()->availableGeometry();
    ASSERT_LE(screen.width(), 700) << "the display scale did not take";
    // The window manager frames and places the window after it is shown.
    settleFor(1000);
    auto everythingOnScreen = [&] {
        EXPECT_TRUE(screen.contains(main->frameGeometry()))
            << "window " << main->frameGeometry().width() << "x" << main->frameGeometry().height() << " at "
            << main->frameGeometry().x() << "," << main->frameGeometry().y() << " on " << screen.width() << "x"
            << screen.height();
        EXPECT_GE(view->sidebar()->width(), Sidebar::minimumWidth);
        for (const std::string& text : test::clippedTexts(view->detail())) ADD_FAILURE() << text;
        for (QAbstractButton* button : main->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(main)) continue;
            const QRect place(button->mapToGlobal(QPoint(0, 0)), button->size());
            const std::string what = (button->text().isEmpty() ? button->accessibleName() : button->text()).toStdString();
            // Across: the list and the panes scroll up and down.
            EXPECT_GE(place.left(), screen.left()) << what;
            EXPECT_LE(place.right(), screen.right()) << what << " runs off the screen";
            if (auto* capsule = qobject_cast<CapsuleButton*>(button)) {
                EXPECT_GE(capsule->width(), capsule->sizeHint().width()) << what << " is squeezed";
            }
        }
    };
    {
        SCOPED_TRACE("a meeting open");
        ASSERT_EQ(view->detailKind(), DetailKind::meeting);
        everythingOnScreen();
        main->grab().save(QString::fromStdString((test::artefactDir() / "meeting-on-683-wide.png").string()));
    }
    {
        SCOPED_TRACE("during a call");
        world.state().start("manual");
        ASSERT_NE(world.state().session(), nullptr);
        settleFor(1000);
        ASSERT_EQ(view->detailKind(), DetailKind::live);
        everythingOnScreen();
        auto* live = qobject_cast<LiveView*>(view->detail());
        ASSERT_NE(live, nullptr);
        for (QWidget* action : {static_cast<QWidget*>(live->copyButton()), static_cast<QWidget*>(live->stopButton())})
            EXPECT_GE(action->width(), action->sizeHint().width()) << action->accessibleName().toStdString() << " is squeezed";
        main->grab().save(QString::fromStdString((test::artefactDir() / "call-on-683-wide.png").string()));
    }
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

// A desktop with no tray: the main window carries the panel on its right. On 1366 x 768 at 150 %
// and 1920 x 1080 at 200 % the call's view beside it had less width than its status line with the
// actions on it, and "Copiar aviso" and "Parar" read "Co…" and "P…".
TEST(MainWindowOnDisplay, WithThePanelInTheWindowTheCallsActionsShowWholeAtScales) {
    struct Case {
        int width, height;
        const char* scale;
    } cases[] = {{1366, 768, "1.5"}, {1920, 1080, "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("scale ") + c.scale);
        test::XDisplay display({.windowManager = true, .tray = false, .width = c.width, .height = c.height});
        ASSERT_TRUE(display.ok()) << display.error();
        runInner(display, "MainWindowWithPanelOnDisplayInner.*", std::string("SONAVEL_UI_SCALE=") + c.scale);
    }
}

TEST(MainWindowWithPanelOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside MainWindowOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    test::MeetingWorld world;
    AppDelegate delegate({[] {}, [] { return true; }, [](const std::string&) {}});
    delegate.setMainWindowPanel([] { return new MenuPanel; });
    LiveView* live = showTheCallsView(delegate, world);
    ASSERT_NE(live, nullptr);
    QWidget* main = delegate.mainWindow();
    const int screenWidth = main->screen()->availableGeometry().width();
    ASSERT_LE(screenWidth, 960) << "the display scale did not take";
    settleFor(1000);
    auto* panel = main->findChild<MenuPanel*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->geometry().right(), main->width() - 1) << "the panel left the window's right";
    for (const std::string& text : test::clippedTexts(live)) ADD_FAILURE() << text;
    const std::pair<QWidget*, const char*> actions[] = {
        {live->copyButton(), "Copiar aviso"}, {live->stopButton(), "Parar"}, {live->discardButton(), "Parar e apagar"}};
    for (const auto& [action, name] : actions) {
        EXPECT_GE(action->width(), action->sizeHint().width()) << name << " is squeezed";
        EXPECT_LE(action->mapTo(main, QPoint(action->width(), 0)).x(), panel->x()) << name << " runs under the panel";
    }
    main->grab().save(
        QString::fromStdString((test::artefactDir() / ("call-with-panel-on-" + std::to_string(screenWidth) + "-wide.png")).string()));
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

TEST(MainWindowSmallScreenOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside MainWindowOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    test::MeetingWorld world;
    AppDelegate delegate({[] {}, [] { return true; }, [](const std::string&) {}});
    LiveView* live = showTheCallsView(delegate, world);
    ASSERT_NE(live, nullptr);
    QWidget* main = delegate.mainWindow();
    const QRect screen = main->screen()->availableGeometry();
    ASSERT_LE(screen.height(), 560) << "the display scale did not take";
    auto onScreen = [&](QWidget* widget) {
        return screen.contains(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size()));
    };
    // The window manager frames and places the window after it is shown.
    settleFor(1000);
    EXPECT_TRUE(test::waitUntil([&] { return onScreen(live->notesEditor()) && onScreen(live->transcriptScroll()); }, 10000))
        << "screen " << screen.width() << "x" << screen.height() << ", window " << main->frameGeometry().width() << "x"
        << main->frameGeometry().height() << " at " << main->frameGeometry().y();
    for (QWidget* button : {static_cast<QWidget*>(live->stopButton()), static_cast<QWidget*>(live->discardButton())})
        EXPECT_TRUE(onScreen(button)) << button->accessibleName().toStdString();
    EXPECT_GE(main->frameGeometry().top(), screen.top());
    EXPECT_LE(main->frameGeometry().bottom(), screen.bottom()) << "the window's own frame runs past the screen";
    // 960 wide less the window's frame is a few pixels short of the view's usual least width: its
    // padding gives way evenly, and nothing inside it is squeezed or cut.
    EXPECT_LE(main->minimumSizeHint().width(), main->width());
    const int left = live->notesEditor()->mapTo(live, QPoint(0, 0)).x();
    QWidget* transcript = live->transcriptScroll();
    const int right = live->width() - (transcript->mapTo(live, QPoint(0, 0)).x() + transcript->width());
    EXPECT_EQ(left, right) << "the call's view is pushed against the window's right edge";
    for (const std::string& text : test::clippedTexts(main)) ADD_FAILURE() << text;
    for (QWidget* action : {static_cast<QWidget*>(live->copyButton()), static_cast<QWidget*>(live->stopButton())})
        EXPECT_GE(action->width(), action->sizeHint().width()) << action->accessibleName().toStdString() << " is squeezed";

    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

// Two screens side by side (the laptop's and a monitor, as the X server's monitors), the pill and
// the call's window moved onto the second, and the second unplugged during the call: both come
// onto the screen that remains, the pill whole, and its stop button takes a click there. At a
// display scale of 1 and of 2.
TEST(ScreenUnpluggedOnDisplay, ThePillAndTheCallsWindowComeOntoTheScreenThatRemains) {
    for (const char* scale : {"1", "1.5", "2"}) {
        SCOPED_TRACE(std::string("scale ") + scale);
        test::XDisplay display({.windowManager = true, .tray = false, .width = 2560, .height = 800});
        ASSERT_TRUE(display.ok()) << display.error();
        for (const char* monitor : {"left 1280/339x800/212+0+0 screen", "right 1280/339x800/212+1280+0 none"})
            ASSERT_EQ(display.run(std::string("xrandr --setmonitor ") + monitor + " >/dev/null 2>&1"), 0)
                << "the X server takes no monitor " << monitor;
        runInner(display, "ScreenUnpluggedOnDisplayInner.*", std::string("SONAVEL_UI_SCALE=") + scale);
    }
}

TEST(ScreenUnpluggedOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside ScreenUnpluggedOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    QScreen* first = QGuiApplication::screenAt(QPoint(0, 0));
    ASSERT_NE(first, nullptr);
    const QRect kept = first->geometry();
    const qreal scale = first->devicePixelRatio();
    test::runCommand("xdotool mousemove 10 10 >/dev/null 2>&1");
    AppWithItsShell app;
    app.delegate.showMain();
    QWidget* main = app.delegate.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 10000));
    app.world.state().start("manual");
    ASSERT_NE(app.world.state().session(), nullptr);
    QWidget* pill = RecordingPill::shared().window();
    ASSERT_NE(pill, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return pill->isVisible(); }, 10000));

    // The user took both to the second screen: the pill near its right edge, the window beside it.
    const QRect second = QGuiApplication::screens().at(first == QGuiApplication::screens().at(0) ? 1 : 0)->geometry();
    pill->move(second.right() - pill->width() - 20, second.top() + 40);
    main->move(second.left() + 30, second.top() + 30);
    settleFor(1000);
    ASSERT_TRUE(second.contains(pill->frameGeometry()));
    ASSERT_TRUE(second.intersects(main->frameGeometry()));

    test::runCommand("xrandr --delmonitor right >/dev/null 2>&1");
    ASSERT_TRUE(test::waitUntil([] { return QGuiApplication::screens().size() == 1; }, 10000)) << "never unplugged";
    const unsigned long pillId = pill->winId();
    EXPECT_TRUE(test::waitUntil([&] { return kept.contains(pill->frameGeometry()); }, 10000))
        << "pill at " << pill->x() << "," << pill->y() << " on a screen of " << kept.width() << "x" << kept.height();
    EXPECT_TRUE(test::waitUntil([&] {
        const QPoint server = serverPosition(pillId);
        return kept.contains(QRect(server / scale, pill->size()));
    }, 10000)) << "the X server has the pill at " << serverPosition(pillId).x() << "," << serverPosition(pillId).y();
    EXPECT_TRUE(test::waitUntil([&] { return kept.intersects(main->frameGeometry()); }, 10000))
        << "the call's window at " << main->x() << "," << main->y();

    // The stop button, where the screen shows it now, takes the click.
    PillView* view = RecordingPill::shared().view();
    ASSERT_NE(view, nullptr);
    settleFor(500);
    // In the screen's own pixels, from where the X server has the pill.
    const QPoint stop = serverPosition(pillId) + view->stopButton()->mapTo(pill, view->stopButton()->rect().center()) * scale;
    test::runCommand("xdotool mousemove " + std::to_string(stop.x()) + " " + std::to_string(stop.y()) +
                     " click 1 >/dev/null 2>&1");
    EXPECT_TRUE(test::waitUntil([&] { return app.world.state().session() == nullptr; }, 10000))
        << "the pill's stop button did not stop the recording";
    app.world.state().waitForBackgroundWork();
}

// The call app has the focus and the main window is minimised, or on another workspace, when the
// call check starts a recording: the pill says so, and nothing of the app comes forward over the
// call or takes its keys.
TEST(CallStartOnDisplay, ARecordingStartedWhileTheWindowIsAwayLeavesTheCallInFrontUntilThePillAsksForTheNotes) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "CallStartOnDisplayInner.*");
}

TEST(CallStartOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside CallStartOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    AppWithItsShell app;
    test::MeetingWorld& world = app.world;
    app.delegate.showMain();
    QWidget* main = app.delegate.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main, 10000));
    const std::string mainId = std::to_string(main->winId());
    OtherAppWindow callApp;
    ASSERT_NE(callApp.id(), 0u) << "no call window";
    const unsigned long logoId = callApp.id();
    auto onDesktop = [&](const std::string& args, const char* desktop) {
        return xprop(args).find(std::string("= ") + desktop) != std::string::npos;
    };

    enum class Away { minimised, otherWorkspace };
    for (Away away : {Away::minimised, Away::otherWorkspace}) {
        SCOPED_TRACE(away == Away::minimised ? "minimised" : "on another workspace");
        if (away == Away::minimised) {
            main->showMinimized();
            ASSERT_TRUE(test::waitUntil([&] {
                return xprop("-id " + mainId + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
            }, 10000)) << "never minimised";
        } else {
            test::runCommand("xdotool set_desktop_for_window " + mainId + " 1 >/dev/null 2>&1");
            ASSERT_TRUE(test::waitUntil([&] { return onDesktop("-id " + mainId + " _NET_WM_DESKTOP", "1"); }, 10000))
                << "never on the other workspace";
        }
        ASSERT_TRUE(callApp.focus()) << "the call's window never had the focus";

        world.state().start("zoom");
        ASSERT_NE(world.state().session(), nullptr);
        ASSERT_TRUE(RecordingPill::shared().visible());
        // Whatever the start set off in the window (the live view, the selection) has happened.
        settleFor(1500);
        EXPECT_EQ(activeWindow(), logoId) << "the recording's start took the focus from the call";
        EXPECT_TRUE(onDesktop("-root _NET_CURRENT_DESKTOP", "0")) << "the workspace changed";
        if (away == Away::minimised) {
            EXPECT_NE(xprop("-id " + mainId + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos)
                << "the window came back";
        } else {
            EXPECT_TRUE(onDesktop("-id " + mainId + " _NET_WM_DESKTOP", "1")) << "the window came to the call's workspace";
        }
        world.state().stop(true);
        world.state().waitForBackgroundWork();
        settleFor(500);
        EXPECT_EQ(activeWindow(), logoId) << "the recording's end took the focus from the call";
        if (away == Away::minimised) {
            main->showNormal();
        } else {
            test::runCommand("xdotool set_desktop_for_window " + mainId + " 0 >/dev/null 2>&1");
        }
    }

    // Minimised during the next call, the window comes back on that call's notes when the user asks
    // for them from the pill, and takes the typing.
    main->showMinimized();
    ASSERT_TRUE(test::waitUntil([&] {
        return xprop("-id " + mainId + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
    }, 10000));
    ASSERT_TRUE(callApp.focus());
    world.state().start("zoom");
    ASSERT_NE(world.state().session(), nullptr);
    typeInTheCallsNotesFromThePill(world, main, "prazo");
    EXPECT_EQ(xprop("-id " + mainId + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

TEST(PanelOnDisplay, ADoubleClickOnTheRecordingButtonsActsOnceAndOnNothingThatTakesTheirPlace) {
    test::XDisplay display({.windowManager = true, .tray = true});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "PanelOnDisplayInner.*");
}

TEST(PanelOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside PanelOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    world.settings().setAutoRecord(true);
    int windowsOpened = 0, quits = 0;
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }},
                          {[&] { ++windowsOpened; }, [&] { ++windowsOpened; }, [&] { ++windowsOpened; },
                           [&] { ++quits; }, [&] { ++windowsOpened; }});
    shell.installModelHooks();
    TrayPanel tray;
    shell.attach(&tray);
    MenuPanel* panel = tray.panel();

    // The button a double click lands on goes with its first click, and the panel shows other
    // rows there before the second: the second must act on none of them.
    enum class Press { stop, discard, record };
    struct Case {
        const char* name;
        Press press;
        const char* title;  // of the running recording; a long one makes a taller card
    };
    const Case cases[] = {
        {"Parar", Press::stop, "Retro"},
        {"Parar, título em duas linhas", Press::stop,
         "Planejamento trimestral do time de produto com a diretoria e os parceiros"},
        {"Apagar", Press::discard, "Retro"},
        {"Gravar agora", Press::record, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id;
        if (c.press != Press::record) {
            world.state().start("manual");
            ASSERT_TRUE(world.state().recording());
            id = world.state().session()->meeting().id;
            if (auto* card = qobject_cast<RecordingCard*>(panel->recordingCard())) card->setTitle(c.title);
            shell.refresh();
        }
        tray.showPanel();
        ASSERT_TRUE(test::waitUntil([&] { return tray.popup()->isVisible(); }));
        // Mapped and placed before the pointer goes there (the X server has the panel where it was
        // put), and its buttons take clicks again after the recording's change moved its rows.
        const unsigned long popupId = tray.popup()->winId();
        ASSERT_TRUE(test::waitUntil([&] {
            return serverPosition(popupId) == tray.popup()->pos() && !panel->testAttribute(Qt::WA_TransparentForMouseEvents);
        })) << "the X server has the panel at " << serverPosition(popupId).x() << "," << serverPosition(popupId).y();
        QAbstractButton* button = nullptr;
        if (c.press == Press::record) {
            button = panel->startButton();
        } else {
            auto* card = qobject_cast<RecordingCard*>(panel->recordingCard());
            ASSERT_NE(card, nullptr);
            button = c.press == Press::stop ? static_cast<QAbstractButton*>(card->stopButton())
                                            : static_cast<QAbstractButton*>(card->discardButton());
        }
        ASSERT_TRUE(button->isVisible());
        const QPoint target = button->mapToGlobal(button->rect().center());
        test::runCommand("xdotool mousemove " + std::to_string(target.x()) + " " + std::to_string(target.y()) +
                         " click --repeat 2 --delay 150 1 >/dev/null 2>&1 &");
        const bool wantRecording = c.press == Press::record;
        ASSERT_TRUE(test::waitUntil([&] { return world.state().recording() == wantRecording; }, 10000))
            << "the first click did not reach the button";
        const std::string after = wantRecording ? world.state().session()->meeting().id : "";
        // The second click and whatever it set off.
        test::waitUntil([] { return false; }, 1500);
        world.state().waitForBackgroundWork();

        EXPECT_EQ(world.state().recording(), wantRecording);
        if (wantRecording) {
            EXPECT_EQ(world.state().session()->meeting().id, after) << "the second click stopped it";
        }
        EXPECT_TRUE(world.settings().autoRecord()) << "the second click switched automatic recording off";
        EXPECT_EQ(windowsOpened, 0) << "the second click opened a window";
        EXPECT_EQ(quits, 0) << "the second click quit the app";
        if (c.press == Press::stop) {
            EXPECT_TRUE(world.stored(id)) << "the stopped recording was not kept";
        } else if (c.press == Press::discard) {
            EXPECT_FALSE(world.stored(id)) << "the discarded recording was kept";
        }

        tray.hidePanel();
        if (world.state().recording()) world.state().stop(true);
        world.state().waitForBackgroundWork();
        world.settings().setAutoRecord(true);
        windowsOpened = quits = 0;
    }
}

// Starts trayer as the display's tray host, a process the inner test stops and starts again
// (given its pid in SONAVEL_UI_TRAYER), then runs the inner test.
void runInnerBesideTrayer(test::XDisplay& display, const std::string& filter) {
    const pid_t trayer = display.spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                        "120", "--heighttype", "pixel", "--height", "24", "--transparent", "false"});
    ASSERT_GT(trayer, 0);
    ASSERT_TRUE(test::pollUntil([&] { return display.run("xdotool search --class trayer >/dev/null 2>&1") == 0; },
                                std::chrono::seconds(20), std::chrono::milliseconds(100)))
        << "trayer did not start";
    runInner(display, filter, "SONAVEL_UI_TRAYER=" + std::to_string(trayer));
}

// The tray's host goes while the app runs (the desktop's panel crashes, a tray extension is turned
// off): with the icon gone, "Sair" and "Ajustes…" were in no window. The main window, opened from
// the launcher, carries the panel until a tray hosts the icon again.
TEST(TrayHostGoneOnDisplay, WhenTheTraysHostGoesTheMainWindowCarriesThePanelUntilOneComesBack) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInnerBesideTrayer(display, "TrayHostGoneOnDisplayInner.*");
}

TEST(TrayHostGoneOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside TrayHostGoneOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::HeldProcess trayer(std::atoi(std::getenv("SONAVEL_UI_TRAYER")), "trayer");
    ASSERT_TRUE(trayer.held());
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    AppDelegate delegate({[] {}, [] { return true; }, [](const std::string&) {}});
    showMeetingsOfEveryKind(delegate, world);
    int quits = 0, settingsOpened = 0;
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }},
                          {[&delegate] { delegate.showMain(); }, [] {}, [&] { ++settingsOpened; }, [&] { ++quits; },
                           [] {}});
    shell.installModelHooks();
    TrayPanel tray;
    shell.attach(&tray);
    delegate.setMainWindowPanel([&shell] {
        auto* panel = new MenuPanel;
        shell.attach(panel);
        return panel;
    });
    delegate.followTray(&tray);
    ASSERT_TRUE(test::waitUntil([&] { return tray.hosted(); }, 20000)) << "the tray never hosted the icon";
    delegate.launch(/*launchedAtLogin=*/true);
    settleFor(200);
    EXPECT_EQ(delegate.mainWindow(), nullptr) << "a login launch with a tray opened a window";

    ASSERT_TRUE(trayer.signal(SIGTERM));
    ASSERT_TRUE(test::waitUntil([&] { return delegate.mainWindowCarriesPanel(); }, 30000))
        << "the host went and the app did not see it";
    delegate.reopen();  // the launcher
    QWidget* window = nullptr;
    MenuPanel* panel = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        window = delegate.mainWindow();
        panel = window ? window->findChild<MenuPanel*>() : nullptr;
        return window && window->isVisible() && panel && panel->isVisible() && QApplication::activeWindow() == window;
    }, 20000)) << "the main window did not open with the panel";
    settleFor(500);
    auto click = [](QWidget* row) {
        const QPoint at = row->mapToGlobal(row->rect().center());
        test::runCommand("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
    };
    ASSERT_TRUE(panel->settingsRow()->isVisible());
    click(panel->settingsRow());
    EXPECT_TRUE(test::waitUntil([&] { return settingsOpened == 1; }, 10000)) << "\"Ajustes…\" was not reached";
    ASSERT_TRUE(panel->quitRow()->isVisible());
    click(panel->quitRow());
    EXPECT_TRUE(test::waitUntil([&] { return quits == 1; }, 10000)) << "\"Sair\" was not reached";
    window->grab().save(QString::fromStdString((test::artefactDir() / "main-window-after-tray-host-went.png").string()));

    // A tray comes back: it hosts the icon, and takes the panel back from the window.
    std::string pid;
    test::runCommand("trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 "
                     "--transparent false >/dev/null 2>&1 & echo $!",
                     &pid);
    test::HeldProcess again(std::atoi(pid.c_str()), "trayer");
    ASSERT_TRUE(again.held());
    EXPECT_TRUE(test::waitUntil([&] { return !delegate.mainWindowCarriesPanel() && !panel->isVisible(); }, 30000))
        << "the tray came back and the window kept the panel";
    EXPECT_EQ(window->findChildren<MenuPanel*>().size(), 1);
    again.signal(SIGTERM);
}

// 1366 x 768 at a display scale of 2 is 384 high, lower than the panel during a call: its foot
// ("Ajustes…", "Sair") ran past the screen's bottom. It scrolls, and the keys bring each row into
// sight.
TEST(PanelSmallScreenOnDisplay, OnAScreenLowerThanThePanelItScrollsToTheRowTheKeysReach) {
    test::XDisplay display({.windowManager = true, .tray = true, .width = 1366, .height = 768});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "PanelSmallScreenOnDisplayInner.*", "SONAVEL_UI_SCALE=2");
}

TEST(PanelSmallScreenOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside PanelSmallScreenOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }},
                          {[] {}, [] {}, [] {}, [] {}, [] {}});
    shell.installModelHooks();
    TrayPanel tray;
    shell.attach(&tray);
    MenuPanel* panel = tray.panel();
    world.state().start("manual");
    ASSERT_TRUE(world.state().recording());
    if (auto* card = qobject_cast<RecordingCard*>(panel->recordingCard()))
        card->setTitle("Planejamento trimestral do time de produto com a diretoria e os parceiros");
    shell.refresh();
    tray.showPanel();
    ASSERT_TRUE(test::waitUntil([&] { return tray.popup()->isVisible(); }));
    settleFor(700);
    const QRect screen = tray.popup()->screen()->availableGeometry();
    ASSERT_LE(screen.height(), 400) << "the display scale did not take";
    ASSERT_GT(panel->height(), screen.height()) << "the panel fits: nothing to scroll";
    const QRect popup(tray.popup()->mapToGlobal(QPoint(0, 0)), tray.popup()->size());
    EXPECT_TRUE(screen.contains(popup)) << "the panel runs past the screen: " << popup.y() << "+" << popup.height();
    // What is in sight: inside the popup and on the screen.
    auto inSight = [&](QWidget* row) {
        const QRect at(row->mapToGlobal(QPoint(0, 0)), row->size());
        return popup.contains(at) && screen.contains(at);
    };
    tray.popup()->activateWindow();
    ASSERT_TRUE(test::waitUntil([&] { return QApplication::activePopupWidget() == tray.popup(); }));
    QWidget* reached = nullptr;
    std::vector<std::string> outOfSight;
    QWidget* const quit = panel->quitRow();
    for (int i = 0; i < 12 && reached != quit; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : tray.popup(), Qt::Key_Tab);
        settleFor(100);
        reached = QApplication::focusWidget();
        if (reached && !inSight(reached)) outOfSight.push_back(reached->metaObject()->className());
    }
    EXPECT_EQ(reached, quit) << "Tab never reached \"Sair\"";
    for (const std::string& row : outOfSight) ADD_FAILURE() << row << " has the keys out of sight";
    tray.popup()->grab().save(QString::fromStdString((test::artefactDir() / "panel-on-384-high.png").string()));
    tray.hidePanel();
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

TEST(TrayOnDisplay, ADoubleClickOnTheIconLeavesThePanelOpenAndAClickClosesIt) {
    test::XDisplay display({.windowManager = true, .tray = true});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "TrayOnDisplayInner.*");
}

TEST(TrayOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside TrayOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    TrayPanel tray;
    // Embedded by the tray host, and settled where it sits.
    QRect icon;
    ASSERT_TRUE(test::waitUntil([&] {
        const QRect now = tray.icon()->geometry();
        const bool settled = now.isValid() && !now.isEmpty() && now == icon;
        icon = now;
        if (!settled) test::waitUntil([] { return false; }, 300);
        return settled;
    }, 30000)) << "the icon was never placed";
    auto click = [&](int times) {
        test::runCommand("xdotool mousemove " + std::to_string(icon.center().x()) + " " +
                         std::to_string(icon.center().y()) + " click --repeat " + std::to_string(times) +
                         " --delay 150 1 >/dev/null 2>&1");
        // Whatever the clicks set off has happened.
        test::waitUntil([] { return false; }, 1500);
    };
    click(2);
    EXPECT_TRUE(tray.popup()->isVisible()) << "a double click on the icon left no panel";
    // A click on the icon while the panel is open closes it, and the next one opens it again.
    click(1);
    EXPECT_FALSE(tray.popup()->isVisible());
    click(1);
    EXPECT_TRUE(tray.popup()->isVisible());
    tray.hidePanel();
}

// What the tray shows through a call: the recording glyph from the start to the stop, and the
// plain one again after it; a start that fails leaves the plain glyph and the panel's start group.
TEST(TrayIconOnDisplay, TheIconShowsTheRecordingFromItsStartToItsStopAndNotAfterAFailedStart) {
    test::XDisplay display({.windowManager = true, .tray = true});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "TrayIconOnDisplayInner.*");
}

TEST(TrayIconOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside TrayIconOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }}, {});
    shell.installModelHooks();
    TrayPanel tray;
    shell.attach(&tray);
    QRect icon;
    ASSERT_TRUE(test::waitUntil([&] {
        const QRect now = tray.icon()->geometry();
        const bool settled = now.isValid() && !now.isEmpty() && now == icon;
        icon = now;
        if (!settled) test::waitUntil([] { return false; }, 300);
        return settled;
    }, 30000)) << "the icon was never placed";
    // The icon is drawn again once it sits in the tray (its ink follows the tray's background).
    settleFor(2500);
    auto shown = [&] {
        return QGuiApplication::primaryScreen()->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height()).toImage();
    };
    const QImage idle = shown();
    ASSERT_FALSE(idle.isNull());
    auto showsIdle = [&] { return shown() == idle; };

    world.state().start("manual");
    ASSERT_TRUE(world.state().recording());
    EXPECT_TRUE(test::waitUntil([&] { return !showsIdle(); }, 10000)) << "the icon does not show the recording";
    world.state().stop(false);
    world.state().waitForBackgroundWork();
    EXPECT_TRUE(test::waitUntil(showsIdle, 10000)) << "the icon still shows a recording after the stop";

    world.state().services().makeSession = [](const Meeting&) -> std::unique_ptr<RecordingSession> {
        throw std::runtime_error("o microfone não abriu");
    };
    tray.showPanel();
    ASSERT_TRUE(test::waitUntil([&] { return tray.popup()->isVisible(); }));
    static_cast<QAbstractButton*>(tray.panel()->startButton())->click();
    settleFor(1000);
    EXPECT_FALSE(world.state().recording());
    EXPECT_TRUE(showsIdle()) << "a start that failed shows a recording";
    EXPECT_EQ(tray.panel()->recordingCard(), nullptr);
    EXPECT_TRUE(tray.panel()->startButton()->isVisible()) << "no way to try again from the panel";
    tray.hidePanel();
}

// The tray's host restarts during a call (the desktop's panel crashed and came back): the icon goes
// back into the new tray still showing the recording, and its panel still holds the call's card.
TEST(TrayRestartOnDisplay, TheIconComesBackInTheNewTrayShowingTheRecording) {
    test::XDisplay display({.windowManager = true, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInnerBesideTrayer(display, "TrayRestartOnDisplayInner.*");
}

TEST(TrayRestartOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside TrayRestartOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::HeldProcess trayer(std::atoi(std::getenv("SONAVEL_UI_TRAYER")), "trayer");
    ASSERT_TRUE(trayer.held());
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }}, {});
    shell.installModelHooks();
    TrayPanel tray;
    shell.attach(&tray);
    // Where the icon sits once the tray has placed it, and what the screen shows there.
    auto placed = [&] {
        QRect icon;
        EXPECT_TRUE(test::waitUntil([&] {
            const QRect now = tray.icon()->geometry();
            const bool settled = now.isValid() && !now.isEmpty() && now == icon;
            icon = now;
            if (!settled) test::waitUntil([] { return false; }, 300);
            return settled;
        }, 30000)) << "the icon was never placed";
        // Drawn again once it sits in the tray (its ink follows the tray's background).
        settleFor(2500);
        return icon;
    };
    auto shown = [](const QRect& icon) {
        return QGuiApplication::primaryScreen()->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height()).toImage();
    };
    QRect icon = placed();
    const QImage idle = shown(icon);
    ASSERT_FALSE(idle.isNull());
    world.state().start("manual");
    ASSERT_TRUE(world.state().recording());
    ASSERT_TRUE(test::waitUntil([&] { return shown(icon) != idle; }, 10000)) << "the icon does not show the recording";
    const QImage recording = shown(icon);

    ASSERT_TRUE(trayer.signal(SIGTERM));
    ASSERT_TRUE(test::waitUntil([&] { return test::runCommand("xdotool search --class trayer >/dev/null 2>&1") != 0; }, 20000));
    std::string pid;
    test::runCommand("trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 24 "
                     "--transparent false >/dev/null 2>&1 & echo $!",
                     &pid);
    test::HeldProcess again(std::atoi(pid.c_str()), "trayer");
    ASSERT_TRUE(again.held());
    icon = placed();
    EXPECT_TRUE(test::waitUntil([&] { return shown(icon) == recording; }, 10000))
        << "the new tray shows no recording";
    tray.showPanel();
    ASSERT_TRUE(test::waitUntil([&] { return tray.popup()->isVisible(); }));
    EXPECT_NE(tray.panel()->recordingCard(), nullptr);
    tray.hidePanel();
    world.state().stop(true);
    world.state().waitForBackgroundWork();
    EXPECT_TRUE(test::waitUntil([&] { return shown(icon) == idle; }, 10000)) << "the new tray still shows a recording";
    again.signal(SIGTERM);
}

TEST(TrayHostOnDisplay, TheIconInkIsTheForegroundTheTrayHostAsksFor) {
    test::XDisplay display({.windowManager = false, .tray = false});
    ASSERT_TRUE(display.ok()) << display.error();
    runInner(display, "TrayHostOnDisplayInner.*");
}

TEST(TrayHostOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside TrayHostOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    EXPECT_EQ(platform::WindowManager::trayForeground(), std::nullopt) << "no tray host yet";

    // A tray host of our own: it owns the tray selection and states its colours, 16 bits each
    // (foreground first, then the error, warning and success colours).
    xcb_connection_t* host = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(host), 0);
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(host, xcb_intern_atom(host, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(host)).data;
    const xcb_window_t manager = xcb_generate_id(host);
    xcb_create_window(host, XCB_COPY_FROM_PARENT, manager, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const uint32_t colors[12] = {0x1234, 0x3456, 0x5678, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0};
    xcb_change_property(host, XCB_PROP_MODE_REPLACE, manager, atom("_NET_SYSTEM_TRAY_COLORS"), XCB_ATOM_CARDINAL, 32,
                        12, colors);
    xcb_set_selection_owner(host, manager, atom("_NET_SYSTEM_TRAY_S0"), XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(host, xcb_get_input_focus(host), nullptr));  // the server has it all

    EXPECT_EQ(platform::WindowManager::trayForeground(), QColor(0x12, 0x34, 0x56));

    // A host that states no colours: none.
    xcb_delete_property(host, manager, atom("_NET_SYSTEM_TRAY_COLORS"));
    std::free(xcb_get_input_focus_reply(host, xcb_get_input_focus(host), nullptr));
    EXPECT_EQ(platform::WindowManager::trayForeground(), std::nullopt);
    xcb_disconnect(host);
}

// The display goes away (the X server ends: a crash of the display, a logout that takes it down
// first). The toolkit ends the process then: what the user typed since it was last stored went
// with it, the call's notes since the last tick as a finished meeting's being typed, and the
// process's objects were torn down under the recording's threads. Now the typing is stored first,
// a recording's row stays the recording's for the next start to take up, and the process ends by
// itself.
TEST(DisplayLostOnDisplay, WhatTheUserTypedIsStoredBeforeTheAppEnds) {
    struct Case {
        const char* what;
        bool recording;
    };
    for (const Case& c : {Case{"the call's notes", true}, Case{"a finished meeting's notes", false}}) {
        SCOPED_TRACE(c.what);
        test::XDisplay display({.windowManager = true, .tray = false});
        ASSERT_TRUE(display.ok()) << display.error();
        test::TempDir report;
        const std::filesystem::path said = report / "said";
        const pid_t app = display.spawn({std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=DisplayLostOnDisplayInner.*"},
                                        {{"SONAVEL_UI_INNER", "1"},
                                         {"SONAVEL_UI_KEEP_PLATFORM", "1"},
                                         {"SONAVEL_UI_REPORT", said.string()},
                                         {"SONAVEL_UI_RECORDING", c.recording ? "1" : "0"},
                                         {"QT_QPA_PLATFORM", "xcb"},
                                         {"ASAN_OPTIONS", "detect_leaks=0:detect_stack_use_after_return=1"}});
        ASSERT_GT(app, 0);
        std::string line;
        const bool ready = test::pollUntil([&] {
            line = test::readFile(said);
            return line.find('\n') != std::string::npos;
        }, std::chrono::seconds(120), std::chrono::milliseconds(100));
        int status = 0;
        if (!ready) {
            ::kill(app, SIGKILL);
            ::waitpid(app, &status, 0);
            ADD_FAILURE() << "the app did not come up";
            continue;
        }
        const std::string folder = line.substr(0, line.find('\t'));
        const std::string id = line.substr(line.find('\t') + 1, line.find('\n') - line.find('\t') - 1);
        display.killServer();
        const bool ended = test::pollUntil([&] { return ::waitpid(app, &status, WNOHANG) == app; },
                                           std::chrono::seconds(60), std::chrono::milliseconds(100));
        if (!ended) {
            ::kill(app, SIGKILL);
            ::waitpid(app, &status, 0);
        }
        EXPECT_TRUE(ended) << "the app went on without its display";
        EXPECT_TRUE(WIFEXITED(status)) << "the app crashed, signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        {
            Store stored(std::filesystem::path(folder) / "sonavel.sqlite", std::filesystem::path(folder) / "meetings");
            const std::optional<Meeting> m = stored.meeting(id);
            ASSERT_TRUE(m) << "no stored row";
            EXPECT_NE(m->notes.find("ligar para o fornecedor amanhã"), std::string::npos) << "stored: " << m->notes;
            if (c.recording) {
                EXPECT_EQ(m->status, MeetingStatus::recording) << "the next start takes it up as cut short";
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

TEST(DisplayLostOnDisplayInner, Run) {
    if (!inner()) GTEST_SKIP() << "runs inside DisplayLostOnDisplay";
    test::ensureApplication();
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    const bool recording = std::string(std::getenv("SONAVEL_UI_RECORDING") ? std::getenv("SONAVEL_UI_RECORDING") : "") == "1";
    auto* world = new test::MeetingWorld;  // left to the process's end, as the app's are
    world->add(test::meetingsOfEveryKind(sonavel::now()));
    AppState& state = world->state();
    SonavelApp::endWhenTheDisplayGoes(state);
    if (recording) state.start("manual");
    MainView::Hooks hooks;
    hooks.signedIn = [] { return true; };
    auto* view = new MainView(state, hooks);
    view->resize(MainView::width, MainView::height);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view, 10000));
    QPlainTextEdit* editor = nullptr;
    std::string id;
    if (recording) {
        ASSERT_TRUE(state.recording());
        id = state.session()->meeting().id;
        if (auto* live = qobject_cast<LiveView*>(view->detail())) editor = live->notesEditor();
    } else {
        id = "done";
        view->setSelection(id);
        if (MeetingDetail* pane = view->meetingDetail()) {
            pane->setNotesOpen(true);
            editor = pane->notesTab()->editor();
        }
    }
    ASSERT_NE(editor, nullptr);
    // Typed after the row was last stored: no tick since, the pane still open.
    test::typeText(editor, QStringLiteral(" ligar para o fornecedor amanhã"));
    const char* report = std::getenv("SONAVEL_UI_REPORT");
    ASSERT_NE(report, nullptr);
    {
        std::ofstream out(std::string(report) + ".part");
        out << world->folder().string() << "\t" << id << "\n";
    }
    std::filesystem::rename(std::string(report) + ".part", report);
    QApplication::exec();
    FAIL() << "the app went on after its display ended";
}

}  // namespace
}  // namespace sonavel
