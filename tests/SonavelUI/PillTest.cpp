#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <optional>
#include <vector>

#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Pill/RecordingPill.h"
#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Theme/LevelMeter.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/ShellController.h"
#include "MeetingWorld.h"
#include "UITest.h"

namespace sonavel {
namespace {

TEST(PillView, MeterShowsTheLouderTrack) {
    struct Case {
        float mic, call, shown;
    } cases[] = {{0.0f, 0.2f, 0.2f}, {0.3f, 0.1f, 0.3f}, {0.0f, 0.0f, 0.0f}};
    for (const Case& c : cases) EXPECT_EQ(PillView::shownLevel(c.mic, c.call), c.shown);
}

TEST(PillView, LongTitleIsCutWhileClockMeterAndButtonsKeepTheirSizes) {
    test::ensureApplication();
    for (const char* title : {"Weekly sync",
                              "Revisão trimestral de resultados com a diretoria, os parceiros de Lisboa e o time todo"}) {
        for (Appearance appearance : {Appearance::light, Appearance::dark}) {
            PillView pill(title, sonavel::now());
            Theme::setWindowAppearance(&pill, appearance);
            test::showOffscreen(&pill);
            const bool longTitle = std::string(title).size() > 20;
            const QImage image = test::grabToArtefact(
                &pill, std::string("pill-") + (longTitle ? "long-" : "") + (appearance == Appearance::dark ? "dark" : "light"));
            EXPECT_EQ(pill.size(), QSize(360, 44));
            EXPECT_EQ(pill.titleLabel()->isTruncated(), longTitle);
            EXPECT_EQ(pill.clock()->width(), pill.clock()->naturalWidth());
            EXPECT_EQ(pill.meter()->size(), QSize(70, 12));
            EXPECT_EQ(pill.stopButton()->size(), QSize(24, 24));
            EXPECT_EQ(pill.notesButton()->toolTip(), "Abrir as notas");
            EXPECT_EQ(pill.stopButton()->toolTip(), "Parar a gravação");
            EXPECT_EQ(pill.notesButton()->focusPolicy(), Qt::NoFocus);
            // All inside the capsule, in order.
            EXPECT_LT(pill.titleLabel()->geometry().right(), pill.meter()->geometry().left() - 3);
            EXPECT_LE(pill.stopButton()->geometry().right(), 360 - 14);
            // A dark capsule in both appearances.
            const QColor middle = image.pixelColor(180, 3);
            EXPECT_LT(middle.lightness(), 60) << "capsule colour";
        }
    }
}

TEST(RecordingPill, ReappearsWhereItWasLeftWithTheNewRecording) {
    test::ensureApplication();
    RecordingPill& pill = RecordingPill::shared();
    PillView* first = pill.show("Primeira", sonavel::now() - std::chrono::seconds(42));
    ASSERT_TRUE(pill.visible());
    QWidget* window = pill.window();
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(window->size(), QSize(360, 44));
    // From the recording's origin, not from the pill's showing (a loaded machine may add a second).
    EXPECT_TRUE(first->clock()->text() == "00:00:42" || first->clock()->text() == "00:00:43")
        << first->clock()->text().toStdString();

    QSignalSpy stop(&pill, &RecordingPill::stopRequested), notes(&pill, &RecordingPill::openNotesRequested);
    static_cast<QAbstractButton*>(first->stopButton())->click();
    static_cast<QAbstractButton*>(first->notesButton())->click();
    EXPECT_EQ(stop.count(), 1);
    EXPECT_EQ(notes.count(), 1);

    window->move(123, 456);  // the user dragged it
    pill.hide();
    EXPECT_FALSE(pill.visible());
    PillView* second = pill.show("Segunda", sonavel::now());
    EXPECT_EQ(pill.window(), window);
    EXPECT_EQ(window->pos(), QPoint(123, 456));
    // From its first frame the pill shows the new recording alone, in its place: the last one's
    // view (its title, its buttons) is not drawn over it until the event loop gets round to it.
    window->grab();
    EXPECT_EQ(second->geometry(), QRect(0, 0, 360, 44));
    for (PillView* view : window->findChildren<PillView*>())
        EXPECT_TRUE(view == second || !view->isVisibleTo(window)) << "the last recording's view still shows";
    EXPECT_EQ(second->titleLabel()->text(), "Segunda");
    EXPECT_TRUE(second->clock()->text() == "00:00:00" || second->clock()->text() == "00:00:01")
        << second->clock()->text().toStdString();
    static_cast<QAbstractButton*>(second->stopButton())->click();
    EXPECT_EQ(stop.count(), 2) << "the new view's buttons reach the pill";
    pill.hide();
}

// The call check brings the pill up at the top of the screen, where the user may be clicking as it
// comes (a browser's tabs, a call app's controls): that click stopped the recording that had just
// begun, and the call went unrecorded. Where the next call's recording took the last one's place in
// the same moment, the click meant for the last one stopped the new one. A moment later the
// buttons take clicks as usual.
TEST(RecordingPill, AClickAsThePillComesUpStopsNothingAndOneAMomentLaterStops) {
    test::ensureApplication();
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }}, {});
    shell.installModelHooks();
    RecordingPill& pill = RecordingPill::shared();
    // Where the screen shows the stop button, through the window, as a person's click comes.
    auto clickStop = [&] {
        QWidget* window = pill.window();
        QWidget* stop = pill.view()->stopButton();
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          stop->mapTo(window, stop->rect().center()));
    };
    enum class Comes { asTheCallStarts, inTheLastRecordingsPlace };
    for (Comes comes : {Comes::asTheCallStarts, Comes::inTheLastRecordingsPlace}) {
        SCOPED_TRACE(comes == Comes::asTheCallStarts ? "the call starts" : "the next call takes the last one's place");
        if (comes == Comes::inTheLastRecordingsPlace) {
            world.state().start("Zoom");
            ASSERT_TRUE(test::waitUntil([&] { return pill.view()->takesClicks(); }));
            // As the call check does when another call app takes the microphone.
            world.state().stop(false);
        }
        world.state().start("Google Meet");
        ASSERT_TRUE(world.state().recording());
        ASSERT_TRUE(pill.visible());
        const std::string id = world.state().session()->meeting().id;
        clickStop();
        ASSERT_TRUE(world.state().recording()) << "the click as the pill came up stopped the recording";
        EXPECT_EQ(world.state().session()->meeting().id, id);
        ASSERT_TRUE(test::waitUntil([&] { return pill.view()->takesClicks(); })) << "the buttons never take clicks";
        clickStop();
        EXPECT_FALSE(world.state().recording()) << "a click a moment later did not stop the recording";
        EXPECT_FALSE(pill.visible());
        world.state().waitForBackgroundWork();
    }
}

TEST(RecordingPill, FirstPlacementIsTopCentreOfTheAvailableArea) {
    EXPECT_EQ(RecordingPill::initialPosition(QRect(0, 27, 1920, 1053), 360), QPoint(780, 37));
    EXPECT_EQ(RecordingPill::initialPosition(QRect(1920, 0, 1280, 1024), 360), QPoint(2380, 10));
}

// The pill was on a second screen, dragged there or placed there at its first show, and that
// screen was unplugged: X11 leaves the window where it was, and the pill stayed out of sight for
// every later call (no clock, no stop button) until the app was restarted. Left across the two
// screens, or by an edge of a screen later made smaller, it came back with its buttons cut off.
TEST(RecordingPill, ComesBackWholeOnAScreenWhenItsScreenWentOrShrank) {
    const QList<QRect> one = {QRect(0, 0, 1920, 1080)};
    const QList<QRect> two = {QRect(0, 27, 1920, 1053), QRect(1920, 0, 1280, 1024)};
    const std::optional<QPoint> first;  // its first placement, on the pointer's screen
    struct Case {
        const char* what;
        QRect frame;
        QList<QRect> screens;
        std::optional<QPoint> at;
    };
    for (const Case& c : std::vector<Case>{
             {"where it starts", QRect(780, 37, 360, 44), one, QPoint(780, 37)},
             {"on the second screen", QRect(2380, 10, 360, 44), two, QPoint(2380, 10)},
             {"across both screens", QRect(1700, 37, 360, 44), two, QPoint(1700, 37)},
             {"dragged onto the top bar", QRect(780, 0, 360, 44), one, QPoint(780, 0)},
             {"its screen unplugged", QRect(2380, 10, 360, 44), one, first},
             // Its buttons were on the screen that went: it comes in whole at the edge.
             {"across both, the second unplugged", QRect(1700, 37, 360, 44), one, QPoint(1560, 37)},
             {"most of it past the edge", QRect(1800, 37, 360, 44), one, first},
             {"past the bottom of a screen made smaller", QRect(780, 1050, 360, 44), one, QPoint(780, 1036)},
             {"below a screen made smaller", QRect(780, 1200, 360, 44), one, first},
             {"past the left edge", QRect(-100, 37, 360, 44), one, QPoint(0, 37)},
             {"beyond the left edge", QRect(-400, 37, 360, 44), one, first},
             {"left of the second screen, the first unplugged", QRect(1700, 37, 360, 44),
              QList<QRect>{QRect(1920, 0, 1280, 1024)}, first},
         }) {
        SCOPED_TRACE(c.what);
        const std::optional<QPoint> at = RecordingPill::keptPosition(c.frame, c.screens);
        ASSERT_EQ(at.has_value(), c.at.has_value());
        if (at) {
            EXPECT_EQ(*at, *c.at) << at->x() << "," << at->y();
        }
    }

    test::ensureApplication();
    RecordingPill& pill = RecordingPill::shared();
    pill.show("Primeira", sonavel::now());
    QWidget* window = pill.window();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint home = RecordingPill::initialPosition(area, PillView::pillWidth);

    // Left where a screen to the right was; the next call's pill is seen again.
    window->move(area.right() + 400, area.top() + 10);
    pill.hide();
    pill.show("Segunda", sonavel::now());
    EXPECT_EQ(window->pos(), home);

    // A place on the screen is kept, as the user left it.
    window->move(area.left() + 40, area.top() + 60);
    pill.hide();
    pill.show("Terceira", sonavel::now());
    EXPECT_EQ(window->pos(), QPoint(area.left() + 40, area.top() + 60));

    // Left running past the screen's edge, its stop button out of sight: the next call's pill is
    // whole, at that edge.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    window->move(screen.right() + 1 - PillView::pillWidth + 100, area.top() + 60);
    pill.hide();
    pill.show("Quarta", sonavel::now());
    EXPECT_EQ(window->pos(), QPoint(screen.right() + 1 - PillView::pillWidth, area.top() + 60));
    EXPECT_TRUE(screen.contains(QRect(pill.view()->stopButton()->mapToGlobal(QPoint(0, 0)),
                                      pill.view()->stopButton()->size())));

    // The screen goes during the call: the pill follows the screens that remain. (The offscreen
    // platform cannot unplug its screen; the signal it would send stands in.)
    window->move(area.right() + 400, area.top() + 10);
    emit qApp->screenRemoved(QGuiApplication::primaryScreen());
    ASSERT_TRUE(test::waitUntil([&] { return window->pos() == home; })) << window->x() << "," << window->y();
    EXPECT_TRUE(pill.visible());
    pill.hide();
}

}  // namespace
}  // namespace sonavel
