#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>

#include <memory>
#include <set>
#include <vector>

#include "MeetingWorld.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Sonavel/Pill/PillView.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/AppDelegate.h"
#include "Sonavel/Views/LiveView.h"
#include "Sonavel/Views/MainView.h"
#include "Sonavel/Views/MenuPanel.h"
#include "Sonavel/Views/Sidebar.h"
#include "Sonavel/Views/Turns.h"
#include "UITest.h"

namespace sonavel {
namespace {

using test::call;
using test::mine;

Meeting titled(const std::string& title) {
    Meeting m;
    m.title = title;
    return m;
}

// A four-hour call: a turn every 15 s on each side.
std::vector<Segment> longCall(int turns) {
    std::vector<Segment> live;
    for (int i = 0; i < turns; ++i)
        live.push_back(i % 2 ? mine(15.0 * i, "Então a gente revisa o cronograma da entrega " + std::to_string(i))
                             : call(15.0 * i, "E quem fica com a parte do relatório do cliente? " + std::to_string(i)));
    return live;
}

// A recording that hears nothing more than it was given, and its live view.
struct QuietCall {
    QuietCall(test::MeetingWorld& world, Meeting meeting, std::vector<Segment> heard)
        : recording(std::move(meeting), std::move(heard)), view(world.state(), recording) {}
    test::QuietRecording recording;
    LiveView view;
};

class LiveViewTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureApplication(); }

    // The live view of a quiet recording of `meeting`, shown offscreen at the window's usual size.
    std::unique_ptr<QuietCall> quietCall(Meeting meeting, std::vector<Segment> heard = {}) {
        auto shown = std::make_unique<QuietCall>(world, std::move(meeting), std::move(heard));
        show(shown->view);
        return shown;
    }

    // A recording started by hand, and its live view shown.
    std::unique_ptr<LiveView> startedCall() {
        world.state().start("manual");
        if (!world.state().session()) return nullptr;
        auto view = std::make_unique<LiveView>(world.state(), *world.state().session());
        show(*view);
        return view;
    }

    // The view's window active, with the keyboard in the notes.
    static void typingInTheNotes(LiveView& view) {
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view, 5000));
        view.notesEditor()->setFocus(Qt::MouseFocusReason);
    }

    void stopAndSettle() {
        world.state().stop(true);
        world.state().waitForBackgroundWork();
    }

    static void show(LiveView& view) {
        view.resize(1000, 520);
        test::showOffscreen(&view);
    }

    test::MeetingWorld world;
};

TEST_F(LiveViewTest, TranscriptGrowsFromThePlaceholderAndFollowsTheLastTurn) {
    auto quiet = quietCall(titled("Call com cliente"));
    LiveView& view = quiet->view;
    EXPECT_TRUE(view.livePlaceholder()->isVisible());
    EXPECT_EQ(view.conversation()->builtRows(), 0);

    std::vector<Segment> live = {mine(0, "Bom dia.")};
    view.setLive(live);
    EXPECT_FALSE(view.livePlaceholder()->isVisible());
    EXPECT_EQ(view.conversation()->builtRows(), 1);

    // me, me, others, me: three turns, the first two joined.
    live.push_back(mine(3, "Vamos começar."));
    live.push_back(call(6, "Oi, tudo bem?"));
    live.push_back(mine(9, "Tudo."));
    view.setLive(live);
    ASSERT_EQ(view.conversation()->builtRows(), 3);
    EXPECT_EQ(view.conversation()->row(0)->turn().text, "Bom dia. Vamos começar.");
    EXPECT_EQ(view.conversation()->row(1)->speaker()->text(), "Call");

    // Enough turns to overflow: each arrival ends at the bottom.
    for (int i = 0; i < 40; ++i) live.push_back(i % 2 ? mine(20.0 + i, "Uma fala um pouco mais longa " + std::to_string(i))
                                                     : call(20.0 + i, "Resposta da call " + std::to_string(i)));
    view.setLive(live);
    QScrollBar* bar = view.transcriptScroll()->verticalScrollBar();
    ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 3000));
    // The user scrolls back; the next segment brings the view to the end again.
    bar->setValue(0);
    live.push_back(mine(100, "Mais uma."));
    view.setLive(live);
    EXPECT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 3000));
}

// The main window closed during the call and opened again (the pill's notes button): what was said
// meanwhile is at the end of the transcript, and the view is there, not where it was left.
TEST_F(LiveViewTest, SegmentsThatCameWhileTheWindowWasClosedAreFollowedWhenItOpensAgain) {
    auto quiet = quietCall(titled("Call com cliente"));
    LiveView& view = quiet->view;
    std::vector<Segment> live;
    auto say = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            live.push_back(i % 2 ? mine(10.0 * i, "Uma fala um pouco mais longa do que as outras " + std::to_string(i))
                                 : call(10.0 * i, "Resposta da call " + std::to_string(i)));
        view.setLive(live);
    };
    say(0, 12);
    QScrollBar* bar = view.transcriptScroll()->verticalScrollBar();
    ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 3000));

    view.hide();
    say(12, 60);
    QTest::qWait(400);
    view.show();
    const QRect shown = view.transcriptScroll()->viewport()->rect();
    auto inSight = [&](const TurnView* row) {
        return shown.contains(row->mapTo(view.transcriptScroll()->viewport(), row->rect().bottomLeft()));
    };
    // The range and the glide come once the shown view is laid out: the first moment proves nothing.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const TurnView* last = view.conversation()->row(59);
            return last && inSight(last) && bar->value() == bar->maximum();
        },
        3000))
        << "at " << bar->value() << " of " << bar->maximum();
    const TurnView* last = view.conversation()->row(59);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(inSight(last)) << "the last turn is not in sight";
}

// Rows of the column that were resized (laid out again) while it was watched.
class ResizedRows : public QObject {
public:
    ResizedRows() { QCoreApplication::instance()->installEventFilter(this); }
    ~ResizedRows() override { QCoreApplication::instance()->removeEventFilter(this); }
    std::set<const QObject*> rows;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && qobject_cast<TurnView*>(watched)) rows.insert(watched);
        return false;
    }
};

TEST_F(LiveViewTest, ANewSegmentNeitherMeasuresNorLaysOutTheEarlierTurnsAgain) {
    // The turns already shown keep their texts and widths, so a new segment leaves them as they
    // are however long the call has run (a turn every 15 s: 960 turns in four hours): none is
    // measured again, and none is resized and laid out again (every row was, twice, at each
    // segment, about 70 ms at four hours).
    struct Case {
        int turns;
        bool oneByOne;  // as in a call, where the view makes a row for every turn
    } cases[] = {{2, false}, {60, false}, {400, false}, {120, true}};
    for (const auto [turns, oneByOne] : cases) {
        SCOPED_TRACE(std::to_string(turns) + (oneByOne ? " one by one" : " at once"));
        auto quiet = quietCall(titled("Workshop"));
        LiveView& view = quiet->view;
        std::vector<Segment> live = longCall(turns);
        if (oneByOne) {
            for (int i = 1; i <= turns; ++i) {
                view.setLive(std::vector<Segment>(live.begin(), live.begin() + i));
                QCoreApplication::processEvents();
            }
        }
        view.setLive(live);
        QScrollBar* bar = view.transcriptScroll()->verticalScrollBar();
        ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 5000));
        QCoreApplication::processEvents();
        ASSERT_NE(view.conversation()->row(turns - 1), nullptr);
        const int first = view.conversation()->firstBuiltRow();
        // The rows still made: rows far above what is in sight may be let go at the next segment.
        auto measured = [&] {
            int total = 0;
            for (int r = first; r < turns; ++r)
                if (const TurnView* row = view.conversation()->row(r)) total += row->body()->measurements();
            return total;
        };
        const int before = measured();
        std::vector<int> measuredAt;
        for (int r = first; r < turns; ++r) measuredAt.push_back(view.conversation()->row(r)->body()->measurements());
        // Opening the view late in a call makes its rows at once; each is measured a few times,
        // not once for every row made after it.
        EXPECT_LE(before, 12 * (turns - first));

        ResizedRows resized;
        const int width = view.conversation()->width();
        live.push_back(turns % 2 ? mine(15.0 * turns, "Mais uma.") : call(15.0 * turns, "Mais uma."));
        view.setLive(live);
        ASSERT_TRUE(test::waitUntil([&] { return view.conversation()->row(turns) != nullptr; }, 5000));
        ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 5000));
        QCoreApplication::processEvents();
        int released = 0;
        for (int r = first; r < view.conversation()->firstBuiltRow(); ++r) released += measuredAt[r - first];
        EXPECT_EQ(measured(), before - released);
        resized.rows.erase(view.conversation()->row(turns));
        // A scroll bar that came with the new row narrows the column: then every row is laid out anew.
        if (view.conversation()->width() == width) {
            EXPECT_EQ(resized.rows.size(), 0u) << "earlier rows laid out again for one new segment";
        }
        // The new row stands right under the one before it.
        const TurnView* last = view.conversation()->row(turns - 1);
        const TurnView* added = view.conversation()->row(turns);
        EXPECT_EQ(added->mapTo(&view, QPoint(0, 0)).y(), last->mapTo(&view, QPoint(0, last->height())).y() + 12);
    }
}

// Where a row stands in the transcript's visible area.
int shownAt(LiveView& view, const QWidget* row) {
    return row->mapTo(view.transcriptScroll()->viewport(), QPoint(0, 0)).y();
}

// The last turn growing as its side goes on talking, in a call whose turns are of many lengths: the
// width the column would take unwrapped moves with it, and every earlier row was measured again at
// that width, which nothing shows, at each segment (three hours in, tens of milliseconds each time).
TEST_F(LiveViewTest, TheLastTurnGrowingMeasuresNoEarlierRowAgain) {
    const std::string words = "então a gente revisa o cronograma da entrega e quem fica com a parte do relatório do "
                              "cliente na semana que vem depois da reunião com a equipe de produção ";
    auto said = [&](int i, std::size_t length) {
        std::string text;
        while (text.size() < length) text += words;
        text.resize(length);
        return i % 2 ? mine(15.0 * i, text) : call(15.0 * i, text);
    };
    // No more than the view keeps, so every row stays made.
    constexpr int turns = Conversation::keptRows - 20;
    std::vector<Segment> live;
    auto quiet = quietCall(titled("Workshop"));
    LiveView& view = quiet->view;
    Conversation* column = view.conversation();
    QScrollBar* bar = view.transcriptScroll()->verticalScrollBar();
    // Made one by one, as in a call.
    for (int i = 0; i < turns; ++i) {
        live.push_back(said(i, 20 + (i * 37) % 160));
        view.setLive(live);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 5000));
    QCoreApplication::processEvents();
    ASSERT_EQ(column->firstBuiltRow(), 0);
    ASSERT_EQ(column->builtRows(), turns);
    auto measuredBefore = [&](int last) {
        int total = 0;
        for (int r = 0; r < last; ++r) total += column->row(r)->body()->measurements();
        return total;
    };
    // The last side goes on: its turn grows from a line to a paragraph.
    double at = 15.0 * turns;
    for (const std::size_t length : {30, 90, 200, 60, 400, 25}) {
        SCOPED_TRACE(length);
        const int before = measuredBefore(turns - 1);
        Segment more = said(turns - 1, length);
        more.start = at += 2;
        live.push_back(more);
        view.setLive(live);
        ASSERT_EQ(column->turns().size(), std::size_t(turns));
        ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 5000));
        QCoreApplication::processEvents();
        EXPECT_EQ(measuredBefore(turns - 1), before) << "earlier rows measured again";
    }
    EXPECT_EQ(column->row(turns - 1)->turn().text, column->turns().back().text);
}

// The call view followed for hours held a row for every turn (about 1,400 at three hours): each
// resize of the window and each drag of the divider laid them all out again (60 to 110 ms a step),
// and switching windows went through all of them. Rows far above what is in sight are let go and
// made again as the user scrolls back; a row with text selected stays, and so does what is in sight.
TEST_F(LiveViewTest, FollowedForHoursItHoldsTheRowsNearWhatIsInSight) {
    constexpr int turns = 400;
    std::vector<Segment> live = longCall(turns);
    auto quiet = quietCall(titled("Workshop"));
    LiveView& view = quiet->view;
    Conversation* column = view.conversation();
    QScrollBar* bar = view.transcriptScroll()->verticalScrollBar();
    // A segment comes every 15 s in a call, and the view has glided to it long before the next:
    // here the glide is waited for at every tenth.
    auto follow = [&](int upTo) {
        view.setLive(std::vector<Segment>(live.begin(), live.begin() + upTo));
        QCoreApplication::processEvents();
        if (upTo % 10 == 0) {
            ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 5000));
        }
    };
    int made = 0;
    for (; made < 120; ++made) follow(made + 1);
    // Text selected in a turn that goes out of sight: it stays, with the rows after it.
    ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 5000));
    const int selectedTurn = column->firstBuiltRow() + column->builtRows() - 30;
    column->row(selectedTurn)->body()->setSelection(0, 5);
    for (; made < 200; ++made) follow(made + 1);
    ASSERT_NE(column->row(selectedTurn), nullptr) << "the selected row was let go";
    EXPECT_EQ(column->row(selectedTurn)->body()->selectedText(), QString::fromStdString(live[selectedTurn].text.substr(0, 5)));
    column->row(selectedTurn)->body()->setSelection(0, 0);
    for (; made < turns; ++made) {
        follow(made + 1);
        if (made % 10 == 9) {
            EXPECT_LE(column->builtRows(), Conversation::keptRows + 3 * 40) << "at turn " << made;
        }
    }
    ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 5000));
    EXPECT_LT(column->builtRows(), turns / 2);
    const TurnView* last = column->row(turns - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(view.transcriptScroll()->viewport()->rect().contains(
        last->mapTo(view.transcriptScroll()->viewport(), last->rect().bottomLeft())))
        << "the newest turn is not in sight";
    // What is in sight stays in place as rows are let go above it.
    const TurnView* inSight = column->row(turns - 2);
    const int at = shownAt(view, inSight);
    live.push_back(call(15.0 * turns, "Fechado então."));
    view.setLive(live);
    QCoreApplication::processEvents();
    EXPECT_EQ(shownAt(view, inSight), at) << "what was in sight moved before the glide";
    ASSERT_TRUE(test::waitUntil([&] { return bar->value() == bar->maximum(); }, 5000));
    // Scrolling back brings every earlier turn again.
    for (int steps = 0; column->firstBuiltRow() > 0 && steps < turns; ++steps) {
        bar->setValue(0);
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(column->firstBuiltRow(), 0);
    EXPECT_EQ(column->row(0)->turn(), column->turns().front());
}

// The live view opened late in a long call (from the pill, the list, the tray) froze the window
// for seconds while a row was made for every turn of the call, and then showed the first turn,
// hours old, until the next segment came.
TEST_F(LiveViewTest, OpenedLateInALongCallItShowsTheNewestTurnAtOnce) {
    constexpr int turns = 960;
    auto quiet = quietCall(titled("Workshop"), longCall(turns));
    LiveView& view = quiet->view;
    QScrollBar* bar = view.transcriptScroll()->verticalScrollBar();
    ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 5000))
        << "at " << bar->value() << " of " << bar->maximum();
    const TurnView* last = view.conversation()->row(turns - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->turn(), view.conversation()->turns().back());
    const QRect shown = view.transcriptScroll()->viewport()->rect();
    EXPECT_TRUE(shown.contains(last->mapTo(view.transcriptScroll()->viewport(), last->rect().bottomLeft())))
        << "the newest turn is not in sight";
    // What is in sight and some more, not the whole call.
    EXPECT_LT(view.conversation()->builtRows(), turns / 4);

    // The next segment joins at the end and is followed.
    std::vector<Segment> live = longCall(turns);
    live.push_back(call(15.0 * turns, "Fechado então."));
    view.setLive(live);
    ASSERT_TRUE(test::waitUntil([&] { return view.conversation()->row(turns) && bar->value() == bar->maximum(); }, 5000));
    EXPECT_EQ(view.conversation()->row(turns)->turn().text, "Fechado então.");
}

// With the user quiet (muted through a long presentation) all the call says is one turn. Past the
// length a row lays out, the row showed the call's first half hour and then nothing that came: what
// is said now is what the live view is read for.
TEST_F(LiveViewTest, AOneSidedStretchLongerThanARowShowsWhatWasSaidLast) {
    // About 300 characters a segment, a few of four bytes, so the cut falls inside characters too.
    const std::string speech = "agora o próximo ponto da pauta é o orçamento 🎤 do segundo semestre, ";
    auto said = [&](int i) { return call(15.0 * i, speech + speech + speech + speech + "fala " + std::to_string(i) + "."); };
    std::vector<Segment> live;
    for (int i = 0; i < 120; ++i) live.push_back(said(i));
    auto quiet = quietCall(titled("Apresentação"), live);
    LiveView& view = quiet->view;
    QScrollBar* bar = view.transcriptScroll()->verticalScrollBar();
    ASSERT_EQ(view.conversation()->turns().size(), 1u);
    ASSERT_GT(view.conversation()->turns()[0].text.size(), 3 * TurnView::endShownCharacters);
    // Opened late in the stretch, then as it goes on.
    for (int next = 120; next <= 122; ++next) {
        SCOPED_TRACE(next);
        ASSERT_NE(view.conversation()->row(0), nullptr);
        const QString shown = view.conversation()->row(0)->body()->text();
        const QString newest = QStringLiteral("fala %1.").arg(next - 1);
        EXPECT_TRUE(shown.endsWith(newest)) << "ends " << shown.right(40).toStdString();
        EXPECT_TRUE(shown.startsWith(QChar(0x2026)));
        EXPECT_EQ(std::size_t(shown.toUcs4().size()), TurnView::endShownCharacters + 1) << "its end, and no more";
        EXPECT_FALSE(shown.contains(QChar::ReplacementCharacter)) << "cut inside a character";
        EXPECT_TRUE(test::waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 5000));
        live.push_back(said(next));
        view.setLive(live);
    }
    // Only the row shows part of it: the turn keeps the whole text.
    EXPECT_EQ(view.conversation()->turns()[0].text, liveTurns(live)[0].text);
}

// Scrolling back through a long call from its end: the earlier turns come as the user reaches
// the top of what is made, and the turns in sight stay where they were while rows come above.
TEST_F(LiveViewTest, ScrollingBackFromTheEndBringsEveryEarlierTurnWithoutMovingWhatIsInSight) {
    constexpr int turns = 300;
    auto quiet = quietCall(titled("Workshop"), longCall(turns));
    LiveView& view = quiet->view;
    QScrollBar* bar = view.transcriptScroll()->verticalScrollBar();
    ASSERT_TRUE(test::waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 5000));
    Conversation* column = view.conversation();
    ASSERT_GT(column->firstBuiltRow(), 0);
    for (int steps = 0; column->firstBuiltRow() > 0 && steps < turns; ++steps) {
        const int first = column->firstBuiltRow();
        const TurnView* top = column->row(first);
        // The user scrolls to the top of the made rows.
        bar->setValue(0);
        QCoreApplication::processEvents();
        ASSERT_LT(column->firstBuiltRow(), first) << "no earlier turns came";
        EXPECT_NEAR(shownAt(view, top), 0, 1) << "the turn at the top moved, from turn " << first;
    }
    ASSERT_EQ(column->firstBuiltRow(), 0);
    EXPECT_EQ(column->builtRows(), turns);
    bar->setValue(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(shownAt(view, column->row(0)), 0);
    EXPECT_EQ(column->row(0)->turn(), column->turns().front());
}

// A calendar invite whose title is a paragraph: the title took as many lines as it needed, the
// notes editor and the transcript went below the window, and the window grew past the screen.
TEST_F(LiveViewTest, ALongTitleLeavesTheNotesAndTheTranscriptInTheWindow) {
    std::string sentences;
    while (sentences.size() < 1000) sentences += "Alinhamento do projeto com o cliente e os parceiros ";
    struct Case {
        const char* what;
        std::string title;
        bool cut;
    } cases[] = {
        {"short", "Weekly sync", false},
        {"two lines", "Planejamento trimestral do time de produto com a diretoria e o jurídico", false},
        {"a paragraph", sentences, true},
        {"one long word", std::string(1000, 'W'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto quiet = quietCall(titled(c.title));
        LiveView& view = quiet->view;
        view.resize(MainView::minimumWidth - Sidebar::minimumWidth, MainView::minimumHeight);
        QCoreApplication::processEvents();
        EXPECT_LE(view.minimumSizeHint().height(), MainView::minimumHeight);
        EXPECT_EQ(view.height(), MainView::minimumHeight);
        const TextLabel* title = nullptr;
        for (const TextLabel* label : view.findChildren<TextLabel*>())
            if (label->text().startsWith(QString::fromStdString(c.title.substr(0, 11)))) title = label;
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->isTruncated(), c.cut);
        EXPECT_LE(title->height(), 3 * QFontMetrics(title->textFont()).lineSpacing() + 2);
        EXPECT_GE(view.notesEditor()->height(), 200);
        EXPECT_GE(view.transcriptScroll()->height(), 200);
        const QRect inside = view.rect();
        EXPECT_TRUE(inside.contains(QRect(view.notesEditor()->mapTo(&view, QPoint(0, 0)), view.notesEditor()->size())));
    }
}

// A 1920 x 1080 screen at a display scale of 2 is 960 wide: the window, less its frame, leaves the
// pane 697 beside the narrowest sidebar, a few pixels less than the usual 40 on either side needs.
// The padding gives way, evenly, before the notes or the transcript lose a pixel. Narrower still
// (1366 x 768 at 150 %, an 800-wide screen, 1366 x 768 at 200 %), the two columns share what is
// left: held at their usual least widths, the transcript ran past the window's edge, its words and
// scroll bar cut off, and at the narrowest it lay under the notes.
TEST_F(LiveViewTest, OnANarrowScreenThePaddingGivesWayFirstAndThenTheColumnsShareTheRest) {
    const int besideNarrowestSidebar = 958 - Sidebar::minimumWidth - 1;
    const int usual = LiveView::notesMinimumWidth + LiveView::transcriptMinimumWidth;
    const int widths[] = {MainView::width - Sidebar::idealWidth, MainView::minimumWidth - Sidebar::minimumWidth,
                          besideNarrowestSidebar, 660, 909 - Sidebar::minimumWidth - 1, 796 - Sidebar::minimumWidth - 1,
                          681 - Sidebar::minimumWidth - 1, 909 - MenuPanel::panelWidth - Sidebar::minimumWidth - 1};
    auto quiet = quietCall(titled("Alinhamento semanal"),
                           {test::mine(0, "Eu acho que a gente precisa revisar o prazo da entrega"),
                            test::call(10, "Concordo, mas o orçamento do trimestre ainda não foi aprovado")});
    LiveView& view = quiet->view;
    // In a window, as the main view's column holds it: the window is bounded by its screen, and
    // the view gets what the window can give it.
    struct Column {
        explicit Column(LiveView& view) : view(view) {
            auto* row = new QHBoxLayout(&window);
            row->setContentsMargins(0, 0, 0, 0);
            row->addWidget(&view);
        }
        ~Column() { view.setParent(nullptr); }
        QWidget window;
        LiveView& view;
    } column(view);
    test::showOffscreen(&column.window);
    EXPECT_LE(view.minimumSizeHint().width(), besideNarrowestSidebar);
    for (int width : widths) {
        SCOPED_TRACE(width);
        column.window.setMinimumSize(width, MainView::minimumHeight);
        column.window.resize(width, MainView::minimumHeight);
        QCoreApplication::processEvents();
        ASSERT_EQ(view.width(), width);
        // The columns at their usual least widths, the divider between them, the narrowest padding.
        const bool roomForBoth = width >= usual + 1 + 2 * LiveView::narrowSidePadding;
        if (roomForBoth) {
            EXPECT_LE(view.minimumSizeHint().width(), width);
        }
        QWidget* notes = view.notesEditor();
        QWidget* transcript = view.transcriptScroll();
        const int left = notes->mapTo(&view, QPoint(0, 0)).x();
        const int right = width - (transcript->mapTo(&view, QPoint(0, 0)).x() + transcript->width());
        EXPECT_EQ(left, right) << "the content is pushed against one side";
        EXPECT_GE(left, LiveView::narrowSidePadding);
        if (width >= MainView::minimumWidth - Sidebar::minimumWidth) {
            EXPECT_EQ(left, LiveView::sidePadding);
        }
        const int notesEnd = notes->mapTo(&view, QPoint(0, 0)).x() + notes->width();
        EXPECT_LE(notesEnd, transcript->mapTo(&view, QPoint(0, 0)).x()) << "the transcript lies under the notes";
        if (roomForBoth) {
            EXPECT_GE(notes->width(), LiveView::notesMinimumWidth - 10);
            EXPECT_GE(transcript->width(), LiveView::transcriptMinimumWidth - 10);
        } else {
            // Each column keeps its share of what there is.
            const int room = width - 2 * LiveView::narrowSidePadding;
            EXPECT_GE(notes->width() + 10, room * LiveView::notesMinimumWidth / usual - 2);
            EXPECT_GE(transcript->width() + 10, room * LiveView::transcriptMinimumWidth / usual - 2);
        }
        QWidget* discard = view.discardButton();
        EXPECT_LE(discard->mapTo(&view, QPoint(0, 0)).x() + discard->width(), width - right);
        // Narrower than its title, meters and actions side by side, the header puts the actions on
        // the status line: "Copiar aviso" was cut.
        for (const std::string& text : test::clippedTexts(&view)) ADD_FAILURE() << text;
        for (QWidget* action : {static_cast<QWidget*>(view.copyButton()), static_cast<QWidget*>(view.stopButton()), discard})
            EXPECT_GE(action->width(), action->sizeHint().width()) << action->accessibleName().toStdString();
        // Narrower still (beside the panel of a desktop with no tray), the status line cannot hold
        // them either, and they take a row of their own.
        EXPECT_EQ(view.actionsPlace(), width >= 796 - Sidebar::minimumWidth - 1   ? LiveView::ActionsPlace::besideInfo
                                       : width >= 681 - Sidebar::minimumWidth - 1 ? LiveView::ActionsPlace::onStatusLine
                                                                                  : LiveView::ActionsPlace::onOwnRow);
    }
}

// Where the desktop has no tray the main window carries the panel on its right, and on 1366 x 768
// at 150 % (909 wide) or 1920 x 1080 at 200 % (960, 958 less the frame) the call's view is left
// less than its header's status line with the actions on it: "Copiar aviso" read "Co…" and "Parar"
// "P…". The actions keep their whole texts on a row of their own; the panel keeps its place.
TEST_F(LiveViewTest, InAWindowCarryingThePanelTheCallsActionsShowWhole) {
    platform::UserDefaults::standard().remove(AppDelegate::frameKey);
    world.add(test::meetingsOfEveryKind(sonavel::now()));
    AppDelegate delegate({[] {}, [] { return true; }, [](const std::string&) {}});
    delegate.setMainViewFactory([this] {
        MainView::Hooks hooks;
        hooks.signedIn = [] { return true; };
        return new MainView(world.state(), hooks);
    });
    delegate.setMainWindowPanel([] { return new MenuPanel; });
    Meeting invite = titled("Alinhamento semanal do time de produto");
    for (int i = 0; i < 8; ++i) invite.attendees.push_back({"Pessoa " + std::to_string(i), {}, {}});
    world.state().start("manual");
    ASSERT_NE(world.state().session(), nullptr);
    delegate.showRecording();
    QWidget* window = delegate.mainWindow();
    ASSERT_NE(window, nullptr);
    auto* main = window->findChild<MainView*>();
    ASSERT_NE(main, nullptr);
    auto* live = qobject_cast<LiveView*>(main->detail());
    ASSERT_NE(live, nullptr);
    auto* panel = window->findChild<MenuPanel*>();
    ASSERT_NE(panel, nullptr);
    // The offscreen screen is 800 wide: the window stands for one on those wider screens, as the
    // delegate would have fitted it there.
    window->removeEventFilter(&delegate);
    struct Case {
        int width, height;
        bool attendees;
    } cases[] = {{909, 480, false}, {958, 510, false}, {960, 540, false}, {909, 480, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + (c.attendees ? " with attendees" : ""));
        if (c.attendees) live->setMeeting(invite);
        window->setMinimumSize(c.width, c.height);
        window->resize(c.width, c.height);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        ASSERT_EQ(window->width(), c.width);
        window->grab().save(QString::fromStdString(
            (test::artefactDir() / ("call-with-panel-" + std::to_string(c.width) + (c.attendees ? "-invite" : "") + ".png"))
                .string()));
        for (const std::string& text : test::clippedTexts(live)) ADD_FAILURE() << text;
        QWidget* discard = live->discardButton();
        for (QWidget* action : {static_cast<QWidget*>(live->copyButton()), static_cast<QWidget*>(live->stopButton()), discard}) {
            EXPECT_GE(action->width(), action->sizeHint().width()) << action->accessibleName().toStdString();
            EXPECT_LE(action->mapTo(window, QPoint(action->width(), 0)).x(), panel->x())
                << action->accessibleName().toStdString() << " runs under the panel";
        }
        EXPECT_EQ(panel->width(), MenuPanel::panelWidth);
        EXPECT_EQ(panel->geometry().right(), window->width() - 1) << "the panel moved from the window's right";
    }
    world.state().stop(true);
    world.state().waitForBackgroundWork();
}

TEST_F(LiveViewTest, AvatarsOfTheFirstSixAttendees) {
    struct Case {
        int attendees;
        int avatars;
    } cases[] = {{0, 0}, {2, 2}, {8, 6}};
    for (const Case& c : cases) {
        Meeting m = titled("Reunião");
        for (int i = 0; i < c.attendees; ++i) m.attendees.push_back({"Pessoa " + std::to_string(i), {}, {}});
        auto quiet = quietCall(m);
        EXPECT_EQ(quiet->view.avatarCount(), c.avatars) << c.attendees;
        EXPECT_TRUE(test::clippedTexts(&quiet->view).empty());
    }
}

TEST_F(LiveViewTest, NotesReachTheStoredMeetingAtStop) {
    auto started = startedCall();
    ASSERT_NE(started, nullptr);
    LiveView& view = *started;
    const std::string id = world.state().session()->meeting().id;

    EXPECT_TRUE(view.notesPlaceholderShown());
    test::typeText(view.notesEditor(), QString::fromUtf8("x"));
    EXPECT_FALSE(view.notesPlaceholderShown());
    QTest::keyClick(view.notesEditor(), Qt::Key_Backspace);
    EXPECT_TRUE(view.notesPlaceholderShown());
    test::typeText(view.notesEditor(), QString::fromUtf8("Decidir o preço até sexta 💰"));
    EXPECT_EQ(world.state().session()->meeting().notes, "Decidir o preço até sexta 💰");

    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    EXPECT_EQ(world.copied(), std::vector<std::string>{world.settings().noticeText()});
    EXPECT_NE(world.state().session(), nullptr);

    QTest::mouseClick(view.stopButton(), Qt::LeftButton);
    EXPECT_EQ(world.state().session(), nullptr);
    world.state().waitForBackgroundWork();
    ASSERT_TRUE(world.stored(id));
    EXPECT_EQ(world.stored(id)->notes, "Decidir o preço até sexta 💰");
    // A second press with nothing running does nothing.
    QTest::mouseClick(view.stopButton(), Qt::LeftButton);
    // Typing after the stop no longer reaches any recording.
    test::typeText(view.notesEditor(), QString::fromUtf8("!"));
    world.state().waitForBackgroundWork();
    EXPECT_EQ(world.stored(id)->notes, "Decidir o preço até sexta 💰");
}

// "Copiar aviso" in the middle of typing the notes: the typing goes on in the notes. The button
// took the keyboard, and the rest of the sentence was lost.
TEST_F(LiveViewTest, CopyingTheNoticeLeavesTheTypingInTheNotes) {
    auto started = startedCall();
    ASSERT_NE(started, nullptr);
    LiveView& view = *started;
    ASSERT_NO_FATAL_FAILURE(typingInTheNotes(view));
    test::typeText(QApplication::focusWidget(), QStringLiteral("preço"));

    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    EXPECT_EQ(world.copied().size(), 1u);
    EXPECT_EQ(QApplication::focusWidget(), view.notesEditor());
    test::typeText(QApplication::focusWidget(), QStringLiteral(" até sexta"));
    EXPECT_EQ(view.notesEditor()->toPlainText(), QStringLiteral("preço até sexta"));
    EXPECT_EQ(world.state().session()->meeting().notes, "preço até sexta");
    stopAndSettle();
}

// Keyboard only: the notes took every Tab as text, and nothing but the mouse got the keyboard out
// of them for the rest of the call (the transcript and the buttons out of reach). Tab is still
// text in the notes; Ctrl+Tab and Ctrl+Shift+Tab move on and back, as in the desktop's text views.
TEST_F(LiveViewTest, TheKeyboardLeavesTheNotesWithCtrlTabBothWays) {
    auto started = startedCall();
    ASSERT_NE(started, nullptr);
    LiveView& view = *started;
    view.setLive({mine(0, "Bom dia."), call(3, "Oi, tudo bem?")});
    ASSERT_NO_FATAL_FAILURE(typingInTheNotes(view));
    QTest::keyClicks(view.notesEditor(), "a");
    QTest::keyClick(view.notesEditor(), Qt::Key_Tab);
    QTest::keyClicks(view.notesEditor(), "b");
    EXPECT_EQ(view.notesEditor()->toPlainText(), QStringLiteral("a\tb"));

    QTest::keyClick(view.notesEditor(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), view.transcriptScroll()) << "Ctrl+Tab left the keyboard in the notes";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), view.notesEditor());
    QTest::keyClick(view.notesEditor(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), view.discardButton()) << "Ctrl+Shift+Tab left the keyboard in the notes";
    EXPECT_EQ(view.notesEditor()->toPlainText(), QStringLiteral("a\tb"));
    EXPECT_EQ(world.state().session()->meeting().notes, "a\tb");
    stopAndSettle();
}

// Keyboard only: Tab reached "Copiar aviso", "Parar" and the trash, but they looked the same with
// the keys on them as without, so nothing showed which one Return or Space would press. The keys'
// place shows once the keyboard moved there, not after a click (or "Parar" would wear a ring
// after every click of it elsewhere).
TEST_F(LiveViewTest, TheButtonTheKeysReachedShowsItAndLetsItGo) {
    auto started = startedCall();
    ASSERT_NE(started, nullptr);
    LiveView& view = *started;
    ASSERT_NO_FATAL_FAILURE(typingInTheNotes(view));
    auto picture = [](QWidget* w) { return w->grab().toImage(); };
    struct Case {
        QWidget* button;
        const char* name;
    } cases[] = {{view.discardButton(), "trash"}, {view.stopButton(), "Parar"}, {view.copyButton(), "Copiar aviso"}};
    std::vector<QImage> unfocused;
    for (const Case& c : cases) unfocused.push_back(picture(c.button));

    // Ctrl+Tab on from the notes to the transcript, where the arrows read back; a click there
    // shows nothing.
    QScrollArea* transcript = view.transcriptScroll();
    auto transcriptPicture = [&] { return view.grab(QRect(transcript->mapTo(&view, QPoint(0, 0)), transcript->size())); };
    const QImage reading = transcriptPicture().toImage();
    QTest::keyClick(view.notesEditor(), Qt::Key_Tab, Qt::ControlModifier);
    ASSERT_EQ(QApplication::focusWidget(), transcript);
    EXPECT_TRUE(transcriptPicture().toImage() != reading) << "the transcript looks the same with the keys in it";
    QTest::keyClick(transcript, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), view.notesEditor());
    EXPECT_TRUE(transcriptPicture().toImage() == reading) << "the transcript kept its ring";
    transcript->setFocus(Qt::MouseFocusReason);
    EXPECT_TRUE(transcriptPicture().toImage() == reading) << "a click drew the ring";
    view.notesEditor()->setFocus(Qt::MouseFocusReason);

    // Back from the notes through the three buttons, the trash first.
    QTest::keyClick(view.notesEditor(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (i > 0) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(QApplication::focusWidget(), cases[i].button) << cases[i].name;
        EXPECT_TRUE(picture(cases[i].button) != unfocused[i]) << cases[i].name << " looks the same with the keys on it";
        if (i > 0) {
            EXPECT_TRUE(picture(cases[i - 1].button) == unfocused[i - 1]) << cases[i - 1].name << " kept its ring";
        }
    }

    // The call's card in the sidebar, and a button a click gives the keys to: a focus that came
    // by a click or by the app shows no ring.
    CapsuleButton clicked(QStringLiteral("Gravar"), PrimaryButtonStyle{}.look(), std::nullopt, &view);
    LiveSidebarCard card(QStringLiteral("Call com cliente"), RunningTime(sonavel::now()), &view);
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(&clicked), static_cast<QAbstractButton*>(&card)}) {
        button->setFocusPolicy(Qt::StrongFocus);
        button->adjustSize();
        button->show();
        const QImage rest = picture(button);
        button->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(button->hasFocus());
        EXPECT_TRUE(picture(button) == rest) << button->text().toStdString() << ": a click drew the ring";
        button->clearFocus();
        button->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(picture(button) != rest) << button->text().toStdString() << " looks the same with the keys on it";
    }
    view.copyButton()->setFocus(Qt::OtherFocusReason);
    EXPECT_TRUE(picture(view.copyButton()) == unfocused[2]) << "the app's own focus drew the ring";
    stopAndSettle();
}

// "Sair" during a call leaves the recording to the next start, which processes its tracks from
// the stored row: the notes typed in the live view lived only in memory and were lost.
TEST_F(LiveViewTest, NotesTypedDuringTheCallOutliveAQuit) {
    auto started = startedCall();
    ASSERT_NE(started, nullptr);
    LiveView& view = *started;
    const std::string id = world.state().session()->meeting().id;
    test::typeText(view.notesEditor(), QString::fromUtf8("preço: R$ 40\nprazo até sexta"));
    ASSERT_TRUE(world.stored(id));
    EXPECT_EQ(world.stored(id)->notes, "");

    world.state().prepareToQuit();
    ASSERT_TRUE(world.stored(id));
    EXPECT_EQ(world.stored(id)->notes, "preço: R$ 40\nprazo até sexta");
    EXPECT_EQ(world.stored(id)->status, MeetingStatus::recording) << "left for the next start to process";
    EXPECT_FALSE(world.stored(id)->endedAt);
    EXPECT_NE(world.state().session(), nullptr);
}

TEST_F(LiveViewTest, TrashDeletesTheRecordingWithoutAQuestion) {
    auto started = startedCall();
    ASSERT_NE(started, nullptr);
    LiveView& view = *started;
    const std::string id = world.state().session()->meeting().id;
    ASSERT_TRUE(world.stored(id));
    test::typeText(view.notesEditor(), QString::fromUtf8("segredo"));
    EXPECT_EQ(view.discardButton()->toolTip(), "Parar e apagar");
    QTest::mouseClick(view.discardButton(), Qt::LeftButton);
    EXPECT_EQ(world.state().session(), nullptr);
    world.state().waitForBackgroundWork();
    EXPECT_FALSE(world.stored(id));
}

// Ctrl+Shift+Tab out of the notes lands on the trash. The next space of the sentence being typed
// pressed it: the recording and its notes were gone, with no question. Like "Parar", it is pressed
// by Return, not by a stray space.
TEST_F(LiveViewTest, AStraySpaceOnTheTrashDeletesNothingAndReturnStillDoes) {
    auto started = startedCall();
    ASSERT_NE(started, nullptr);
    LiveView& view = *started;
    const std::string id = world.state().session()->meeting().id;
    ASSERT_NO_FATAL_FAILURE(typingInTheNotes(view));
    test::typeText(view.notesEditor(), QStringLiteral("preço"));
    QTest::keyClick(view.notesEditor(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), view.discardButton());

    QTest::keyClick(view.discardButton(), Qt::Key_Space);
    QTest::keyClicks(view.discardButton(), " prazo sexta");
    ASSERT_NE(world.state().session(), nullptr) << "a space stopped and deleted the recording";
    EXPECT_EQ(world.state().session()->meeting().notes, "preço");
    EXPECT_TRUE(world.stored(id));

    QTest::keyClick(view.discardButton(), Qt::Key_Return);
    EXPECT_EQ(world.state().session(), nullptr);
    world.state().waitForBackgroundWork();
    EXPECT_FALSE(world.stored(id));
}

TEST_F(LiveViewTest, PanesKeepTheirMinimumWidths) {
    auto quiet = quietCall(titled("Reunião"));
    LiveView& view = quiet->view;
    auto* split = view.findChild<QSplitter*>();
    ASSERT_NE(split, nullptr);
    split->setSizes({10, 2000});
    EXPECT_GE(split->widget(0)->width(), 300);
    split->setSizes({2000, 10});
    EXPECT_GE(split->widget(1)->width(), 320);
}

// A screen reader names a button by its accessible name or its text: the buttons drawn as a symbol
// alone (the pill's two, the live view's trash, the search's clear) were read as nameless buttons,
// though their tooltips say what they do.
TEST_F(LiveViewTest, SymbolButtonsHaveNamesForScreenReaders) {
    auto quiet = quietCall(titled("Call com cliente"));
    LiveView& view = quiet->view;
    PillView pill("Call com cliente", sonavel::now());
    test::showOffscreen(&pill);
    Sidebar sidebar(world.state());
    struct Case {
        QWidget* button;
        const char* name;
    } cases[] = {
        {pill.notesButton(), "Abrir as notas"},
        {pill.stopButton(), "Parar a gravação"},
        {view.discardButton(), "Parar e apagar"},
        {view.stopButton(), "Parar"},
        {view.copyButton(), "Copiar aviso"},
        {sidebar.searchField()->clearButton(), "Limpar"},
    };
    for (const Case& c : cases) {
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(c.button);
        ASSERT_NE(button, nullptr) << c.name;
        EXPECT_EQ(button->role(), QAccessible::Button) << c.name;
        EXPECT_EQ(button->text(QAccessible::Name).toStdString(), c.name);
    }
}

// The user selects words of the newest turn to copy them; the call's next segment joins that turn.
// The selection went, and Ctrl+C then copied nothing.
TEST_F(LiveViewTest, TextSelectedInATurnStaysSelectedWhenASegmentJoinsIt) {
    auto quiet = quietCall(titled("Call com cliente"));
    LiveView& view = quiet->view;
    std::vector<Segment> live = {mine(0, "Bom dia."), call(3, "O prazo é sexta-feira, às dez.")};
    view.setLive(live);
    ASSERT_EQ(view.conversation()->builtRows(), 2);
    SelectableText* body = view.conversation()->row(1)->body();
    body->setSelection(QStringLiteral("O prazo é ").size(), QStringLiteral("sexta-feira").size());
    ASSERT_EQ(body->selectedText(), QStringLiteral("sexta-feira"));

    live.push_back(call(9, "Pode ser?"));
    view.setLive(live);
    ASSERT_EQ(view.conversation()->row(1)->body(), body);
    EXPECT_EQ(body->text(), QStringLiteral("O prazo é sexta-feira, às dez. Pode ser?"));
    EXPECT_EQ(body->selectedText(), QStringLiteral("sexta-feira"));
    // A turn whose text was replaced, not extended, keeps no stale selection.
    view.conversation()->row(1)->setText("Outra coisa");
    EXPECT_EQ(body->selectedText(), QString());

    // A turn longer than its row shows: the row drops from its start what comes at its end, and
    // what was selected stays so where it now stands.
    std::string said;
    while (said.size() < 2 * TurnView::endShownCharacters) said += "e o orçamento do semestre que vem, ";
    said += "o prazo é sexta-feira. ";
    live.push_back(mine(12, "Certo."));
    live.push_back(call(15, said));
    view.setLive(live);
    ASSERT_EQ(view.conversation()->builtRows(), 4);
    body = view.conversation()->row(3)->body();
    const QString shown = body->text();
    body->setSelection(int(shown.lastIndexOf(QStringLiteral("sexta-feira"))), int(QStringLiteral("sexta-feira").size()));
    ASSERT_EQ(body->selectedText(), QStringLiteral("sexta-feira"));
    live.push_back(call(40, "E a entrega fica para o fim do mês."));
    view.setLive(live);
    ASSERT_EQ(view.conversation()->row(3)->body(), body);
    ASSERT_TRUE(body->text().endsWith(QStringLiteral("fim do mês.")));
    ASSERT_NE(body->text().left(40), shown.left(40));
    EXPECT_EQ(body->selectedText(), QStringLiteral("sexta-feira"));
    EXPECT_EQ(body->selectionStart(), body->text().lastIndexOf(QStringLiteral("sexta-feira")));
}

// The painted texts of the call (the pill's title and clock, the live view's status, title and
// speakers) were plain widgets to a screen reader, with nothing to read.
TEST_F(LiveViewTest, TheCallsTextsAreReadByScreenReaders) {
    auto quiet = quietCall(titled("Call com cliente"));
    LiveView& view = quiet->view;
    view.setLive({mine(0, "Bom dia."), call(3, "Oi, tudo bem?")});
    PillView pill("Revisão do contrato", sonavel::now());
    test::showOffscreen(&pill);
    auto labelNamed = [&](const char* text) -> QWidget* {
        for (TextLabel* label : view.findChildren<TextLabel*>())
            if (label->text() == QString::fromUtf8(text)) return label;
        return nullptr;
    };
    struct Case {
        QWidget* label;
        std::string name;
    } cases[] = {
        {pill.titleLabel(), "Revisão do contrato"},
        {pill.clock(), pill.clock()->text().toStdString()},
        {labelNamed("GRAVANDO"), "GRAVANDO"},
        {labelNamed("Call com cliente"), "Call com cliente"},
        {view.conversation()->row(0)->speaker(), "Você"},
        {view.conversation()->row(1)->speaker(), "Call"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.label, nullptr) << c.name;
        QAccessibleInterface* label = QAccessible::queryAccessibleInterface(c.label);
        ASSERT_NE(label, nullptr) << c.name;
        EXPECT_EQ(label->role(), QAccessible::StaticText) << c.name;
        EXPECT_EQ(label->text(QAccessible::Name).toStdString(), c.name);
    }
    EXPECT_FALSE(cases[1].name.empty()) << "the clock shows its time";
    // The notes and the transcript, where Tab and Ctrl+Tab take the keys, were read as a nameless
    // editor and a nameless pane: their titles are texts beside them.
    struct Pane {
        QWidget* pane;
        const char* name;
    } panes[] = {{view.notesEditor(), "Suas notas"}, {view.transcriptScroll(), "Ao vivo"}};
    for (const Pane& p : panes) {
        QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(p.pane);
        ASSERT_NE(pane, nullptr) << p.name;
        EXPECT_EQ(pane->text(QAccessible::Name).toStdString(), p.name);
    }
    // A turn's text is a label of Qt's own, read as it is.
    QAccessibleInterface* body = QAccessible::queryAccessibleInterface(view.conversation()->row(1)->body());
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->text(QAccessible::Name).toStdString(), "Oi, tudo bem?");
}

}  // namespace
}  // namespace sonavel
