// The views a user has in front of them during a call: labels that fit, a keyboard that starts no
// recording, nothing slow on the main thread, and the details that make them read right.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextCursor>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <optional>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "MeetingWorld.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Onboarding/OnboardingView.h"
#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Session/Processor.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/AppDelegate.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/MenuPanelModel.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/PanelRow.h"
#include "Sonavel/Views/RecordingCard.h"
#include "Sonavel/Views/ShellController.h"
#include "Sonavel/Views/Sidebar.h"
#include "Sonavel/Views/TabBar.h"
#include "Sonavel/Views/TranscriptTab.h"
#include "Sonavel/Views/TrayPanel.h"
#include "UITest.h"

namespace sonavel {
namespace {

const QString shortTitle = QStringLiteral("Daily");
const QString longTitle =
    QStringLiteral("Planejamento trimestral do time de produto com a diretoria, o jurídico e os parceiros de São Paulo");

TextLabel* labelShowing(QWidget* root, const QString& text) {
    for (TextLabel* label : root->findChildren<TextLabel*>())
        if (label->text() == text && label->isVisibleTo(root)) return label;
    return nullptr;
}

// What a widget the keys land on reads as: its accessible name, its text, or its class.
std::string focusName(QWidget* w) {
    if (!w) return std::string("nothing");
    const QString text = w->accessibleName().isEmpty() ? w->property("text").toString() : w->accessibleName();
    return (text.isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : text).toStdString();
}

// Where one Tab (or Shift+Tab) from `from` takes the keys.
std::string focusAfter(QWidget* from, bool back) {
    from->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    QTest::keyClick(from, back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
    QApplication::processEvents();
    return focusName(QApplication::focusWidget());
}

// --- one-line labels at the widths they are shown at

TEST(OneLineLabels, WholeWhenShortAndCutOnlyWhenTooLong) {
    test::ensureApplication();
    test::MeetingWorld world;
    enum class View { sidebarCard, pill, accountLine, panel, recordingCard };
    struct Case {
        const char* what;
        View view;
        int width;          // of the column, panel or window shown
        QString first;      // the label looked at
        QString second;     // the text beside it, when it shares its row
        bool firstWhole;
        bool secondWhole;
        int firstAtLeast;   // the width a cut label still gets
    };
    const QString email = QStringLiteral("ana@exemplo.com");
    const QString longEmail = QStringLiteral("ana.carolina.figueiredo@consultoria-exemplo.com.br");
    const QString status = QStringLiteral("Sincronizado às 10:02");
    const QString longStatus = QStringLiteral("Sincronizado às 10:02 · 12 reuniões enviadas, 3 esperando a conexão");
    const Case cases[] = {
        {"card, narrowest sidebar, short title", View::sidebarCard, 260, shortTitle, {}, true, true, 0},
        // The title takes the card's width up to the meter (the clock below it does not hold it back).
        {"card, narrowest sidebar, long title", View::sidebarCard, 260, longTitle, {}, false, true, 105},
        {"card, ideal sidebar, long title", View::sidebarCard, 290, longTitle, {}, false, true, 135},
        {"card, widest sidebar, long title", View::sidebarCard, 360, longTitle, {}, false, true, 205},
        {"card, title that fits", View::sidebarCard, 290, QStringLiteral("Reunião semanal"), {}, true, true, 0},
        {"pill, short title", View::pill, 360, shortTitle, {}, true, true, 0},
        {"pill, long title", View::pill, 360, longTitle, {}, false, true, 90},
        {"account, both short", View::accountLine, 320, email, status, true, true, 0},
        {"account, long status", View::accountLine, 320, email, longStatus, true, false, 0},
        {"account, long e-mail", View::accountLine, 320, longEmail, status, false, true, 120},
        {"account, both long", View::accountLine, 320, longEmail, longStatus, false, false, 120},
        {"panel, short next call", View::panel, 320, shortTitle, QStringLiteral("modelos prontos"), true, true, 0},
        {"panel, long next call and status", View::panel, 320, longTitle,
         QStringLiteral("Preparando o modelo para o seu computador (na primeira vez leva uns minutos)"), false, false,
         200},
        {"recording card, clock beside GRAVANDO", View::recordingCard, 320, QStringLiteral("GRAVANDO"), {}, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QWidget> root;
        TextLabel* first = nullptr;
        TextLabel* second = nullptr;
        switch (c.view) {
            case View::sidebarCard: {
                // The card in the sidebar's record area, at the column's width.
                auto* sidebar = new Sidebar(world.state());
                root.reset(sidebar);
                world.state().start("manual");
                ASSERT_NE(world.state().session(), nullptr);
                ASSERT_NE(sidebar->liveCard(), nullptr);
                sidebar->liveCard()->setTitle(c.first);
                sidebar->setFixedWidth(c.width);
                sidebar->resize(c.width, 700);
                test::showOffscreen(sidebar);
                first = sidebar->liveCard()->title();
                break;
            }
            case View::pill: {
                auto* pill = new PillView(c.first, sonavel::now());
                root.reset(pill);
                test::showOffscreen(pill);
                first = pill->titleLabel();
                break;
            }
            case View::accountLine:
            case View::panel: {
                auto* panel = new MenuPanel;
                root.reset(panel);
                PanelInputs in;
                in.signedIn = true;
                in.onboarded = true;
                const bool account = c.view == View::accountLine;
                in.nextCall = NextCall{(account ? shortTitle : c.first).toStdString(), sonavel::now()};
                in.engineStatus = account ? std::string("modelos prontos") : c.second.toStdString();
                panel->render(panelContent(in),
                              accountContent({true, (account ? c.first : email).toStdString(),
                                              (account ? c.second : status).toStdString(), false}),
                              true);
                test::showOffscreen(panel);
                ASSERT_EQ(panel->width(), c.width);
                first = labelShowing(panel, c.first);
                second = labelShowing(panel, account ? c.second : QStringLiteral("Transcrição local: ") + c.second);
                ASSERT_NE(second, nullptr);
                break;
            }
            case View::recordingCard: {
                auto* card = new RecordingCard(longTitle, sonavel::now() - std::chrono::seconds(3725));
                root.reset(card);
                card->setFixedWidth(c.width - 32);
                test::showOffscreen(card);
                first = labelShowing(card, c.first);
                EXPECT_LE(card->titleLabel()->heightForWidth(card->titleLabel()->width()),
                          2 * QFontMetrics(card->titleLabel()->textFont()).lineSpacing())
                    << "the title takes two lines at most";
                break;
            }
        }
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->maxLines(), 1);
        EXPECT_EQ(!first->isTruncated(), c.firstWhole) << first->width() << " for " << first->naturalWidth();
        EXPECT_GE(first->width(), c.firstWhole ? first->naturalWidth() : c.firstAtLeast);
        if (second) {
            EXPECT_EQ(!second->isTruncated(), c.secondWhole) << second->width() << " for " << second->naturalWidth();
        }
        if (world.state().session()) world.state().stop(true);
        root.reset();
    }
    world.state().waitForBackgroundWork();
}

TEST(OneLineLabels, TwoTextsShareARowWithoutSqueezingEitherAway) {
    struct Case {
        int available, first, second, wantFirst, wantSecond;
    } cases[] = {
        {300, 100, 80, 100, 80},   // both fit
        {300, 100, 400, 100, 200},  // the short one keeps its width
        {300, 400, 60, 240, 60},
        {300, 400, 400, 150, 150},  // both long: half each
        {0, 50, 50, 0, 0},
    };
    for (const Case& c : cases) {
        const auto [first, second] = TextPair::share(c.available, c.first, c.second);
        EXPECT_EQ(first, c.wantFirst) << c.available << " " << c.first << " " << c.second;
        EXPECT_EQ(second, c.wantSecond) << c.available << " " << c.first << " " << c.second;
    }
}

// --- the keyboard

// Key presses as the keyboard sends them: to whatever has the focus.
void press(Qt::Key key, const QString& text = {}) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "nothing has the keyboard focus";
    QTest::keyClick(target, key, Qt::NoModifier);
    (void)text;
    QApplication::processEvents();
}

void activate(QWidget* window) {
    test::showOffscreen(window);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 5000));
}

MainView::Hooks signedIn() {
    MainView::Hooks hooks;
    hooks.signedIn = [] { return true; };
    return hooks;
}

// The main window of a signed-in user whose store holds a meeting of every kind.
struct SignedInWindow {
    SignedInWindow() : view(stocked(world).state(), signedIn()) {}
    static test::MeetingWorld& stocked(test::MeetingWorld& world) {
        world.add(test::meetingsOfEveryKind(sonavel::now()));
        return world;
    }
    test::MeetingWorld world;
    MainView view;
};

TEST(Keyboard, SpaceInANewMainWindowRecordsNothingAndTheSearchFieldHasTheFocus) {
    test::ensureApplication();
    SignedInWindow window;
    test::MeetingWorld& world = window.world;
    MainView& view = window.view;
    activate(&view);
    EXPECT_EQ(QApplication::focusWidget(), view.sidebar()->searchField()->edit());
    for (int i = 0; i < 3; ++i) press(Qt::Key_Space);
    EXPECT_EQ(world.state().session(), nullptr) << "Space started a recording";

    // Even on the record button itself, Space does nothing; Return presses it.
    CapsuleButton* record = view.sidebar()->recordButton();
    record->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), record);
    press(Qt::Key_Space);
    EXPECT_EQ(world.state().session(), nullptr) << "Space pressed the record button";
    press(Qt::Key_Return);
    EXPECT_NE(world.state().session(), nullptr) << "Return is the main action's key";
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

// The panel opened during a call, used with the keyboard: Tab walks the card's buttons, and
// "Apagar" deletes the recording and its notes with no question. A stray space there (the user
// tabbing on to "Copiar aviso" and typing) must delete nothing; Return still presses it. "Sair",
// passed on the way to the card, ends the recording with the app: the same holds there.
TEST(Keyboard, AStraySpaceOnThePanelsApagarOrSairEndsNothingAndReturnStillDoes) {
    test::ensureApplication();
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    int quits = 0;
    ShellController::Actions actions;
    actions.quit = [&quits] { ++quits; };
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }}, actions);
    QWidget popup;
    auto* layout = new QVBoxLayout(&popup);
    auto* panel = new MenuPanel(&popup);
    layout->addWidget(panel);
    shell.attach(panel);
    world.state().start("manual");
    ASSERT_NE(world.state().session(), nullptr);
    const std::string id = world.state().session()->meeting().id;
    world.state().session()->setNotes("revisar prazo");
    shell.refresh();
    auto* card = qobject_cast<RecordingCard*>(panel->recordingCard());
    ASSERT_NE(card, nullptr);
    activate(&popup);
    // Every button of the card is reached by Tab, and every row shows when it has the keys: without
    // a ring the user could not tell that a space would press "Sair". The walk starts at "Abrir
    // Sonavel" and passes "Sair" on its way round to the card.
    panel->openRow()->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    std::map<QWidget*, QImage> rows;
    for (QWidget* row : std::initializer_list<QWidget*>{panel->autoRecordSwitch(), panel->settingsRow(), panel->quitRow()})
        rows[row] = row->grab().toImage();
    std::set<QWidget*> reached;
    for (int i = 0; i < 40 && QApplication::focusWidget() != card->discardButton(); ++i) {
        press(Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        reached.insert(focused);
        if (rows.count(focused)) {
            EXPECT_TRUE(focused->grab().toImage() != rows[focused])
                << focused->property("text").toString().toStdString() << " looks the same with the keys on it";
        }
        if (focused == panel->quitRow()) {
            press(Qt::Key_Space);
            EXPECT_EQ(quits, 0) << "a space on \"Sair\" quit during the call";
        }
    }
    for (const auto& [row, picture] : rows) {
        EXPECT_TRUE(reached.count(row)) << row->property("text").toString().toStdString() << " never reached by Tab";
        EXPECT_TRUE(row->grab().toImage() == picture) << row->property("text").toString().toStdString() << " kept its ring";
    }
    ASSERT_EQ(QApplication::focusWidget(), card->discardButton()) << "Tab never reached \"Apagar\"";
    EXPECT_TRUE(reached.count(card->stopButton()) && reached.count(card->copyButton()));

    press(Qt::Key_Space);
    ASSERT_NE(world.state().session(), nullptr) << "a space stopped and deleted the recording";
    EXPECT_TRUE(world.stored(id));
    press(Qt::Key_Return);
    EXPECT_EQ(world.state().session(), nullptr) << "Return is the key that presses it";
    world.state().waitForBackgroundWork();
    EXPECT_FALSE(world.stored(id));
    panel->quitRow()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    EXPECT_EQ(quits, 1) << "Return is the key that presses \"Sair\"";
}

// The panel opened during a call, read with the keys: the first Tab lands on the card at the top
// ("Parar", then "Copiar aviso" and "Apagar"), the next ones go down to "Sair" and round again,
// and Shift+Tab walks it back from the bottom. The card is made after the panel, and its buttons
// came after "Sair": the first Tab skipped the card for "Abrir Sonavel", halfway down, and the
// first Shift+Tab landed on "Apagar".
TEST(Keyboard, ThePanelsKeysWalkItFromTopToBottomDuringACall) {
    test::ensureApplication();
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }}, {});
    QWidget popup;
    auto* layout = new QVBoxLayout(&popup);
    auto* panel = new MenuPanel(&popup);
    layout->addWidget(panel);
    shell.attach(panel);
    world.state().start("manual");
    ASSERT_NE(world.state().session(), nullptr);
    shell.refresh();
    auto* card = qobject_cast<RecordingCard*>(panel->recordingCard());
    ASSERT_NE(card, nullptr);
    activate(&popup);

    const std::vector<QWidget*> reads = {card->stopButton(),         card->copyButton(),     card->discardButton(),
                                         panel->openRow(),           panel->autoRecordSwitch(), panel->settingsRow(),
                                         panel->quitRow()};
    // As the panel reads: each one below the last, or beside it on the same row.
    for (std::size_t i = 1; i < reads.size(); ++i) {
        const QPoint a = reads[i - 1]->mapTo(panel, QPoint(0, 0)), b = reads[i]->mapTo(panel, QPoint(0, 0));
        ASSERT_TRUE(b.y() > a.y() || (b.y() == a.y() && b.x() > a.x())) << "fixture: not in reading order at " << i;
    }
    auto name = [](QWidget* w) {
        return w ? (w->accessibleName().isEmpty() ? w->property("text").toString() : w->accessibleName()).toStdString()
                 : std::string("nothing");
    };
    const std::size_t n = reads.size();
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "Shift+Tab" : "Tab");
        // The panel just opened: the keys are on none of its rows yet.
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        QApplication::processEvents();
        std::vector<std::string> walked, expected;
        QWidget* target = &popup;
        for (std::size_t i = 0; i <= n; ++i) {
            QTest::keyClick(target, back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
            QApplication::processEvents();
            target = QApplication::focusWidget();
            walked.push_back(name(target));
            expected.push_back(name(reads[back ? n - 1 - i % n : i % n]));
            if (!target) break;
        }
        EXPECT_EQ(walked, expected);
    }
}

// The main window during a call, read with the keys: the sidebar from its top (the call's card,
// where "Gravar agora" was), the search field and the list, then the call's view, and round to the
// card again. The card is made when the call starts, after the rest of the window, and its place
// in the keys' order was after the list: Tab went from the search field down the list, up to the
// card, then across to the call; Shift+Tab from the search field left the window's sidebar for
// the call's transcript.
TEST(Keyboard, InTheMainWindowDuringACallTheKeysReadTheSidebarFromItsTop) {
    test::ensureApplication();
    SignedInWindow window;
    test::MeetingWorld& world = window.world;
    MainView& view = window.view;
    activate(&view);
    world.state().start("manual");
    ASSERT_NE(world.state().session(), nullptr);
    auto* live = qobject_cast<LiveView*>(view.detail());
    ASSERT_NE(live, nullptr);
    QWidget* card = view.sidebar()->liveCard();
    ASSERT_NE(card, nullptr);
    QWidget* search = view.sidebar()->searchField()->edit();
    ASSERT_LT(card->mapTo(&view, QPoint(0, 0)).y(), search->mapTo(&view, QPoint(0, 0)).y())
        << "fixture: the card stands above the search field";
    EXPECT_EQ(focusAfter(card, false), focusName(search));
    EXPECT_EQ(focusAfter(search, true), focusName(card));
    EXPECT_EQ(focusAfter(live->transcriptScroll(), false), focusName(card)) << "from the call's last stop, round to the top";
    EXPECT_EQ(focusAfter(card, true), focusName(live->transcriptScroll()));
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

// With no tray the main window carries the panel on its right. The pane beside the sidebar (the
// call's view, made as the call starts) came after the panel in the keys' order: Tab went from
// the sidebar into the panel on the far right and only then back to the call's view.
TEST(Keyboard, AWindowCarryingThePanelReadsSidebarCallAndPanelInTurn) {
    test::ensureApplication();
    test::MeetingWorld world;
    world.settings().setOnboarded(true);
    world.add(test::meetingsOfEveryKind(sonavel::now()));
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    ShellController shell(world.state(), world.settings(), nullptr, {[] { return true; }}, {});
    AppDelegate delegate({[] {}, [] { return true; }, [](const std::string&) {}});
    delegate.setMainViewFactory([&world] {
        MainView::Hooks hooks;
        hooks.signedIn = [] { return true; };
        return new MainView(world.state(), hooks);
    });
    delegate.setMainWindowPanel([&shell] {
        auto* panel = new MenuPanel;
        shell.attach(panel);
        return panel;
    });
    delegate.showMain();
    QWidget* window = delegate.mainWindow();
    ASSERT_NE(window, nullptr);
    activate(window);
    auto* main = window->findChild<MainView*>();
    auto* panel = window->findChild<MenuPanel*>();
    ASSERT_TRUE(main && panel);
    world.state().start("manual");
    ASSERT_NE(world.state().session(), nullptr);
    auto* live = qobject_cast<LiveView*>(main->detail());
    ASSERT_NE(live, nullptr);
    auto* card = qobject_cast<RecordingCard*>(panel->recordingCard());
    ASSERT_NE(card, nullptr);
    QWidget* list = nullptr;
    for (auto* view : main->sidebar()->findChildren<QListView*>()) list = view;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(focusAfter(list, false), focusName(live->copyButton()));
    EXPECT_EQ(focusAfter(live->copyButton(), true), focusName(list));
    EXPECT_EQ(focusAfter(live->transcriptScroll(), false), focusName(card->stopButton()));
    EXPECT_EQ(focusAfter(card->stopButton(), true), focusName(live->transcriptScroll()));
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

// The pane under the keyboard goes when a call starts or ends while the user types in it. The
// keys that follow must not land on a button: a Return for the next line of notes pressed
// "Gravar agora" and started a recording right after the call had ended. A button the keys were
// on hands them to the search field.
TEST(Keyboard, APaneReplacedUnderTheKeysHandsThemToNoButton) {
    test::ensureApplication();
    SignedInWindow window;
    test::MeetingWorld& world = window.world;
    MainView& view = window.view;
    activate(&view);
    QLineEdit* search = view.sidebar()->searchField()->edit();

    // Typing a stored meeting's notes when a call is detected.
    MeetingDetail* detail = view.meetingDetail();
    ASSERT_NE(detail, nullptr);
    detail->setNotesOpen(true);
    detail->notesTab()->editor()->setFocus(Qt::MouseFocusReason);
    press(Qt::Key_A);
    world.state().start("Zoom");
    ASSERT_NE(world.state().session(), nullptr);
    auto* live = qobject_cast<LiveView*>(view.detail());
    ASSERT_NE(live, nullptr);
    // Typing goes to no button (and to no search either, see below).
    EXPECT_FALSE(qobject_cast<QAbstractButton*>(QApplication::focusWidget()));
    EXPECT_NE(QApplication::focusWidget(), search);
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    EXPECT_TRUE(world.state().recording()) << "a key meant for the notes stopped the call";

    // Typing the call's notes when the call ends: the keys stay in the same meeting's notes.
    live->notesEditor()->setFocus(Qt::MouseFocusReason);
    press(Qt::Key_B);
    world.state().stop(false);
    ASSERT_EQ(world.state().session(), nullptr);
    ASSERT_NE(view.meetingDetail(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), view.meetingDetail()->notesTab()->editor());
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    EXPECT_EQ(world.state().session(), nullptr) << "a key meant for the notes started a recording";
    world.state().waitForBackgroundWork();
    EXPECT_EQ(world.state().session(), nullptr);

    // The same when the pane's own button started the recording, and with the window in the back
    // (the user in the call's window): the keys come back to the search field.
    view.setSelection(std::nullopt);
    auto* greeting = view.detail()->findChild<CapsuleButton*>();
    ASSERT_NE(greeting, nullptr);
    greeting->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    ASSERT_NE(world.state().session(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), search);
    live = qobject_cast<LiveView*>(view.detail());
    ASSERT_NE(live, nullptr);
    live->stopButton()->setFocus(Qt::TabFocusReason);
    auto* other = new QWidget;
    other->setAttribute(Qt::WA_DeleteOnClose);
    activate(other);
    world.state().stop(false);
    world.state().waitForBackgroundWork();
    other->close();
    activate(&view);
    EXPECT_EQ(QApplication::focusWidget(), search);
    press(Qt::Key_Return);
    EXPECT_EQ(world.state().session(), nullptr);
}

// Keys as the keyboard sends them while the user types on: to whatever has the focus, the
// window itself when nothing has.
void typeOn(QWidget* window, const QString& text) {
    QWidget* target = QApplication::focusWidget();
    test::typeText(target ? target : window, text);
    QApplication::processEvents();
}

// A call is detected while the user types in another meeting's pane, or the call ends while they
// type its notes and the search in the box leaves it out of the list: the pane under the keys
// goes. The rest of the word went into the search field, whose search hid the list for the rest
// of the call and after it. Now it goes nowhere: the search stays as the user left it, nothing
// lands in the call's notes, and what was typed before is kept.
TEST(Keyboard, TypingCutOffByACallStartingOrEndingGoesIntoNoSearchAndNoOtherMeeting) {
    test::ensureApplication();
    enum class Where { storedNotes, storedTitle, speakerName, callNotesAtTheEnd, callNotesAndTheNextCall };
    struct Case {
        const char* what;
        Where where;
        QString query;  // in the search box before the call
    } cases[] = {
        {"a stored meeting's notes", Where::storedNotes, {}},
        {"a stored meeting's notes, a search in the box", Where::storedNotes, QStringLiteral("orçamento")},
        {"a stored meeting's title", Where::storedTitle, {}},
        {"a speaker's name", Where::speakerName, {}},
        {"the call's notes as it ends, a search that leaves it out", Where::callNotesAtTheEnd,
         QStringLiteral("orçamento")},
        // The call check ends one call and starts the next at the same tick (another app took the
        // microphone): the typing had gone on in the first meeting's notes.
        {"the call's notes as it ends and the next call starts", Where::callNotesAndTheNextCall, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignedInWindow window;
        test::MeetingWorld& world = window.world;
        MainView& view = window.view;
        activate(&view);
        if (!c.query.isEmpty()) {
            world.state().setQuery(c.query);
            ASSERT_TRUE(test::waitUntil([&] { return !world.state().searching(); }, 20000));
        }
        const std::string stored = c.where == Where::speakerName ? "speakers" : "done";
        const Meeting before = *world.stored(stored);
        std::string callID, firstCallID;
        if (c.where == Where::callNotesAtTheEnd || c.where == Where::callNotesAndTheNextCall) {
            world.state().start("manual");
            ASSERT_NE(world.state().session(), nullptr);
            callID = world.state().session()->meeting().id;
            auto* live = qobject_cast<LiveView*>(view.detail());
            ASSERT_NE(live, nullptr);
            live->notesEditor()->setFocus(Qt::MouseFocusReason);
            typeOn(&view, QStringLiteral("fechar contr"));
            world.state().stop(false);
            ASSERT_EQ(world.state().session(), nullptr);
            if (c.where == Where::callNotesAtTheEnd) {
                ASSERT_EQ(view.meetingDetail(), nullptr) << "the search lists the call: the case tests nothing";
            } else {
                ASSERT_NE(view.meetingDetail(), nullptr);
                ASSERT_EQ(QApplication::focusWidget(), view.meetingDetail()->notesTab()->editor());
                world.state().start("Microsoft Teams");
                ASSERT_NE(world.state().session(), nullptr);
                firstCallID = std::exchange(callID, world.state().session()->meeting().id);
            }
        } else {
            view.setSelection(stored);
            MeetingDetail* pane = view.meetingDetail();
            ASSERT_NE(pane, nullptr);
            QWidget* field = nullptr;
            if (c.where == Where::storedNotes) {
                pane->setNotesOpen(true);
                field = pane->notesTab()->editor();
                field->setFocus(Qt::MouseFocusReason);
                QTest::keyClick(field, Qt::Key_End, Qt::ControlModifier);
            } else if (c.where == Where::storedTitle) {
                field = pane->header()->title();
                field->setFocus(Qt::MouseFocusReason);
                QTest::keyClick(field, Qt::Key_End, Qt::ControlModifier);
            } else {
                pane->setTab(1);
                ASSERT_NE(pane->transcriptTab(), nullptr);
                field = pane->transcriptTab()->nameField(3);
                ASSERT_NE(field, nullptr);
                field->setFocus(Qt::MouseFocusReason);
            }
            ASSERT_EQ(QApplication::focusWidget(), field);
            typeOn(&view, QStringLiteral(" reun"));
            world.state().start("Zoom");
            ASSERT_NE(world.state().session(), nullptr);
            callID = world.state().session()->meeting().id;
            ASSERT_NE(qobject_cast<LiveView*>(view.detail()), nullptr);
        }

        typeOn(&view, QStringLiteral("ião com o cliente"));
        press(Qt::Key_Return);
        press(Qt::Key_Space);
        EXPECT_EQ(world.state().query().toStdString(), c.query.toStdString()) << "the typing went into the search";
        EXPECT_EQ(view.sidebar()->searchField()->edit()->text().toStdString(), c.query.toStdString());
        EXPECT_FALSE(qobject_cast<QAbstractButton*>(QApplication::focusWidget()))
            << "the keys are on " << focusName(QApplication::focusWidget());
        if (auto* live = qobject_cast<LiveView*>(view.detail())) {
            EXPECT_TRUE(live->notesEditor()->toPlainText().isEmpty()) << "the typing went into the call's notes";
            if (c.where == Where::storedNotes && c.query.isEmpty()) {
                // The window closed and opened again has the keys where a new one has them.
                view.hide();
                activate(&view);
                EXPECT_EQ(view.focusWidget(), view.sidebar()->searchField()->edit()) << focusName(view.focusWidget());
            }
            EXPECT_TRUE(world.state().recording()) << "a key meant for the other meeting stopped the call";
        } else {
            EXPECT_FALSE(world.state().recording()) << "a key meant for the notes started a recording";
        }
        if (world.state().recording()) world.state().stop(false);
        ASSERT_TRUE(test::waitUntil([&] { return !world.state().searching(); }, 20000));
        world.state().waitForBackgroundWork();
        QApplication::processEvents();
        world.state().waitForBackgroundWork();

        // What was typed before the pane went is stored with its own meeting; nothing after it.
        const Meeting after = *world.stored(stored);
        const Meeting call = *world.stored(callID);
        switch (c.where) {
            case Where::storedNotes:
                EXPECT_EQ(after.notes, before.notes + " reun");
                EXPECT_EQ(call.notes, "");
                break;
            case Where::storedTitle:
                EXPECT_EQ(after.title, before.title + " reun");
                EXPECT_EQ(call.notes, "");
                break;
            case Where::speakerName:
                EXPECT_EQ(after.speakers.size(), before.speakers.size());
                for (std::size_t i = 0; i < after.speakers.size() && i < before.speakers.size(); ++i)
                    EXPECT_EQ(after.speakers[i].name, before.speakers[i].name);
                EXPECT_EQ(call.notes, "");
                break;
            case Where::callNotesAtTheEnd:
                EXPECT_EQ(call.notes, "fechar contr");
                EXPECT_EQ(after.notes, before.notes);
                break;
            case Where::callNotesAndTheNextCall:
                EXPECT_EQ(world.stored(firstCallID)->notes, "fechar contr");
                EXPECT_EQ(call.notes, "");
                EXPECT_EQ(after.notes, before.notes);
                break;
        }
    }
}

// The user hangs up and goes on typing the call's notes; the recording stops under them (the call
// has been quiet long enough). The live view gave way to the meeting's pane and the keys went to
// the search field: the rest of the sentence became a search that hid the meeting, and never
// reached its notes. Now the typing goes on in that meeting's notes editor, and is kept, where
// the user was typing: a word being added to an earlier line went to the end of the notes.
TEST(Keyboard, TheCallsNotesBeingTypedWhenTheRecordingStopsGoOnInTheSameMeetingsNotes) {
    test::ensureApplication();
    using Keys = std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>;
    struct Case {
        const char* what;
        QString query;  // the search the list was left with during the call
        Keys before;    // pressed after "fechar contrato", before the stop
        QString after;  // typed after the stop
        QString notes;
    } cases[] = {
        {"no search", {}, {}, QStringLiteral(" até sexta"), QStringLiteral("fechar contrato até sexta")},
        {"a search that lists the call", QStringLiteral("Gravação"), {}, QStringLiteral(" até sexta"),
         QStringLiteral("fechar contrato até sexta")},
        {"typing in the middle", {}, {{Qt::Key_Left, Qt::ControlModifier}, {Qt::Key_Left, Qt::NoModifier}},
         QStringLiteral(" o"), QStringLiteral("fechar o contrato")},
        {"a word selected", {}, {{Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier}}, QStringLiteral("acordo"),
         QStringLiteral("fechar acordo")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignedInWindow window;
        test::MeetingWorld& world = window.world;
        MainView& view = window.view;
        activate(&view);
        if (!c.query.isEmpty()) {
            world.state().setQuery(c.query);
            ASSERT_TRUE(test::waitUntil([&] { return !world.state().searching(); }, 20000));
        }
        world.state().start("manual");
        ASSERT_NE(world.state().session(), nullptr);
        const std::string id = world.state().session()->meeting().id;
        ASSERT_TRUE(test::waitUntil([&] { return !world.state().searching(); }, 20000));
        auto* live = qobject_cast<LiveView*>(view.detail());
        ASSERT_NE(live, nullptr);
        live->notesEditor()->setFocus(Qt::MouseFocusReason);
        test::typeText(live->notesEditor(), QStringLiteral("fechar contrato"));
        for (const auto& [key, modifiers] : c.before) QTest::keyClick(live->notesEditor(), key, modifiers);
        // A tick stored what was typed so far; the list the pane comes from is older.
        world.state().tick();

        world.state().stop(false);
        ASSERT_EQ(world.state().session(), nullptr);
        MeetingDetail* pane = view.meetingDetail();
        ASSERT_NE(pane, nullptr);
        ASSERT_EQ(pane->meeting().id, id);
        QPlainTextEdit* editor = pane->notesTab()->editor();
        EXPECT_TRUE(pane->notesOpen());
        EXPECT_EQ(QApplication::focusWidget(), editor);
        EXPECT_EQ(world.state().query(), c.query) << "the typing went into the search";
        test::typeText(QApplication::focusWidget(), c.after);
        EXPECT_EQ(editor->toPlainText(), c.notes);
        ASSERT_TRUE(test::waitUntil([&] { return !world.state().searching(); }, 20000));
        world.state().waitForBackgroundWork();
        EXPECT_EQ(pane->notesTab()->typedNotes(), c.notes.toStdString()) << "processing took the typing back";

        // Leaving the pane stores the whole text with the meeting.
        view.setSelection(std::string("done"));
        ASSERT_TRUE(test::waitUntil([&] { return world.stored(id) && world.stored(id)->notes == c.notes.toStdString(); }));
        world.state().waitForBackgroundWork();
    }
}

// The speakers' rows are made again when the meeting's speakers change: after "É essa pessoa",
// or when processing or another machine brings new names while the user types one. The field
// under the keyboard went with its row and handed the keys to "Gravar agora": the rest of the
// name was lost and the Return that ends it started a recording.
TEST(Keyboard, ANameBeingTypedKeepsItsFieldWhenTheSpeakersAreMadeAgain) {
    test::ensureApplication();
    SignedInWindow window;
    test::MeetingWorld& world = window.world;
    MainView& view = window.view;
    activate(&view);
    view.setSelection(std::string("speakers"));
    MeetingDetail* pane = view.meetingDetail();
    ASSERT_NE(pane, nullptr);
    pane->setTab(1);
    TranscriptTab* tab = pane->transcriptTab();
    ASSERT_NE(tab, nullptr);

    // Processing ends (another speaker's name changes) while a name is half typed.
    QLineEdit* field = tab->nameField(3);
    ASSERT_NE(field, nullptr);
    field->setFocus(Qt::MouseFocusReason);
    field->selectAll();
    QTest::keyClicks(field, "Bet");
    Meeting processed = *world.stored("speakers");
    processed.speakers[2].name = "Helena C.";
    ASSERT_TRUE(world.store().save(processed, "", true));
    world.state().setQuery(QString());
    ASSERT_TRUE(test::waitUntil([&] { return tab->nameField(2) && tab->nameField(2)->placeholderText() == "Helena C."; }));
    ASSERT_NE(tab->nameField(3), field) << "the rows were not made again";
    EXPECT_EQ(QApplication::focusWidget(), tab->nameField(3));
    QTest::keyClicks(QApplication::focusWidget(), "o");
    EXPECT_EQ(tab->nameField(3)->text(), "Beto");
    press(Qt::Key_Return);
    EXPECT_EQ(world.state().session(), nullptr) << "the Return ending a name started a recording";

    // "É essa pessoa": the keyboard stays in that speaker's row.
    QLineEdit* second = tab->nameField(2);
    second->setFocus(Qt::MouseFocusReason);
    second->selectAll();
    QTest::keyClicks(second, "Helena Castro");
    auto* confirm = second->parentWidget()->findChild<CapsuleButton*>();
    ASSERT_NE(confirm, nullptr);
    confirm->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return tab->nameField(2) != second && tab->nameField(2); }));
    EXPECT_EQ(QApplication::focusWidget(), tab->nameField(2));
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    EXPECT_EQ(world.state().session(), nullptr) << "a key after confirming a speaker started a recording";
    world.state().waitForBackgroundWork();
}

// A meeting read with the keyboard alone: Tab reached its "Ações" menu, its three tabs and "O que
// você digitou", but those looked the same with the keys on them as without, so a user tabbing
// through could not tell what Space would open or pick. The sign-in button of the panel was the
// same. Each now shows a ring while the keys are on it, none after a click, and Space acts on it.
TEST(Keyboard, EveryControlOfAMeetingTheKeysReachShowsItAndSpaceActsOnIt) {
    test::ensureApplication();
    SignedInWindow window;
    MainView& view = window.view;
    activate(&view);
    view.setSelection(std::string("done"));
    MeetingDetail* pane = view.meetingDetail();
    ASSERT_NE(pane, nullptr);
    ASSERT_EQ(pane->tab(), 0);
    // Laid out before the controls are pictured.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
    QWidget* disclosure = pane->notesTab()->disclosure();
    ASSERT_NE(disclosure, nullptr);
    struct Control {
        QWidget* widget;
        const char* name;
    };
    const std::vector<Control> controls = {{pane->header()->menuButton(), "Ações"},
                                           {pane->tabBar()->button(0), "Notas"},
                                           {pane->tabBar()->button(1), "Transcrição"},
                                           {pane->tabBar()->button(2), "Resumo"},
                                           {disclosure, "O que você digitou"}};
    auto picture = [](QWidget* w) { return w->grab().toImage(); };
    std::map<QWidget*, QImage> rest;
    for (const Control& c : controls) rest[c.widget] = picture(c.widget);

    // From the search field, Tab by Tab through the sidebar and the meeting.
    view.sidebar()->searchField()->edit()->setFocus(Qt::TabFocusReason);
    std::set<QWidget*> reached;
    for (int i = 0; i < 60 && reached.size() < controls.size(); ++i) {
        press(Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        if (!rest.count(focused)) continue;
        reached.insert(focused);
        EXPECT_TRUE(picture(focused) != rest[focused])
            << focusName(focused) << " looks the same with the keys on it";
    }
    for (const Control& c : controls) {
        EXPECT_TRUE(reached.count(c.widget)) << c.name << " never reached by Tab";
        if (c.widget == QApplication::focusWidget()) continue;
        EXPECT_TRUE(picture(c.widget) == rest[c.widget]) << c.name << " kept its ring";
    }
    // A click gives the keys without a ring.
    for (const Control& c : controls) {
        c.widget->setFocus(Qt::MouseFocusReason);
        EXPECT_TRUE(picture(c.widget) == rest[c.widget]) << c.name << ": a click drew the ring";
    }

    // Space acts on each: the tab it picks, the editor it opens, the menu it shows.
    pane->tabBar()->button(1)->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    EXPECT_EQ(pane->tab(), 1);
    pane->tabBar()->button(0)->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    ASSERT_EQ(pane->tab(), 0);
    disclosure->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    EXPECT_TRUE(pane->notesOpen());
    EXPECT_TRUE(pane->notesTab()->editor()->isVisible());
    pane->header()->menuButton()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    auto* menu = pane->header()->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(test::waitUntil([&] { return menu->isVisible(); }, 5000)) << "Space did not open \"Ações\"";
    menu->close();

    // The panel's sign-in button, signed out.
    QWidget popup;
    auto* layout = new QVBoxLayout(&popup);
    auto* panel = new MenuPanel(&popup);
    layout->addWidget(panel);
    AccountContent signedOut;
    signedOut.signInButton = true;
    panel->render(PanelContent{}, signedOut, true);
    activate(&popup);
    QAbstractButton* signIn = panel->accountLine()->signInButton();
    ASSERT_NE(signIn, nullptr);
    ASSERT_TRUE(signIn->isVisibleTo(&popup)) << "fixture: signed out, the panel asks for the sign-in";
    signIn->setFocus(Qt::MouseFocusReason);
    const QImage clicked = picture(signIn);
    signIn->clearFocus();
    EXPECT_TRUE(picture(signIn) == clicked) << "a click drew the ring";
    signIn->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(picture(signIn) != clicked) << "the sign-in button looks the same with the keys on it";
}

OnboardingServices onboardingServices(std::vector<std::string>& keys, std::vector<std::string>& calls) {
    OnboardingServices s;
    s.signedIn = [] { return true; };
    s.signIn = [] {};
    s.email = [] { return std::optional<std::string>("ana@exemplo.com"); };
    s.ownerName = [] { return std::string("Ana Souza"); };
    s.account = [] { return accountContent({true, "ana@exemplo.com", "", false}); };
    s.storeKey = [&keys](const std::string& key, std::string*) {
        keys.push_back(key);
        return true;
    };
    s.claudePath = [] { return std::optional<std::string>(); };
    s.modelProgress = [] { return std::optional<double>(); };
    s.engineStatus = [] { return std::string("modelos prontos"); };
    s.autoRecord = [] { return true; };
    s.setAutoRecord = [](bool) {};
    s.markOnboarded = [&calls] { calls.push_back("onboarded"); };
    s.permissionsDone = [] {};
    s.showMain = [] {};
    s.notify = [](const std::string&, const std::string&) {};
    auto none = [] { return PermissionResult{false, {}}; };
    s.checks.microphone = none;
    s.checks.systemAudio = none;
    s.checks.calendar = none;
    s.checks.secrets = none;
    s.checks.notifications = [](std::function<void(PermissionResult)> done) { done(PermissionResult{false, {}}); };
    s.checks.calendarAnswered = [](bool) {};
    return s;
}

TEST(Keyboard, OnboardingMovesOnlyWithReturnAndTheKeyStepTakesTheTyping) {
    test::ensureApplication();
    std::vector<std::string> keys, calls;
    OnboardingView view(onboardingServices(keys, calls), {}, 0);
    activate(&view);
    for (int i = 0; i < 6; ++i) press(Qt::Key_Space);
    EXPECT_EQ(view.step(), OnboardingFlow::welcome) << "Space walked the steps";
    press(Qt::Key_Return);
    EXPECT_EQ(view.step(), OnboardingFlow::account);
    press(Qt::Key_Return);
    press(Qt::Key_Return);
    ASSERT_EQ(view.step(), OnboardingFlow::notesKey);
    // The key step gives its field the focus: typing goes into it, a space included.
    ASSERT_EQ(QApplication::focusWidget(), view.keyField());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("sk-ant-abc def"));
    EXPECT_EQ(view.step(), OnboardingFlow::notesKey);
    EXPECT_EQ(view.keyField()->text(), QStringLiteral("sk-ant-abc def"));
    press(Qt::Key_Return);
    EXPECT_EQ(view.step(), OnboardingFlow::ready);
    EXPECT_EQ(keys, (std::vector<std::string>{"sk-ant-abc def"}));
    for (int i = 0; i < 3; ++i) press(Qt::Key_Space);
    EXPECT_TRUE(calls.empty()) << "Space finished onboarding";
    press(Qt::Key_Return);
    EXPECT_EQ(calls, (std::vector<std::string>{"onboarded"}));
}

// --- clicks while the recording begins or ends under the pointer

// A click as the window system sends it: to whatever lies at that point of the window. What it
// changed is laid out, and nothing else runs: a second click follows as a double click's would.
void clickAt(QWidget* window, QPoint at) {
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// Until the pane in the detail column takes clicks (it holds them a moment after a swap).
bool takesClicks(MainView& view) {
    return test::waitUntil([&] { return view.detail() && !view.detail()->testAttribute(Qt::WA_TransparentForMouseEvents); });
}

QPoint centreIn(QWidget* window, QWidget* widget) { return widget->mapTo(window, widget->rect().center()); }

// The live view and a meeting's pane take each other's place when a recording starts or ends,
// and the live view's "Parar" lies where the meeting's "Ações" does. The second click of a double
// click on "Parar" opened the stopped meeting's menu (whose last item deletes it); a click aimed
// at "Ações" just as the call check started a recording stopped that recording at once.
TEST(RecordingSwap, AClickMeantForThePaneThatWentPressesNothingOfTheOneThatCame) {
    test::ensureApplication();
    enum class Swap { stopByDoubleClick, startedByTheCallCheck };
    for (Swap swap : {Swap::stopByDoubleClick, Swap::startedByTheCallCheck}) {
        SCOPED_TRACE(swap == Swap::stopByDoubleClick ? "double click on Parar" : "click as a call starts");
        SignedInWindow window;
        test::MeetingWorld& world = window.world;
        MainView& view = window.view;
        test::showOffscreen(&view);
        view.resize(MainView::width, MainView::height);
        QApplication::processEvents();
        std::string id;
        QPoint target;
        if (swap == Swap::stopByDoubleClick) {
            world.state().start("manual");
            auto* live = qobject_cast<LiveView*>(view.detail());
            ASSERT_NE(live, nullptr);
            id = world.state().session()->meeting().id;
            target = centreIn(&view, live->stopButton());
            ASSERT_TRUE(takesClicks(view));
            clickAt(&view, target);
            ASSERT_FALSE(world.state().recording()) << "the first click did not stop the recording";
            ASSERT_NE(view.meetingDetail(), nullptr);
            ASSERT_EQ(view.meetingDetail()->childAt(view.meetingDetail()->mapFrom(&view, target)),
                      view.meetingDetail()->header()->menuButton())
                << "the meeting's menu button no longer lies under Parar: the case tests nothing";
            clickAt(&view, target);
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the second click opened the meeting's menu";
        } else {
            view.setSelection(std::string("done"));
            ASSERT_NE(view.meetingDetail(), nullptr);
            target = centreIn(&view, view.meetingDetail()->header()->menuButton());
            world.state().start("Zoom");
            auto* live = qobject_cast<LiveView*>(view.detail());
            ASSERT_NE(live, nullptr);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            ASSERT_EQ(live->childAt(live->mapFrom(&view, target)), live->stopButton())
                << "Parar no longer lies under the menu button: the case tests nothing";
            id = world.state().session()->meeting().id;
            clickAt(&view, target);
            EXPECT_TRUE(world.state().recording()) << "the click meant for the meeting stopped the new recording";
        }
        world.state().waitForBackgroundWork();

        // A moment later the pane takes clicks as usual.
        ASSERT_TRUE(takesClicks(view)) << "the pane never took clicks again";
        clickAt(&view, target);
        QApplication::processEvents();
        if (swap == Swap::stopByDoubleClick) {
            EXPECT_NE(QApplication::activePopupWidget(), nullptr) << "the meeting's menu did not open";
            if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
            EXPECT_TRUE(world.stored(id)) << "the stopped recording was not kept";
        } else {
            EXPECT_FALSE(world.state().recording()) << "Parar took no click";
        }
        world.state().waitForBackgroundWork();
    }

    // A pane the user chose takes the click at once: back on the call from a meeting, "Parar".
    test::MeetingWorld world;
    MainView view(world.state(), signedIn());
    test::showOffscreen(&view);
    view.resize(MainView::width, MainView::height);
    world.state().start("manual");
    const std::optional<std::string> live = world.state().session()->meeting().id;
    view.setSelection(std::nullopt);
    view.setSelection(live);
    auto* pane = qobject_cast<LiveView*>(view.detail());
    ASSERT_NE(pane, nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    clickAt(&view, centreIn(&view, pane->stopButton()));
    EXPECT_FALSE(world.state().recording()) << "the pane the user chose took no click";
    world.state().waitForBackgroundWork();
}

// --- the notes tab asks about the notes service off the main thread

TEST(NotesService, TheNotesTabNeverAsksOnTheMainThread) {
    test::ensureApplication();
    test::MeetingWorld world;
    world.add(test::meetingsOfEveryKind(sonavel::now()));
    const Meeting plain = *world.stored("no-notes");
    ASSERT_EQ(plain.status, MeetingStatus::done);

    // A secret service that keeps its caller waiting; the answer is "no key, no tool".
    const std::thread::id main = std::this_thread::get_id();
    auto askedOnMain = std::make_shared<std::atomic<int>>(0);
    auto asked = std::make_shared<std::atomic<int>>(0);
    NotesServiceCheck::shared().setCheck([=] {
        if (std::this_thread::get_id() == main) ++*askedOnMain;
        ++*asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return false;
    });
    NotesTab tab(world.state());
    tab.resize(700, 500);
    test::showOffscreen(&tab);
    const auto before = std::chrono::steady_clock::now();
    tab.setMeeting(plain);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(4000)) << "the tab waited";
    ASSERT_TRUE(test::waitUntil(
        [&] { return tab.placeholderText() == "Para ter notas e resumo, coloque a chave da API do Claude em Ajustes."; },
        10000))
        << tab.placeholderText().toStdString();
    EXPECT_EQ(*askedOnMain, 0);
    EXPECT_GE(*asked, 1);

    // The service turns up: the next meeting shown follows the new answer.
    NotesServiceCheck::shared().setCheck([] { return true; });
    tab.setMeeting(plain);
    ASSERT_TRUE(test::waitUntil([&] { return tab.placeholderText() == "Sem notas do Claude para esta reunião."; }, 10000))
        << tab.placeholderText().toStdString();
    // Back to what the app asks.
    NotesServiceCheck::shared().setCheck(&Processor::notesServiceAvailable);
}

// --- looks

// A manual recording with its live view shown offscreen; it stops, and is thrown away, at the end.
struct ShownCall {
    ShownCall() {
        world.state().start("manual");
        if (!world.state().session()) return;
        view.emplace(world.state(), *world.state().session());
        view->resize(1000, 700);
        test::showOffscreen(&*view);
    }
    ~ShownCall() {
        world.state().stop(true);
        world.state().waitForBackgroundWork();
    }
    const bool application = (test::ensureApplication(), true);
    test::MeetingWorld world;
    std::optional<LiveView> view;
};

// The call's notes being typed in the main window while the call goes on around them: a new
// segment (the transcript follows it), the save at each tick, and the list read again after a
// pull, here with the meeting's own row changed under it, leave the editor as the user has it:
// the text, the keys, the cursor and the selection, and the undo history.
TEST(LiveNotes, TypingGoesOnUndisturbedBySegmentsTheSaveAndAPull) {
    test::ensureApplication();
    SignedInWindow window;
    test::MeetingWorld& world = window.world;
    MainView& main = window.view;
    activate(&main);
    world.state().start("manual");
    ASSERT_NE(world.state().session(), nullptr);
    const std::string id = world.state().session()->meeting().id;
    auto* live = qobject_cast<LiveView*>(main.detail());
    ASSERT_NE(live, nullptr);
    QPlainTextEdit* notes = live->notesEditor();
    notes->setFocus(Qt::MouseFocusReason);
    test::typeText(notes, QStringLiteral("prazo na sexta"));
    QTest::keyClick(notes, Qt::Key_Return);
    test::typeText(notes, QStringLiteral("preço do plano"));
    // The last word selected from its end, as Shift+Ctrl+Left does.
    QTest::keyClick(notes, Qt::Key_Left, Qt::ShiftModifier | Qt::ControlModifier);
    const QString text = notes->toPlainText();
    const QTextCursor typing = notes->textCursor();
    ASSERT_TRUE(typing.hasSelection());
    const int undoSteps = notes->document()->availableUndoSteps();
    ASSERT_GT(undoSteps, 0);

    auto undisturbed = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(main.detail(), live) << "the call's view was made again";
        EXPECT_EQ(QApplication::focusWidget(), notes) << "the keys left the notes";
        EXPECT_EQ(notes->toPlainText(), text);
        EXPECT_EQ(notes->textCursor().anchor(), typing.anchor());
        EXPECT_EQ(notes->textCursor().position(), typing.position());
        EXPECT_EQ(notes->document()->availableUndoSteps(), undoSteps);
    };
    std::vector<Segment> heard;
    for (int i = 0; i < 3; ++i) {
        Segment s;
        s.channel = i % 2 ? Channel::others : Channel::me;
        s.start = 3.0 * i;
        s.end = s.start + 2;
        s.text = "fala " + std::to_string(i);
        heard.push_back(s);
        live->setLive(heard);
        QTest::qWait(300);  // the glide to the new turn
    }
    undisturbed("new segments");
    world.state().tick();
    QApplication::processEvents();
    ASSERT_TRUE(world.stored(id));
    EXPECT_EQ(QString::fromStdString(world.stored(id)->notes), text) << "the tick kept the notes";
    undisturbed("the save at a tick");
    // Another machine's copy stored (a pull leaves a meeting recording here alone; this is the
    // harder case for the view), and the list read again.
    Meeting elsewhere = *world.stored(id);
    elsewhere.title = "Renomeado no notebook";
    elsewhere.notes = "anotado no notebook";
    ASSERT_TRUE(world.store().save(elsewhere, "", false));
    world.state().setQuery(QString());
    world.state().waitForBackgroundWork();
    QApplication::processEvents();
    undisturbed("a pull");

    // The typing goes on over the selection, and Ctrl+Z takes back that typing only.
    test::typeText(notes, QStringLiteral("valor"));
    EXPECT_EQ(notes->toPlainText(), QStringLiteral("prazo na sexta\npreço do valor"));
    QTest::keyClick(notes, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(notes->toPlainText(), text);
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

TEST(LiveNotes, ThePlaceholderStartsWhereTypingStarts) {
    ShownCall call;
    ASSERT_TRUE(call.view) << "the recording did not start";
    LiveView& view = *call.view;
    ASSERT_TRUE(view.notesPlaceholderShown());
    QPlainTextEdit* editor = view.notesEditor();
    TextLabel* placeholder = labelShowing(&view, QStringLiteral("Anote só o que importa.") + QChar(QChar::LineSeparator) +
                                                     QStringLiteral("O Sonavel completa o resto quando a call acabar."));
    ASSERT_NE(placeholder, nullptr);
    QTextCursor start(editor->document());
    const QRect caret = editor->cursorRect(start);
    const QPoint typing = editor->viewport()->mapTo(&view, caret.topLeft());
    const QPoint shown = placeholder->mapTo(&view, QPoint(0, 0));
    EXPECT_NEAR(shown.x(), typing.x(), 1) << "placeholder at " << shown.x() << ", typing at " << typing.x();
    EXPECT_NEAR(shown.y(), typing.y(), 3) << "placeholder at " << shown.y() << ", typing at " << typing.y();
}

// An input method (a dead key, a compose sequence, Chinese or Japanese input) shows the text being
// composed in the editor before it is committed: the placeholder stayed over it, the two texts on
// top of each other, until the first character was committed.
TEST(LiveNotes, TextBeingComposedHidesThePlaceholder) {
    ShownCall call;
    ASSERT_TRUE(call.view) << "the recording did not start";
    test::MeetingWorld& world = call.world;
    LiveView& view = *call.view;
    QPlainTextEdit* editor = view.notesEditor();
    editor->setFocus();
    auto compose = [&](const QString& preedit, const QString& commit = {}) {
        QInputMethodEvent event(preedit, {});
        if (!commit.isNull()) event.setCommitString(commit);
        QCoreApplication::sendEvent(editor, &event);
    };
    ASSERT_TRUE(view.notesPlaceholderShown());

    compose(QStringLiteral("~"));
    EXPECT_FALSE(view.notesPlaceholderShown()) << "the placeholder lies over the text being composed";
    EXPECT_EQ(world.state().session()->meeting().notes, "") << "nothing is typed until it is committed";
    compose({}, {});
    EXPECT_TRUE(view.notesPlaceholderShown()) << "the composition was given up";

    compose(QStringLiteral("~"));
    compose({}, QStringLiteral("ã"));
    EXPECT_FALSE(view.notesPlaceholderShown());
    EXPECT_EQ(world.state().session()->meeting().notes, "ã");
}

// The user's last word, still being composed (a dead key waiting for its letter, an ideographic
// input waiting for its choice), was on screen but not in the notes when the recording stopped:
// the stored notes lost it, whoever stopped the call.
TEST(LiveNotes, TheWordStillBeingComposedGoesIntoTheNotesAtTheStop) {
    enum class End { stopButton, stopElsewhere, quit };
    const struct {
        const char* name;
        QString typed;
        QString composing;
        End end;
    } cases[] = {
        {"the view's Parar, a dead key", QStringLiteral("Ligar para o Jo"), QStringLiteral("~"), End::stopButton},
        {"the pill, tray or a notice", QStringLiteral("Próximo passo: "), QStringLiteral("会议"), End::stopElsewhere},
        {"the quit", QStringLiteral("Orçamento até sexta"), QStringLiteral("´"), End::quit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShownCall call;
        ASSERT_TRUE(call.view) << "the recording did not start";
        AppState& state = call.world.state();
        LiveView& view = *call.view;
        QPlainTextEdit* editor = view.notesEditor();
        editor->setFocus();
        QInputMethodEvent typed({}, {});
        typed.setCommitString(c.typed);
        QCoreApplication::sendEvent(editor, &typed);
        QInputMethodEvent composing(c.composing, {});
        QCoreApplication::sendEvent(editor, &composing);
        const std::string id = state.session()->meeting().id;
        const std::string expected = (c.typed + c.composing).toStdString();

        if (c.end == End::stopButton) QTest::mouseClick(view.stopButton(), Qt::LeftButton);
        else if (c.end == End::stopElsewhere) state.stop(false);
        else state.prepareToQuit();
        if (c.end != End::quit) {
            EXPECT_EQ(state.session(), nullptr) << "the recording stopped";
        }
        const std::optional<Meeting> stored = call.world.stored(id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->notes, expected);
        EXPECT_EQ(editor->toPlainText().toStdString(), expected) << "the word shows once, as typed";
        state.waitForBackgroundWork();
        if (c.end != End::quit) {
            EXPECT_EQ(call.world.stored(id)->notes, expected) << "after processing";
        }
    }

    // "Parar e apagar" keeps nothing: the composition is not typed into a recording that goes.
    ShownCall call;
    ASSERT_TRUE(call.view) << "the recording did not start";
    QPlainTextEdit* editor = call.view->notesEditor();
    editor->setFocus();
    QInputMethodEvent composing(QStringLiteral("~"), {});
    QCoreApplication::sendEvent(editor, &composing);
    const std::string id = call.world.state().session()->meeting().id;
    QTest::mouseClick(call.view->discardButton(), Qt::LeftButton);
    EXPECT_EQ(call.world.state().session(), nullptr);
    EXPECT_FALSE(call.world.stored(id)) << "the deleted recording stays deleted";
    EXPECT_EQ(editor->toPlainText(), QString());
}

TEST(ActionMenu, DeletingReadsAsDestructive) {
    test::ensureApplication();
    test::MeetingWorld world;
    world.add(test::meetingsOfEveryKind(sonavel::now()));
    MeetingDetail pane(world.state(), *world.stored("done"));
    pane.resize(900, 700);
    test::showOffscreen(&pane);
    QTest::mouseClick(pane.header()->menuButton(), Qt::LeftButton);
    QMenu* menu = pane.header()->menu();
    ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
    QAction* remove = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("Apagar reunião")) remove = action;
    ASSERT_NE(remove, nullptr);
    EXPECT_FALSE(remove->icon().isNull()) << "a trash symbol beside it";
    // Its row is drawn in red; the row above is not.
    const QImage shot = menu->grab().toImage();
    auto reddish = [&](QAction* action) {
        int red = 0;
        const QRect row = menu->actionGeometry(action);
        for (int y = row.top(); y <= row.bottom(); ++y)
            for (int x = row.left(); x <= row.right(); ++x) {
                const QColor c = shot.pixelColor(x * shot.width() / menu->width(), y * shot.height() / menu->height());
                red += c.red() > 150 && c.green() < 110 && c.blue() < 110;
            }
        return red;
    };
    QAction* copy = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("Copiar notas")) copy = action;
    ASSERT_NE(copy, nullptr);
    EXPECT_GT(reddish(remove), 20);
    EXPECT_EQ(reddish(copy), 0);
    menu->hide();
}

TEST(SpeakerRows, ChipsLineUpAfterNameFieldsOfAtMost260) {
    test::ensureApplication();
    test::MeetingWorld world;
    Meeting m = test::meetingsOfEveryKind(sonavel::now()).front();
    m.status = MeetingStatus::done;
    m.segments = {test::call(0, "Bom dia.", 0), test::call(5, "Oi.", 1), test::call(9, "Tudo bem?", 2)};
    m.speakers = {{0, "Bruno Dias", std::nullopt, "voz", true, std::nullopt},
                  {1, "Carla", std::nullopt, "claude", false, std::nullopt},
                  {2, "Speaker 3", std::nullopt, "desconhecido", false, std::nullopt}};
    for (int width : {640, 900}) {
        TranscriptTab tab(world.state());
        tab.resize(width, 700);
        test::showOffscreen(&tab);
        tab.setMeeting(m);
        test::showOffscreen(&tab);
        tab.resize(width, 700);
        QApplication::processEvents();
        std::vector<int> fieldWidths, chipStarts;
        for (int cluster : {0, 1, 2}) {
            QLineEdit* field = tab.nameField(cluster);
            ASSERT_NE(field, nullptr);
            fieldWidths.push_back(field->width());
            // The chip is the widget right after the field in its row.
            Chip* chip = nullptr;
            for (Chip* candidate : field->parentWidget()->findChildren<Chip*>(Qt::FindDirectChildrenOnly))
                chip = candidate;
            ASSERT_NE(chip, nullptr);
            chipStarts.push_back(chip->mapTo(&tab, QPoint(0, 0)).x());
        }
        EXPECT_LE(fieldWidths[0], 260);
        EXPECT_EQ(fieldWidths[0], fieldWidths[1]) << width;
        EXPECT_EQ(fieldWidths[1], fieldWidths[2]) << width;
        EXPECT_EQ(chipStarts[0], chipStarts[1]) << width;
        EXPECT_EQ(chipStarts[1], chipStarts[2]) << width;
        if (width == 900) {
            EXPECT_EQ(fieldWidths[0], 260) << "room enough: the field's full width";
        }
    }
}

TEST(TrayIcon, TakesItsInkFromTheTrayNotFromTheApp) {
    const QColor fallback = Qt::darkGray;
    const QColor dark = Theme::ink.resolve(Appearance::light), light = Theme::ink.resolve(Appearance::dark);
    struct Case {
        const char* what;
        std::optional<QColor> host;
        std::optional<QColor> background;
        QColor want;
    } cases[] = {
        {"the host's foreground wins", QColor(Qt::red), QColor(Qt::white), QColor(Qt::red)},
        {"a light tray", std::nullopt, QColor(240, 240, 236), dark},
        {"a dark tray", std::nullopt, QColor(30, 30, 34), light},
        {"nothing known", std::nullopt, std::nullopt, fallback},
    };
    for (const Case& c : cases) EXPECT_EQ(TrayPanel::iconInk(c.host, c.background, fallback), c.want) << c.what;
    // Whatever the app's appearance, the same tray gives the same ink.
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        Theme::setAppearance(appearance);
        EXPECT_EQ(TrayPanel::iconInk(std::nullopt, QColor(240, 240, 236), fallback), dark);
    }
    Theme::setAppearance(Appearance::light);
}

}  // namespace
}  // namespace sonavel
