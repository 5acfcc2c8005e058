#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QHelpEvent>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QMenu>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include <sqlite3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MeetingWorld.h"
#include "Sonavel/App/SonavelApp.h"
#include "Sonavel/Services/Alerts.h"
#include "Sonavel/Support/Paths.h"
#include "Sonavel/Support/UUID.h"
#include "UITest.h"
#include "tests/support/RefusedWrites.h"
#include "tests/support/Threads.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "Sonavel/Views/AppDelegate.h"
#include "Sonavel/Views/ErrorBanner.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/ShellController.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Views/RecordingCard.h"
#include "Sonavel/Session/Session.h"
#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Pill/RecordingPill.h"
#include <QPlainTextEdit>
#include <functional>
#include "Sonavel/Cloud/FirebaseConfig.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/MeetingHeader.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/Sidebar.h"
#include "Sonavel/Views/TabBar.h"
#include "Sonavel/Views/TranscriptTab.h"

namespace sonavel {
namespace {

QStringList rowTitles(const Sidebar& sidebar) {
    QStringList out;
    for (int i = 0; i < sidebar.model()->rowCount(); ++i) out << sidebar.model()->index(i).data().toString();
    return out;
}

// Sets the search text and waits for the list it gives (the search runs off the main thread).
void relist(AppState& state, const QString& text) {
    state.setQuery(text);
    ASSERT_TRUE(test::waitUntil([&] { return !state.searching(); }, 20000));
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The main window over a real store and model (see MeetingWorld), signed in unless a test says not.
class MainViewTest : public ::testing::Test {
public:
    void SetUp() override { test::ensureApplication(); }
    // Meetings of every kind, as the user's store holds them.
    std::vector<Meeting> seed() {
        auto meetings = test::meetingsOfEveryKind(sonavel::now());
        world.add(meetings);
        return meetings;
    }
    AppState& make() { return world.state(); }
    Store& store() { return world.store(); }
    MainView::Hooks hooks() {
        MainView::Hooks h;
        h.signedIn = [this] { return signedIn; };
        h.signIn = [this] { ++signIns; };
        return h;
    }
    test::MeetingWorld world;
    bool signedIn = true;
    int signIns = 0;
};
using MainWindowTest = MainViewTest;

TEST_F(MainViewTest, GateUntilSignedInThenTheFirstMeetingIsSelected) {
    seed();
    signedIn = false;
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    ASSERT_TRUE(view.showsGate());
    LoginGate* gate = view.gate();
    EXPECT_FALSE(gate->waitingRow()->isVisibleTo(gate));
    EXPECT_TRUE(test::clippedTexts(gate).empty()) << ::testing::PrintToString(test::clippedTexts(gate));
    test::grabToArtefact(&view, "main-gate");

    // Each press starts a sign-in of its own; the waiting line shows once and stays.
    QTest::mouseClick(gate->signInButton(), Qt::LeftButton);
    QTest::mouseClick(gate->signInButton(), Qt::LeftButton);
    EXPECT_EQ(signIns, 2);
    EXPECT_TRUE(gate->waiting());
    EXPECT_TRUE(gate->waitingRow()->isVisibleTo(gate));
    EXPECT_TRUE(contains(test::visibleTexts(gate), "Esperando o login no navegador…"));

    // The account publishing without a completed sign-in keeps the gate.
    view.accountChanged();
    EXPECT_TRUE(view.showsGate());

    signedIn = true;
    view.accountChanged();
    EXPECT_FALSE(view.showsGate());
    ASSERT_TRUE(view.selection());
    EXPECT_EQ(*view.selection(), state.meetings().front().id);
    EXPECT_EQ(view.detailKind(), DetailKind::meeting);
    ASSERT_NE(view.meetingDetail(), nullptr);
    EXPECT_EQ(view.meetingDetail()->tab(), 0);

    // Signed out again: a new gate, without the waiting line.
    signedIn = false;
    view.accountChanged();
    ASSERT_TRUE(view.showsGate());
    EXPECT_FALSE(view.gate()->waiting());
}

TEST_F(MainViewTest, WithoutTheCloudSettingsTheGateSaysWhatIsMissingAndWhere) {
    signedIn = false;
    AppState& state = make();
    MainView::Hooks h = hooks();
    std::optional<std::string> notice = FirebaseConfig::missingNotice();
    h.setupNotice = [&] { return notice; };
    MainView view(state, h);
    test::showOffscreen(&view);
    ASSERT_TRUE(view.showsGate());
    LoginGate* gate = view.gate();
    EXPECT_TRUE(contains(test::visibleTexts(gate), *notice));
    EXPECT_NE(notice->find((FirebaseConfig::searchPaths().front().parent_path().filename() / "Firebase.json").string()),
              std::string::npos)
        << *notice;
    EXPECT_FALSE(gate->signInButton()->isEnabled());
    QTest::mouseClick(gate->signInButton(), Qt::LeftButton);
    EXPECT_EQ(signIns, 0);
    EXPECT_TRUE(test::clippedTexts(gate).empty()) << ::testing::PrintToString(test::clippedTexts(gate));
    test::grabToArtefact(&view, "main-gate-without-settings");

    // Once the settings are in place (the next start), the gate is the usual one.
    notice.reset();
    view.accountChanged();
    EXPECT_TRUE(gate->signInButton()->isEnabled());
    EXPECT_FALSE(gate->noticeLabel()->isVisibleTo(gate));
}

// The list's day titles, in order.
QStringList dayTitles(const Sidebar& sidebar) {
    QStringList out;
    for (int i = 0; i < sidebar.model()->rowCount(); ++i) {
        const QModelIndex row = sidebar.model()->index(i);
        if (row.data(MeetingListModel::kindRole).toInt() == MeetingListModel::heading) out << row.data().toString();
    }
    return out;
}

// The local time `hours` into the day `days` from today.
Date localDayAt(int days, double hours) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday += days;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
           std::chrono::seconds(static_cast<long long>(hours * 3600));
}

// The app runs for days: a window left open over midnight, or one shown the morning after,
// titles the meetings by the day it is then, although no meeting changed.
TEST_F(MainViewTest, TheDayTitlesFollowTheDayWithoutAnyMeetingChanging) {
    // The model's clock, which the world keeps after the test's own scope ends.
    auto clock = std::make_shared<Date>(localDayAt(0, 23.9));
    world.state().services().now = [clock] { return *clock; };
    Meeting m;
    m.id = "reuniao-das-nove";
    m.title = "Planejamento";
    m.startedAt = localDayAt(0, 9);
    m.endedAt = localDayAt(0, 10);
    m.status = MeetingStatus::done;
    world.add({m});
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    Sidebar* sidebar = view.sidebar();
    ASSERT_TRUE(test::waitUntil([&] { return dayTitles(*sidebar) == QStringList{"Hoje"}; }, 10000))
        << dayTitles(*sidebar).join(", ").toStdString();

    // Past midnight, with the window open: the list looks again by itself.
    auto* watch = sidebar->findChild<QTimer*>(QStringLiteral("dayWatch"));
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->isActive());
    EXPECT_LE(watch->interval(), Sidebar::dayCheckMilliseconds);
    *clock = localDayAt(1, 0.1);
    watch->setInterval(20);
    EXPECT_TRUE(test::waitUntil([&] { return dayTitles(*sidebar) == QStringList{"Ontem"}; }, 10000))
        << dayTitles(*sidebar).join(", ").toStdString();

    // Hidden for the night (the laptop asleep), shown again two days later.
    watch->stop();
    view.hide();
    *clock = localDayAt(2, 8);
    view.show();
    EXPECT_EQ(dayTitles(*sidebar), QStringList{QString::fromStdString(dayTitle(m.startedAt, *clock))});
    EXPECT_NE(dayTitles(*sidebar), QStringList{"Ontem"});
}

TEST_F(MainViewTest, EmptyListShowsTheGreetingAndItsButtonRecordsWithoutSelecting) {
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    EXPECT_EQ(view.selection(), std::nullopt);
    EXPECT_EQ(view.detailKind(), DetailKind::empty);
    EXPECT_EQ(view.sidebar()->model()->rowCount(), 0);
    auto* empty = view.detail()->findChild<EmptyState*>();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(contains(test::visibleTexts(empty), "Sona vel."));
    EXPECT_TRUE(test::clippedTexts(view.detail()).empty()) << ::testing::PrintToString(test::clippedTexts(view.detail()));

    // The greeting's button starts a manual recording; the new session selects itself.
    QTest::mouseClick(empty->recordButton(), Qt::LeftButton);
    ASSERT_TRUE(state.session());
    EXPECT_EQ(view.selection(), state.session()->meeting().id);
    EXPECT_EQ(view.detailKind(), DetailKind::live);
    state.stop(true);
}

TEST_F(MainViewTest, RecordingTakesTheSelectionAndLeavesItWhenItEnds) {
    seed();
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    const std::string first = *view.selection();

    // A recording starts from the sidebar while a meeting is open: the selection jumps to it,
    // and the list leaves it out in favour of the card.
    QTest::mouseClick(view.sidebar()->recordButton(), Qt::LeftButton);
    ASSERT_TRUE(state.session());
    const std::string live = state.session()->meeting().id;
    EXPECT_EQ(view.selection(), live);
    EXPECT_EQ(view.detailKind(), DetailKind::live);
    Sidebar* sidebar = view.sidebar();
    ASSERT_NE(sidebar->liveCard(), nullptr);
    EXPECT_FALSE(sidebar->recordButton()->isVisibleTo(sidebar));
    EXPECT_EQ(sidebar->model()->rowOf(QString::fromStdString(live)), -1);
    EXPECT_EQ(sidebar->liveCard()->title()->text(), QString::fromStdString(state.session()->meeting().title));

    // A row click moves away; the card brings the live view back.
    const int row = sidebar->model()->rowOf(QString::fromStdString(first));
    sidebar->list()->setCurrentIndex(sidebar->model()->index(row));
    EXPECT_EQ(view.selection(), first);
    QTest::mouseClick(sidebar->liveCard(), Qt::LeftButton);
    EXPECT_EQ(view.selection(), live);

    // Stopping keeps the selection on the meeting; its pane replaces the live view once listed.
    state.stop(false);
    EXPECT_EQ(view.selection(), live);
    ASSERT_TRUE(test::waitUntil([&] { return view.detailKind() == DetailKind::meeting; }, 10000));
    EXPECT_EQ(view.meetingDetail()->meeting().id, live);
    EXPECT_EQ(sidebar->liveCard(), nullptr);
    EXPECT_TRUE(sidebar->recordButton()->isVisibleTo(sidebar));
}

// During a call the user opened an older meeting, then presses the pill's notes button: the window
// comes up on this call's notes, ready for typing, not on the older meeting's pane where the typing
// would land in the wrong meeting.
// A recording session whose captures never start: the views read only its clock.
class UnheardSession : public RecordingSession {
public:
    UnheardSession(const Meeting& meeting, Session::Options options) : real_(meeting, std::move(options)) {}
    Meeting meeting() const override { return real_.meeting(); }
    void setNotes(const std::string& notes) override { real_.setNotes(notes); }
    void start() override {}
    Meeting stop() override {
        Meeting m = real_.meeting();
        m.endedAt = sonavel::now();
        return m;
    }
    void discard() override {}
    Session* session() override { return &real_; }

private:
    Session real_;
};

// The wall clock set back or forward during a call (a time server's correction) moves none of the
// clocks the call is shown with: the pill's, the tray panel's card, the sidebar's card and the live
// view's all count the time the recording has run, as its end does.
TEST_F(MainViewTest, TheCallsClocksCountTheTimeItRanWhateverTheWallClockDid) {
    AppState& state = make();
    // The machine's boot clock, moved on by what the test lets pass.
    auto bootShift = std::make_shared<std::atomic<std::int64_t>>(0);
    state.services().makeSession = [bootShift](const Meeting& m) -> std::unique_ptr<RecordingSession> {
        Session::Options options;
        options.sinceBoot = [bootShift] {
            timespec ts{};
            clock_gettime(CLOCK_BOOTTIME, &ts);
            return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec + bootShift->load());
        };
        return std::make_unique<UnheardSession>(m, std::move(options));
    };
    struct WallShift {
        ~WallShift() { shiftWallClockForTesting(std::chrono::nanoseconds(0)); }
    } restoreWallClock;

    MainView view(state, hooks());
    test::showOffscreen(&view);
    ShellController shell(state, world.settings(), nullptr, {[] { return true; }}, {{}, {}, {}, {}, {}});
    shell.installModelHooks();
    MenuPanel panel;
    shell.attach(&panel);
    state.start("manual");
    ASSERT_TRUE(state.session());
    ASSERT_TRUE(state.session()->session());
    shell.refresh();
    ASSERT_EQ(view.detailKind(), DetailKind::live);

    const auto shown = [&] {
        std::vector<std::pair<std::string, Elapsed*>> clocks;
        if (PillView* pill = RecordingPill::shared().view()) clocks.emplace_back("pill", pill->clock());
        if (auto* card = qobject_cast<RecordingCard*>(panel.recordingCard())) clocks.emplace_back("tray card", card->clock());
        if (LiveSidebarCard* card = view.sidebar()->liveCard()) clocks.emplace_back("sidebar card", card->clock());
        if (auto* live = qobject_cast<LiveView*>(view.detail())) clocks.emplace_back("live view", live->clock());
        return clocks;
    };
    ASSERT_EQ(shown().size(), 4u);

    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::chrono::seconds ran;   // how long the recording has run by then
        std::chrono::seconds wall;  // how far the wall clock is from the true time
        int shownSeconds;
    } cases[] = {
        {"just started", 0s, 0s, 0},
        {"a minute in", 65s, 0s, 65},
        {"the wall clock set back an hour", 65s, -1h, 65},
        {"a little later, still set back", 130s, -1h, 130},
        {"the wall clock set forward two hours", 130s, 2h, 130},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bootShift->store(std::chrono::nanoseconds(c.ran).count());
        shiftWallClockForTesting(c.ran + c.wall);
        for (auto& [where, clock] : shown()) {
            clock->refresh();  // what the once-a-second tick does
            const QStringList parts = clock->text().split(':');
            ASSERT_EQ(parts.size(), 3) << where;
            const int seconds = parts[0].toInt() * 3600 + parts[1].toInt() * 60 + parts[2].toInt();
            // The moments the test itself takes count too, on a loaded machine a few seconds.
            EXPECT_GE(seconds, c.shownSeconds) << where << " shows " << clock->text().toStdString();
            EXPECT_LE(seconds, c.shownSeconds + 5) << where << " shows " << clock->text().toStdString();
        }
    }
    shiftWallClockForTesting(0s);
    state.stop(true);
    state.waitForBackgroundWork();
}

TEST_F(MainViewTest, ThePillsNotesButtonOpensTheCallsNotesWhateverTheWindowShowed) {
    seed();
    AppState& state = make();
    AppDelegate delegate({});
    delegate.setMainViewFactory([&] { return new MainView(state, hooks()); });
    int mainShown = 0;
    ShellController shell(state, world.settings(), nullptr, {[] { return true; }},
                          {[&] { ++mainShown; delegate.showMain(); }, {}, {}, {},
                           [&] { delegate.showRecording(); }});
    shell.installModelHooks();
    delegate.showMain();
    auto* view = delegate.mainWindow()->findChild<MainView*>();
    ASSERT_NE(view, nullptr);
    state.start("manual");
    ASSERT_TRUE(state.session());
    const std::string live = state.session()->meeting().id;
    ASSERT_EQ(view->selection(), live);
    ASSERT_TRUE(RecordingPill::shared().visible());

    struct Case {
        const char* what;
        bool closeWindow;
        QString typed;
        std::string notes;  // the call's notes after the typing
    } cases[] = {{"window left open on another meeting", false, QStringLiteral("prazo sexta"), "prazo sexta"},
                 {"window closed on another meeting", true, QStringLiteral(", revisar"), "prazo sexta, revisar"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view->setSelection(std::string("done"));
        ASSERT_EQ(view->detailKind(), DetailKind::meeting);
        if (c.closeWindow) delegate.mainWindow()->close();
        QTest::mouseClick(RecordingPill::shared().view()->notesButton(), Qt::LeftButton);
        EXPECT_TRUE(delegate.mainWindow()->isVisible());
        EXPECT_EQ(view->selection(), live);
        ASSERT_EQ(view->detailKind(), DetailKind::live);
        auto* liveView = qobject_cast<LiveView*>(view->detail());
        ASSERT_NE(liveView, nullptr);
        EXPECT_EQ(delegate.mainWindow()->focusWidget(), liveView->notesEditor()) << "the keys go to the call's notes";
        // The typing goes on after what was typed before.
        test::typeText(liveView->notesEditor(), c.typed);
        EXPECT_EQ(state.session()->meeting().notes, c.notes);
    }
    EXPECT_EQ(mainShown, 0) << "the notes button opens the call, not just the window";
    state.stop(true);
    EXPECT_FALSE(RecordingPill::shared().visible());
}

TEST_F(MainViewTest, FirstDisplayWhileRecordingSelectsTheRecording) {
    seed();
    AppState& state = make();
    state.start("manual");
    ASSERT_TRUE(state.session());
    MainView view(state, hooks());
    EXPECT_EQ(view.selection(), state.session()->meeting().id);
    EXPECT_EQ(view.detailKind(), DetailKind::live);
    state.stop(true);
    // Discarded: the meeting is gone from the store and the column shows the greeting.
    ASSERT_TRUE(test::waitUntil([&] { return view.detailKind() == DetailKind::empty; }));
}

TEST_F(MainViewTest, EachSelectionBuildsAFreshPane) {
    seed();
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    const std::string a = "long", b = "done";  // a has three speakers
    view.setSelection(a);
    MeetingDetail* first = view.meetingDetail();
    first->setNotesOpen(true);
    first->setTab(1);
    ASSERT_NE(first->transcriptTab(), nullptr);
    QLineEdit* field = first->transcriptTab()->nameField(1);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->clear();
    QTest::keyClicks(field, QStringLiteral("Diego Souza"));
    // Tab switches and a refresh of the same meeting keep the pane and what it holds.
    first->setTab(2);
    relist(state, QString());
    first->setTab(1);
    EXPECT_EQ(view.meetingDetail(), first);
    EXPECT_EQ(first->names().at(1), "Diego Souza");
    first->setTab(0);
    EXPECT_TRUE(first->notesOpen());

    view.setSelection(b);
    view.setSelection(a);
    MeetingDetail* again = view.meetingDetail();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->tab(), 0);
    EXPECT_TRUE(again->names().empty());
    EXPECT_FALSE(again->notesOpen());
    EXPECT_EQ(again->tabBar()->selection(), 0);
}

TEST_F(MainViewTest, SearchRegroupsTheListAndClearingBringsEverythingBack) {
    seed();
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    Sidebar* sidebar = view.sidebar();
    const int everything = sidebar->model()->rowCount();
    EXPECT_EQ(sidebar->model()->index(0).data().toString(),
              QString::fromStdString(dayTitle(state.meetings().front().startedAt)));

    SearchField* search = sidebar->searchField();
    EXPECT_FALSE(search->clearButton()->isVisibleTo(search));
    search->edit()->setFocus();
    QTest::keyClicks(search->edit(), QStringLiteral("cronog"));  // a prefix of a word of one transcript
    EXPECT_EQ(state.query(), QStringLiteral("cronog"));
    ASSERT_TRUE(test::waitUntil([&] { return !state.searching(); }, 20000));
    EXPECT_TRUE(search->clearButton()->isVisibleTo(search));
    EXPECT_EQ(rowTitles(*sidebar),
              (QStringList{QString::fromStdString(dayTitle(store().meeting("long")->startedAt)),
                           QStringLiteral("Workshop de arquitetura (2 h)")}));
    // The selection was not in the result: the greeting.
    EXPECT_EQ(view.detailKind(), DetailKind::empty);
    EXPECT_TRUE(sidebar->list()->selectionModel()->selectedIndexes().isEmpty());

    search->edit()->clear();
    QTest::keyClicks(search->edit(), QStringLiteral("nada-assim"));
    ASSERT_TRUE(test::waitUntil([&] { return !state.searching(); }, 20000));
    EXPECT_EQ(sidebar->model()->rowCount(), 0);
    QTest::mouseClick(search->clearButton(), Qt::LeftButton);
    EXPECT_EQ(state.query(), QString());
    ASSERT_TRUE(test::waitUntil([&] { return !state.searching(); }, 20000));
    EXPECT_EQ(sidebar->model()->rowCount(), everything);
    EXPECT_FALSE(search->clearButton()->isVisibleTo(search));
    // The selection came back into the list: its pane and highlight with it.
    EXPECT_EQ(view.detailKind(), DetailKind::meeting);
    EXPECT_EQ(sidebar->list()->selectionModel()->selectedIndexes().size(), 1);
}

TEST_F(MainViewTest, ListKeepsItsPlaceAcrossReloadsAndShowsTheExportDotsHelp) {
    seed();
    std::vector<Meeting> more;
    for (int i = 0; i < 60; ++i) {
        Meeting m;
        m.title = "Reunião antiga " + std::to_string(i);
        m.startedAt = sonavel::now() - std::chrono::hours(24 * (20 + i));
        m.endedAt = m.startedAt + std::chrono::minutes(30);
        m.status = MeetingStatus::done;
        m.mnemarDocID = i;
        more.push_back(m);
    }
    world.add(more);
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    QListView* list = view.sidebar()->list();
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    const int scrolled = bar->value();
    // Processing ending, a save: the same search reloads and the list stays where it was.
    relist(state, state.query());
    EXPECT_EQ(bar->value(), scrolled);
    // A new search starts at the top.
    relist(state, QStringLiteral("antiga"));
    EXPECT_EQ(bar->value(), 0);

    // The green dot's help text, over the dot only.
    const int row = view.sidebar()->model()->rowOf(QString::fromStdString(more[0].id));
    ASSERT_GE(row, 0);
    const QModelIndex index = view.sidebar()->model()->index(row);
    const QRect rect = list->visualRect(index);
    const auto laid = view.sidebar()->delegate()->layOut(rect, index);
    QStyleOptionViewItem option;
    option.rect = rect;
    QHelpEvent overDot(QEvent::ToolTip, laid.mark.center(), list->viewport()->mapToGlobal(laid.mark.center()));
    EXPECT_TRUE(view.sidebar()->delegate()->helpEvent(&overDot, list, option, index));
    EXPECT_EQ(QToolTip::text(), QStringLiteral("No mnemar"));
    QToolTip::hideText();
}

// Scrolled down the list, the user aims at a meeting; a call ends (its meeting joins the top of the
// list) or a meeting above is deleted. The rows jumped by a row under the pointer, and the click
// opened the meeting next to the one aimed at.
TEST_F(MainViewTest, RowsInViewStayPutWhenMeetingsComeOrGoAboveThem) {
    seed();
    std::vector<Meeting> more;
    for (int i = 0; i < 60; ++i) {
        Meeting m;
        m.title = "Reunião antiga " + std::to_string(i);
        m.startedAt = sonavel::now() - std::chrono::hours(24 * (20 + i));
        m.endedAt = m.startedAt + std::chrono::minutes(30);
        m.status = MeetingStatus::done;
        more.push_back(m);
    }
    world.add(more);
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    QListView* list = view.sidebar()->list();
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    // The meeting under the pointer, and where it is on the screen, before and after each change.
    auto staysPut = [&](const char* what, const std::function<void()>& change) {
        SCOPED_TRACE(what);
        QModelIndex middle = list->indexAt(QPoint(list->viewport()->width() / 2, list->viewport()->height() / 2));
        if (middle.data(MeetingListModel::kindRole).toInt() != MeetingListModel::meeting)
            middle = view.sidebar()->model()->index(middle.row() + 1);
        const QString aimed = middle.data(MeetingListModel::idRole).toString();
        ASSERT_FALSE(aimed.isEmpty());
        const QRect before = list->visualRect(middle);
        change();
        const QModelIndex now = list->indexAt(before.center());
        EXPECT_EQ(now.data(MeetingListModel::idRole).toString(), aimed) << "the rows moved under the pointer";
        EXPECT_EQ(list->visualRect(now), before);
    };
    staysPut("a call ends and its meeting joins the top", [&] {
        state.start("manual");
        ASSERT_TRUE(state.session());
        state.stop(false);
        state.waitForBackgroundWork();
        ASSERT_GE(view.sidebar()->model()->rowOf(QString::fromStdString(*view.selection())), 0);
    });
    staysPut("a meeting above is deleted", [&] {
        ASSERT_TRUE(store().deleteMeeting("done", true));
        relist(state, state.query());
    });

    // At the top of the list the newest meeting shows as it comes.
    bar->setValue(0);
    state.start("manual");
    state.stop(false);
    state.waitForBackgroundWork();
    EXPECT_EQ(bar->value(), 0);
}

TEST_F(MainViewTest, DeletingTheSelectedMeetingRemovesOnlyItsFolder) {
    seed();
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    const std::string id = "done";
    view.setSelection(id);
    // The meeting's folder where the store keeps it, and the folder of another meeting beside it.
    const auto folder = world.folder() / "meetings" / id;
    const auto neighbour = world.folder() / "meetings" / "failed";
    for (const auto& f : {folder, neighbour}) {
        std::filesystem::create_directories(f);
        std::ofstream(f / "eu.caf") << "audio";
    }

    MeetingHeader* header = view.meetingDetail()->header();
    header->perform(HeaderAction::deleteMeeting);
    // At once, before the list is read again: no pane is left showing the deleted meeting, whose
    // "Refazer as notas" would store it back.
    EXPECT_EQ(view.detailKind(), DetailKind::empty);
    EXPECT_EQ(view.sidebar()->model()->rowOf(QString::fromStdString(id)), -1);
    ASSERT_TRUE(test::waitUntil([&] { return !state.searching(); }, 20000));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(neighbour / "eu.caf"));
    EXPECT_FALSE(store().meeting(id));
    EXPECT_EQ(view.selection(), id);  // nothing moves the selection
    EXPECT_EQ(view.detailKind(), DetailKind::empty);
    EXPECT_TRUE(view.sidebar()->list()->selectionModel()->selectedIndexes().isEmpty());
    EXPECT_EQ(view.sidebar()->model()->rowOf(QString::fromStdString(id)), -1);

    // A copy whose id names a path (it could only come from a damaged file) deletes nothing
    // outside its own folder and shows no files.
    const auto outside = world.folder() / "fora";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "importante.txt") << "x";
    std::vector<std::filesystem::path> revealed;
    const auto desktopReveal = MeetingHeader::revealFolder();
    MeetingHeader::revealFolder() = [&](const std::filesystem::path& p) { revealed.push_back(p); };
    for (const char* bad : {"../fora", "..", "/tmp", ""}) {
        Meeting forged = *store().meeting("failed");
        forged.id = bad;
        MeetingDetail pane(state, forged);
        pane.header()->perform(HeaderAction::deleteMeeting);
        pane.header()->perform(HeaderAction::showFiles);
    }
    MeetingHeader::revealFolder() = desktopReveal;
    EXPECT_TRUE(std::filesystem::exists(outside / "importante.txt"));
    EXPECT_TRUE(std::filesystem::exists(world.folder() / "meetings"));
    EXPECT_TRUE(store().meeting("failed"));
    EXPECT_TRUE(revealed.empty());
}

// A meeting's folder the user moved to another disk, leaving a link in its place: "Mostrar
// arquivos" shows the link's place without ending the app, and deleting the meeting removes
// nothing on the other disk.
TEST_F(MainViewTest, AMeetingFolderThatIsALinkElsewhereIsShownAndNotFollowed) {
    seed();
    AppState& state = make();
    Meeting moved = *store().meeting("done");
    moved.id = "moved-" + UUID().lowercaseString();
    ASSERT_TRUE(store().save(moved, "", false));
    const auto elsewhere = world.folder() / "outro-disco" / moved.id;
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "eu.caf") << "audio";
    // Where the file manager is sent, and where the store deletes.
    const auto shown = Paths::dir("meetings") / moved.id;
    const auto stored = world.folder() / "meetings" / moved.id;
    std::filesystem::create_directory_symlink(elsewhere, shown);
    std::filesystem::create_directory_symlink(elsewhere, stored);

    std::vector<std::filesystem::path> revealed;
    const auto desktopReveal = MeetingHeader::revealFolder();
    MeetingHeader::revealFolder() = [&](const std::filesystem::path& p) { revealed.push_back(p); };
    MeetingDetail pane(state, moved);
    EXPECT_NO_THROW(pane.header()->perform(HeaderAction::showFiles));
    EXPECT_EQ(revealed, std::vector<std::filesystem::path>{shown});

    pane.header()->perform(HeaderAction::deleteMeeting);
    ASSERT_TRUE(test::waitUntil([&] { return !state.searching(); }, 20000));
    MeetingHeader::revealFolder() = desktopReveal;
    std::filesystem::remove(shown);
    EXPECT_FALSE(store().meeting(moved.id));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "eu.caf"));
}

// A delete the database refuses says so, and the meeting stays listed with its audio.
TEST_F(MainViewTest, ADeleteTheStoreRefusesIsToldAndKeepsTheMeeting) {
    seed();
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    const std::string id = "done";
    view.setSelection(id);
    const auto folder = world.folder() / "meetings" / id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "eu.caf") << "audio";
    const test::RefusedWrites refused(world.folder() / "sonavel.sqlite", "meetings", test::RefusedWrites::deletes);
    std::vector<std::pair<std::string, std::string>> alerts;
    Alerts::setNotificationSink(
        [&](const std::string& title, const std::string& body) { alerts.emplace_back(title, body); });

    view.meetingDetail()->header()->perform(HeaderAction::deleteMeeting);
    ASSERT_TRUE(test::waitUntil([&] { return !state.searching() && !alerts.empty(); }, 20000));
    Alerts::setNotificationSink(nullptr);
    const Meeting kept = *store().meeting(id);
    EXPECT_NE(alerts.front().first.find("Não consegui apagar " + kept.title), std::string::npos);
    EXPECT_NE(alerts.front().second.find("continuam guardados"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(folder / "eu.caf"));
    EXPECT_NE(view.sidebar()->model()->rowOf(QString::fromStdString(id)), -1);
}

// The user types a title or notes and then deletes the meeting from the header: leaving the pane
// stores what was typed only while the meeting is still there.
TEST_F(MainViewTest, DeletingAMeetingWithTypingPendingLeavesItDeleted) {
    seed();
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    for (const std::string id : {"done", "failed"}) {
        SCOPED_TRACE(id);
        view.setSelection(id);
        MeetingDetail* pane = view.meetingDetail();
        ASSERT_TRUE(pane);
        if (id == "done") pane->editTitle("Título digitado");
        else pane->editNotes("anotei antes de apagar");
        pane->header()->perform(HeaderAction::deleteMeeting);
        ASSERT_TRUE(test::waitUntil([&] { return !state.searching(); }, 20000));
        // The pane's pending save is posted to the event loop.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_FALSE(store().meeting(id)) << "the deleted meeting came back";
        EXPECT_EQ(view.sidebar()->model()->rowOf(QString::fromStdString(id)), -1);
    }
}

// Notes being typed in a meeting that another machine deleted: the pull takes the meeting out of
// the list, the pane goes, and what the user typed had no meeting to go into. It was dropped
// without a word; it now goes to the clipboard, and a notice says so. A meeting the user deleted
// here takes its typing with it, as asked, and tells nothing.
TEST_F(MainViewTest, TypingInAMeetingDeletedElsewhereGoesToTheClipboardAndIsTold) {
    seed();
    AppState& state = make();
    MainView view(state, hooks());
    test::showOffscreen(&view);
    std::vector<std::pair<std::string, std::string>> alerts;
    Alerts::setNotificationSink(
        [&](const std::string& title, const std::string& body) { alerts.emplace_back(title, body); });
    struct Case {
        const char* what;
        std::string id;
        bool elsewhere;
    };
    for (const Case& c : {Case{"deleted by a pull", "done", true}, Case{"deleted here", "failed", false}}) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        const std::size_t copiedBefore = world.copied().size();
        view.setSelection(c.id);
        MeetingDetail* pane = view.meetingDetail();
        ASSERT_TRUE(pane);
        const std::string title = pane->meeting().title;
        pane->setNotesOpen(true);
        test::typeText(pane->notesTab()->editor(), QStringLiteral(" ligar para o fornecedor"));
        const std::string typed = pane->notesTab()->typedNotes();
        ASSERT_TRUE(pane->notesPending());
        if (c.elsewhere) {
            // As a pull does it: the row goes from the store, and the list is read again.
            ASSERT_TRUE(store().deleteMeeting(c.id, false));
            relist(state, QString());
            ASSERT_TRUE(test::waitUntil([&] { return !alerts.empty(); }, 20000)) << "nothing told of the lost typing";
            EXPECT_NE(alerts.front().first.find("Não guardei o que você digitou em " + title), std::string::npos)
                << alerts.front().first;
            EXPECT_NE(alerts.front().second.find("área de transferência"), std::string::npos) << alerts.front().second;
            const std::vector<std::string> copied = world.copied();
            ASSERT_EQ(copied.size(), copiedBefore + 1);
            EXPECT_EQ(copied.back(), typed);
        } else {
            pane->header()->perform(HeaderAction::deleteMeeting);
            ASSERT_TRUE(test::waitUntil([&] { return !state.searching(); }, 20000));
            state.waitForSaves();
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            state.waitForSaves();
            QCoreApplication::processEvents();
            EXPECT_TRUE(alerts.empty()) << alerts.front().first;
            EXPECT_EQ(world.copied().size(), copiedBefore) << "the user's own delete put the notes on the clipboard";
        }
        EXPECT_FALSE(store().meeting(c.id)) << "the deleted meeting came back";
        EXPECT_EQ(view.meetingDetail(), nullptr);
    }
    Alerts::setNotificationSink(nullptr);
}

TEST_F(MainWindowTest, PaneKeepsTypedNotesAcrossRefreshesAndStoresThemWhenLeft) {
    seed();
    AppState& state = make();
    const Meeting m = *store().meeting("done");
    {
        MeetingDetail pane(state, m);
        pane.editNotes("anotei durante o processamento");
        pane.editTitle("Título digitado");
        // Processing ends and the list is published: the typed notes and the title being typed
        // stay, in the working copy and in the field.
        Meeting stored = *store().meeting(m.id);
        stored.enhancedNotes = "# Novas notas";
        ASSERT_TRUE(store().save(stored, "", true));
        relist(state, QString());
        EXPECT_EQ(pane.meeting().notes, "anotei durante o processamento");
        EXPECT_EQ(pane.meeting().enhancedNotes, "# Novas notas");
        EXPECT_EQ(pane.meeting().title, "Título digitado");
        EXPECT_EQ(pane.header()->title()->toPlainText(), QStringLiteral("Título digitado"));
        EXPECT_TRUE(pane.notesPending());
        EXPECT_TRUE(pane.titlePending());
        EXPECT_EQ(store().meeting(m.id)->title, m.title) << "typing alone stores nothing";

        // Leaving the pane stores them.
        pane.savePendingLater();
    }
    ASSERT_TRUE(test::waitUntil([&] { return store().meeting(m.id)->notes == "anotei durante o processamento"; }));
    EXPECT_EQ(store().meeting(m.id)->title, "Título digitado");

    // Once stored, the stored notes lead again.
    MeetingDetail pane(state, *store().meeting(m.id));
    pane.editNotes("outra coisa");
    pane.save();
    state.waitForBackgroundWork();
    EXPECT_FALSE(pane.notesPending());
    Meeting elsewhere = *store().meeting(m.id);
    elsewhere.notes = "mudado em outro computador";
    ASSERT_TRUE(store().save(elsewhere, "", true));
    relist(state, QString());
    EXPECT_EQ(pane.meeting().notes, "mudado em outro computador");
}

// Typed notes and a typed title are stored when the pane is left for another meeting; closing the
// window or quitting ("Sair" hides every window, then the event loop is gone) left them in memory,
// and the quit lost them.
TEST_F(MainWindowTest, ClosingTheWindowStoresTheTypingInProgress) {
    seed();
    AppState& state = make();
    auto* window = new MainView(state, hooks());
    test::showOffscreen(window);
    window->setSelection(std::string("done"));
    MeetingDetail* pane = window->meetingDetail();
    ASSERT_NE(pane, nullptr);
    pane->setNotesOpen(true);
    test::typeText(pane->notesTab()->editor(), QStringLiteral("ligar para o fornecedor"));
    pane->header()->title()->setFocus();
    pane->editTitle("Revisão com o fornecedor");
    ASSERT_TRUE(pane->notesPending());
    const std::string typed = pane->notesTab()->typedNotes();
    ASSERT_NE(typed.find("ligar para o fornecedor"), std::string::npos);
    EXPECT_NE(store().meeting("done")->notes, typed) << "typing alone stores nothing";

    // As the quit does it: the window goes, and no event loop turns after that; the write goes on
    // off the main thread (the quit waits for it).
    window->hide();
    state.waitForSaves();
    EXPECT_EQ(store().meeting("done")->notes, typed);
    EXPECT_EQ(store().meeting("done")->title, "Revisão com o fornecedor");
    // Once the list comes back with them, nothing is left pending.
    state.waitForBackgroundWork();
    EXPECT_FALSE(pane->notesPending());
    delete window;
    EXPECT_EQ(store().meeting("done")->notes, typed);

    // A window closed with nothing typed stores nothing: another machine's change pulled
    // meanwhile stays.
    auto* again = new MainView(state, hooks());
    test::showOffscreen(again);
    again->setSelection(std::string("done"));
    ASSERT_NE(again->meetingDetail(), nullptr);
    Meeting elsewhere = *store().meeting("done");
    elsewhere.notes = "mudado em outro computador";
    ASSERT_TRUE(store().save(elsewhere, "", true));
    again->hide();
    delete again;
    EXPECT_EQ(store().meeting("done")->notes, "mudado em outro computador");
}

// A logout or a shutdown sends the app SIGTERM (and SIGKILL some seconds later): the app ends as
// its own "Sair" does, so what the user typed since it was last stored (a finished meeting's notes,
// stored when the pane is left; the call's notes, stored at each tick) is in the store. The app
// runs in a child process of its own, which the signal ends.
TEST(AppEnding, ALogoutOrShutdownStoresWhatTheUserTypedBeforeTheAppEnds) {
    // The app runs in a forked child, which allocates: forked from a process with threads left by
    // earlier tests it can start with the allocator's lock held, and hang. So it runs in a fresh one.
    SONAVEL_IN_OWN_PROCESS();
    struct Case {
        const char* what;
        bool recording;
    };
    for (const Case& c : {Case{"a finished meeting's notes", false}, Case{"the call's notes", true}}) {
        SCOPED_TRACE(c.what);
        const QString typed = QStringLiteral("ligar para o fornecedor");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_TRUE(test::otherThreadsAsleep()) << "a thread runs on here, whose locks the child would take";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            test::ensureApplication();
            auto* world = new test::MeetingWorld;  // left to the process's end, as the app's are
            world->add(test::meetingsOfEveryKind(sonavel::now()));
            AppState& state = world->state();
            if (c.recording) state.start("manual");
            MainView::Hooks hooks;
            hooks.signedIn = [] { return true; };
            auto* window = new MainView(state, hooks);
            test::showOffscreen(window);
            QPlainTextEdit* editor = nullptr;
            if (c.recording) {
                if (auto* live = qobject_cast<LiveView*>(window->detail())) editor = live->notesEditor();
            } else {
                window->setSelection(std::string("done"));
                if (MeetingDetail* pane = window->meetingDetail()) {
                    pane->setNotesOpen(true);
                    editor = pane->notesTab()->editor();
                }
            }
            if (!editor) _exit(3);
            test::typeText(editor, typed);
            SonavelApp::quitOnEndingSignals();
            const std::string id = c.recording ? state.session()->meeting().id : std::string("done");
            const std::string folder = world->folder().string() + "\t" + id + "\n";
            if (::write(ready[1], folder.data(), folder.size()) != ssize_t(folder.size())) _exit(4);
            QApplication::exec();
            // What the app does once its loop ends (SonavelApp::run).
            state.prepareToQuit();
            QApplication::closeAllWindows();
            state.waitForWorkBeforeExit();
            _exit(0);
        }
        ::close(ready[1]);
        std::string folder;
        char byte = 0;
        pollfd p{ready[0], POLLIN, 0};
        while (::poll(&p, 1, 120000) == 1 && ::read(ready[0], &byte, 1) == 1 && byte != '\n') folder += byte;
        ::close(ready[0]);
        ASSERT_NE(folder.find('\t'), std::string::npos) << "the app did not come up";
        const std::string id = folder.substr(folder.find('\t') + 1);
        folder.resize(folder.find('\t'));
        ASSERT_EQ(::kill(child, SIGTERM), 0);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 600 && !ended; ++i) {
            ended = waitpid(child, &status, WNOHANG) == child;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "the app did not end after SIGTERM";
        EXPECT_TRUE(WIFEXITED(status)) << "the signal ended the app before its quit";
        {
            Store stored(std::filesystem::path(folder) / "sonavel.sqlite", std::filesystem::path(folder) / "meetings");
            const std::optional<Meeting> m = stored.meeting(id);
            ASSERT_TRUE(m);
            EXPECT_NE(m->notes.find(typed.toStdString()), std::string::npos) << "stored: " << m->notes;
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

// The window closed while another program holds the database in a write: its typing waits off
// the main thread for the file. A window opened on the meeting meanwhile shows what was typed,
// and what the user types there next is stored with it, not over the notes as they were before.
TEST_F(MainWindowTest, AWindowOpenedWhileTheLastOnesTypingWaitsForTheStoreStartsFromIt) {
    seed();
    AppState& state = make();
    const Meeting before = *store().meeting("done");
    auto* again = new MainView(state, hooks());
    test::showOffscreen(again);
    again->setSelection(std::string("failed"));
    auto* window = new MainView(state, hooks());
    test::showOffscreen(window);
    window->setSelection(std::string("done"));
    MeetingDetail* pane = window->meetingDetail();
    ASSERT_TRUE(pane);
    const std::string first = before.notes + "\n- primeira parte";
    pane->editNotes(first);
    pane->editTitle("Título da primeira janela");

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((world.folder() / "sonavel.sqlite").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT OR REPLACE INTO alerted(key,at) VALUES('held',1)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    window->hide();
    delete window;
    again->setSelection(std::string("done"));
    MeetingDetail* next = again->meetingDetail();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->meeting().notes, first);
    EXPECT_EQ(next->meeting().title, "Título da primeira janela");
    const std::string second = next->meeting().notes + "\n- segunda parte";
    next->editNotes(second);
    again->hide();

    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    ASSERT_TRUE(test::waitUntil([&] { return store().meeting("done")->notes != before.notes; }));
    state.waitForBackgroundWork();
    EXPECT_EQ(store().meeting("done")->notes, before.notes + "\n- primeira parte\n- segunda parte");
    EXPECT_EQ(store().meeting("done")->title, "Título da primeira janela");
    delete again;
}

// Another machine's change pulled while the pane showed an older copy (the list the pane follows
// did not hold the meeting, or had not been published yet) is kept when the pane stores what the
// user typed in another field: only what the user changed is the pane's.
TEST_F(MainWindowTest, WhatThePaneStoresUndoesNoChangePulledFromAnotherMachine) {
    seed();
    AppState& state = make();
    // As a pull stores another machine's copy: no change time of this machine, no reload.
    auto pulled = [&](const std::function<void(Meeting&)>& change) {
        Meeting m = *store().meeting("done");
        change(m);
        ASSERT_TRUE(store().save(m, "", false));
    };

    {
        SCOPED_TRACE("notes typed, renamed elsewhere, the pane left");
        MainView view(state, hooks());
        test::showOffscreen(&view);
        // The search finds the meeting by its title alone; the rename takes it out of the list.
        pulled([](Meeting& m) { m.title = "Conversa com a zebra"; });
        relist(state, QStringLiteral("zebra"));
        view.setSelection(std::string("done"));
        MeetingDetail* pane = view.meetingDetail();
        ASSERT_TRUE(pane);
        pane->editNotes("anotado aqui");
        pulled([](Meeting& m) { m.title = "Renomeada no outro computador"; });
        relist(state, QStringLiteral("zebra"));
        EXPECT_EQ(view.meetingDetail(), nullptr);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(test::waitUntil([&] { return store().meeting("done")->notes == "anotado aqui"; }));
        EXPECT_EQ(store().meeting("done")->title, "Renomeada no outro computador");
        EXPECT_FALSE(store().meeting("done")->eventID) << "the old title came back as a rename by the user";
        relist(state, QString());
    }
    {
        SCOPED_TRACE("title typed, notes changed elsewhere, the window closed");
        auto* window = new MainView(state, hooks());
        test::showOffscreen(window);
        window->setSelection(std::string("done"));
        MeetingDetail* pane = window->meetingDetail();
        ASSERT_TRUE(pane);
        pane->editTitle("Título digitado");
        pulled([](Meeting& m) { m.notes = "notas do outro computador"; });
        window->hide();
        delete window;
        // The write goes on off the main thread.
        ASSERT_TRUE(test::waitUntil([&] { return store().meeting("done")->title == "Título digitado"; }));
        EXPECT_EQ(store().meeting("done")->notes, "notas do outro computador");
    }
    {
        SCOPED_TRACE("a speaker the user named renamed elsewhere, the title submitted here");
        auto named = [](const std::string& name) {
            return [name](Meeting& m) {
                m.speakers[0].name = name;
                m.speakers[0].source = "manual";
                m.speakers[0].confirmed = true;
            };
        };
        pulled(named("Bruno Souza"));
        relist(state, QString());
        MeetingDetail pane(state, *store().meeting("done"));
        ASSERT_TRUE(pane.meeting().speakers[0].confirmed);
        pulled(named("Carla Dias"));
        pane.editTitle("Outro título");
        pane.save();
        state.waitForBackgroundWork();
        EXPECT_EQ(store().meeting("done")->title, "Outro título");
        EXPECT_EQ(store().meeting("done")->speakers[0].name, "Carla Dias");
        // Back to the title it had, before the list came again: still the user's change.
        pane.editTitle("Título digitado");
        pane.save();
        state.waitForBackgroundWork();
        EXPECT_EQ(store().meeting("done")->title, "Título digitado");
    }
}

TEST_F(MainWindowTest, PaneRefreshBannerAndRetry) {
    seed();
    AppState& state = make();
    Meeting failed = *store().meeting("failed");
    failed.audioDeleted = true;
    ASSERT_TRUE(store().save(failed, "", false));
    relist(state, QString());
    MeetingDetail pane(state, failed, 1);
    test::showOffscreen(&pane);
    EXPECT_EQ(pane.tabBar()->selection(), 1);
    ASSERT_TRUE(pane.banner()->isVisibleTo(&pane));
    EXPECT_EQ(pane.banner()->text().toStdString(), *failed.error);
    QSignalSpy changed(&pane, &MeetingDetail::meetingChanged);

    QTest::mouseClick(pane.banner()->retryButton(), Qt::LeftButton);
    // While the retry runs, the old failure and its button are not offered: a second tap (the
    // first seeming to do nothing) would process the whole meeting once more.
    EXPECT_FALSE(pane.banner()->isVisibleTo(&pane));
    pane.banner()->retryButton()->click();
    state.waitForBackgroundWork();
    const auto processed = world.finishCalls();
    ASSERT_EQ(processed.size(), 1u);
    // The run kept the error (it failed again): it is shown again, and the retry offered.
    EXPECT_TRUE(pane.banner()->isVisibleTo(&pane));
    EXPECT_FALSE(processed[0].retranscribe);  // the audio is gone
    EXPECT_TRUE(processed[0].summarize);

    // A refreshed copy without the error hides the banner; the tab survives.
    Meeting fixed = *store().meeting(failed.id);
    fixed.error.reset();
    ASSERT_TRUE(store().save(fixed, "", true));
    relist(state, QString());
    EXPECT_FALSE(pane.banner()->isVisibleTo(&pane));
    EXPECT_EQ(pane.tab(), 1);
    EXPECT_GE(changed.count(), 1);

    // A list without the meeting leaves the pane as it was.
    const int before = changed.count();
    relist(state, QStringLiteral("nada-assim"));
    EXPECT_EQ(changed.count(), before);
    EXPECT_EQ(pane.meeting().id, failed.id);
}

TEST_F(MainWindowTest, HeaderActionsWorkOnTheCopyAsClicked) {
    seed();
    AppState& state = make();
    std::vector<std::filesystem::path> revealed;
    const auto desktopReveal = MeetingHeader::revealFolder();
    MeetingHeader::revealFolder() = [&](const std::filesystem::path& p) { revealed.push_back(p); };
    Meeting planning = *store().meeting("done");
    planning.mnemarDocID = 7;
    ASSERT_TRUE(store().save(planning, "", false));
    relist(state, QString());
    MeetingDetail pane(state, planning);
    test::showOffscreen(&pane);
    MeetingHeader* header = pane.header();

    EXPECT_EQ(header->sourceChip()->text(), QStringLiteral("Google Meet"));
    EXPECT_EQ(header->statusChip()->text(), QStringLiteral("No mnemar"));
    EXPECT_FALSE(header->audioChip()->isVisibleTo(header));
    EXPECT_EQ(header->avatars()->findChildren<QWidget*>().size(), 2);

    header->perform(HeaderAction::copyNotes);
    EXPECT_EQ(world.copied().back(), *planning.enhancedNotes);

    header->perform(HeaderAction::showFiles);
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], Paths::support() / "meetings" / planning.id);

    header->perform(HeaderAction::redoNotes);
    header->perform(HeaderAction::reprocess);
    state.waitForBackgroundWork();
    auto processed = world.finishCalls();
    ASSERT_EQ(processed.size(), 2u);
    // The two run side by side: one of each.
    EXPECT_NE(processed[0].retranscribe, processed[1].retranscribe);
    EXPECT_TRUE(processed[0].summarize && processed[1].summarize);

    // The menu lists the actions, with "Reprocessar tudo" off once the audio is gone.
    Meeting deleted = *store().meeting("audio-deleted");
    MeetingDetail other(state, deleted);
    QAbstractButton* menuButton = other.header()->menuButton();
    QTest::mouseClick(menuButton, Qt::LeftButton);
    QMenu* menu = other.header()->menu();
    QStringList titles;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) titles << a->text() + (a->isEnabled() ? "" : " (off)");
    menu->close();
    EXPECT_EQ(titles, (QStringList{"Refazer as notas", "Reprocessar tudo (off)", "Enviar para o mnemar", "Copiar notas",
                                   "Mostrar arquivos no gerenciador de arquivos", "Apagar reunião"}));
    other.header()->perform(HeaderAction::reprocess);
    state.waitForBackgroundWork();
    EXPECT_EQ(world.finishCalls().size(), 2u);
    EXPECT_EQ(other.header()->audioChip()->text(), QStringLiteral("Áudio apagado"));
    EXPECT_FALSE(other.header()->statusChip()->isVisibleTo(other.header()));

    // Export: the stored meeting gets its document id and the chip follows the refresh.
    other.header()->perform(HeaderAction::exportMnemar);
    state.waitForBackgroundWork();
    ASSERT_TRUE(test::waitUntil([&] { return other.meeting().mnemarDocID == 42; }));
    EXPECT_EQ(other.header()->statusChip()->text(), QStringLiteral("No mnemar"));

    // A submitted title is stored; Return does not break the line.
    header->title()->setFocus();
    header->title()->setPlainText(QStringLiteral("Novo título"));
    QTest::keyClick(header->title(), Qt::Key_Return);
    state.waitForBackgroundWork();
    EXPECT_EQ(store().meeting(planning.id)->title, "Novo título");
    EXPECT_EQ(header->title()->toPlainText(), QStringLiteral("Novo título"));
    MeetingHeader::revealFolder() = desktopReveal;
}

TEST_F(MainWindowTest, HeaderShowsSixAvatarsAndTheRestAsACount) {
    seed();
    AppState& state = make();
    MeetingDetail pane(state, *store().meeting("speakers"));
    test::showOffscreen(&pane);
    MeetingHeader* header = pane.header();
    EXPECT_EQ(header->avatars()->findChildren<QWidget*>().size(), 6);
    EXPECT_EQ(header->moreAttendees()->text(), QStringLiteral("+2"));
    EXPECT_TRUE(header->moreAttendees()->isVisibleTo(header));
    MeetingDetail alone(state, *store().meeting("processing"));
    EXPECT_FALSE(alone.header()->avatars()->isVisibleTo(alone.header()));
    EXPECT_FALSE(alone.header()->moreAttendees()->isVisibleTo(alone.header()));
    EXPECT_EQ(alone.header()->statusChip()->text(), QStringLiteral("Processando"));
}

// Every view over a store of every kind of meeting, in both appearances: each text is there and
// whole, and the list's rows fit the column.
TEST_F(MainViewTest, RendersWholeInLightAndDark) {
    const auto seeded = seed();
    AppState& state = make();
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        const std::string look = appearance == Appearance::light ? "light" : "dark";
        MainView view(state, hooks());
        Theme::setWindowAppearance(&view, appearance);
        view.resize(MainView::width, MainView::height);
        test::showOffscreen(&view);
        view.resize(MainView::width, MainView::height);
        QCoreApplication::processEvents();
        Sidebar* sidebar = view.sidebar();
        EXPECT_GE(sidebar->width(), Sidebar::minimumWidth);
        EXPECT_LE(sidebar->width(), Sidebar::maximumWidth);

        for (const Meeting& m : seeded) {
            view.setSelection(m.id);
            QCoreApplication::processEvents();
            MeetingDetail* pane = view.meetingDetail();
            ASSERT_NE(pane, nullptr) << m.title;
            const auto clipped = test::clippedTexts(pane);
            EXPECT_TRUE(clipped.empty()) << m.title << ": " << ::testing::PrintToString(clipped);
            EXPECT_EQ(pane->header()->title()->toPlainText().toStdString(), m.title);
            EXPECT_LE(pane->column()->width(), MeetingDetail::maximumColumnWidth);
            // Short content does not scroll (a long title once made the pane think it was tall).
            if (m.id == "failed") {
                EXPECT_FALSE(pane->verticalScrollBar()->isVisible());
            }
            test::grabToArtefact(&view, "main-" + look + "-" + m.id);
        }
        // Rows: titles of ordinary length and every subtitle fit the ideal width.
        MeetingRowDelegate* delegate = sidebar->delegate();
        QListView* list = sidebar->list();
        for (int row = 0; row < sidebar->model()->rowCount(); ++row) {
            const QModelIndex index = sidebar->model()->index(row);
            if (index.data(MeetingListModel::kindRole).toInt() != MeetingListModel::meeting) continue;
            const auto laid = delegate->layOut(list->visualRect(index), index);
            EXPECT_FALSE(laid.subtitleCut) << index.data(MeetingListModel::subtitleRole).toString().toStdString();
            if (index.data().toString().size() < 26) {
                EXPECT_FALSE(laid.titleCut) << index.data().toString().toStdString();
            }
            EXPECT_TRUE(list->viewport()->rect().contains(laid.mark) || laid.mark.isEmpty());
        }
        const auto sideClipped = test::clippedTexts(sidebar);
        EXPECT_TRUE(sideClipped.empty()) << ::testing::PrintToString(sideClipped);
        // The column's paper, and the sidebar's colour, of this appearance.
        const QImage image = view.grab().toImage();
        EXPECT_EQ(image.pixelColor(sidebar->width() + 8, MainView::height - 4), Theme::paper.resolve(appearance));
        EXPECT_EQ(image.pixelColor(4, MainView::height - 4), Theme::sidebar.resolve(appearance));
        view.setSelection(std::nullopt);
        EXPECT_TRUE(test::clippedTexts(view.detail()).empty());
        test::grabToArtefact(&view, "main-" + look + "-empty");
    }
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {

// Small screens at large display scales, with and without a tray: 1366 x 768 at 200 % (683 wide,
// 681 less the frame), 1366 x 768 at 150 % (909) and 1920 x 1080 at 200 % (960, 958 less the
// frame). Where the desktop has no tray the window carries the panel on its right. With a meeting
// open and during a call, the sidebar keeps at least its least width, the detail beside it shows
// every text whole (a wrapped one never broken inside a word) and every button whole, and nothing
// runs past the window's right edge or under the panel. The window beside the panel on a 683-wide
// screen leaves the detail less than a hundred pixels and is not among the cases.
TEST_F(MainWindowTest, OnNarrowScreensEveryButtonAndWordShowsWholeBesideTheSidebar) {
    seed();
    struct Case {
        int width, height;
        bool panel;
    } cases[] = {{681, 360, false}, {909, 480, false}, {958, 510, false}, {909, 480, true}, {958, 510, true}};
    for (bool inCall : {false, true}) {
        for (bool withPanel : {false, true}) {
            platform::UserDefaults::standard().remove(AppDelegate::frameKey);
            AppDelegate delegate({[] {}, [] { return true; }, [](const std::string&) {}});
            delegate.setMainViewFactory([this] { return new MainView(world.state(), hooks()); });
            if (withPanel) delegate.setMainWindowPanel([] { return new MenuPanel; });
            if (inCall) {
                world.state().start("manual");
                ASSERT_NE(world.state().session(), nullptr);
            }
            delegate.showMain();
            QWidget* window = delegate.mainWindow();
            ASSERT_NE(window, nullptr);
            auto* main = window->findChild<MainView*>();
            ASSERT_NE(main, nullptr);
            ASSERT_EQ(main->detailKind(), inCall ? DetailKind::live : DetailKind::meeting);
            // The offscreen screen is 800 wide: the window stands for one on those screens, as the
            // delegate would have fitted it there.
            window->removeEventFilter(&delegate);
            for (const Case& c : cases) {
                if (c.panel != withPanel) continue;
                const std::string name = std::to_string(c.width) + (withPanel ? "-panel" : "") + (inCall ? "-call" : "");
                SCOPED_TRACE(name);
                window->setMinimumSize(c.width, c.height);
                window->resize(c.width, c.height);
                for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
                ASSERT_EQ(window->width(), c.width);
                test::grabToArtefact(window, "narrow-" + name);
                Sidebar* sidebar = main->sidebar();
                QWidget* detail = main->detail();
                EXPECT_GE(sidebar->width(), Sidebar::minimumWidth);
                for (const std::string& text : test::clippedTexts(detail)) ADD_FAILURE() << text;
                auto* panel = window->findChild<MenuPanel*>();
                const int end = panel ? panel->x() : window->width();
                for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
                    if (!button->isVisibleTo(window) || (panel && panel->isAncestorOf(button))) continue;
                    const std::string what = (button->text().isEmpty() ? button->accessibleName() : button->text()).toStdString();
                    if (auto* capsule = qobject_cast<CapsuleButton*>(button)) {
                        EXPECT_GE(capsule->width(), capsule->sizeHint().width()) << what << " is squeezed";
                    }
                    EXPECT_LE(button->mapTo(window, QPoint(button->width(), 0)).x(), end) << what << " runs past the detail";
                }
            }
            if (inCall) {
                world.state().stop(true);
                world.state().waitForBackgroundWork();
            }
        }
    }
}

}  // namespace
}  // namespace sonavel
