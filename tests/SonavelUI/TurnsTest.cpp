#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QImage>
#include <QLayout>
#include <QTest>
#include <QTextDocument>
#include <cmath>
#include <limits>

#include "MeetingWorld.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Theme/Avatar.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/Turns.h"
#include "UITest.h"

namespace sonavel {
namespace {

using test::call;
using test::mine;

struct Shown {
    std::string name;
    double start;
    std::string text;
    friend bool operator==(const Shown&, const Shown&) = default;
    friend std::ostream& operator<<(std::ostream& o, const Shown& s) {
        return o << "{" << s.name << " @" << s.start << ": " << s.text << "}";
    }
};

std::vector<Shown> shown(const std::vector<Turn>& turns) {
    std::vector<Shown> out;
    for (const Turn& t : turns) out.push_back({t.name, t.start, t.text});
    return out;
}

Meeting withLabels(std::vector<SpeakerLabel> labels) {
    Meeting m;
    m.speakers = std::move(labels);
    return m;
}

SpeakerLabel label(int cluster, std::string name, std::string source, bool confirmed) {
    return {cluster, std::move(name), std::nullopt, std::move(source), confirmed, std::nullopt};
}

TEST(Turns, MergeRuleByNameAndTimeFromTheTurnsStart) {
    const Meeting two = withLabels({label(0, "Bruno", "voz", false), label(1, "Carla", "agenda", false)});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Meeting meeting;
        std::vector<Segment> segments;
        std::vector<Shown> expected;
    } cases[] = {
        {"one speaker within 120 s of the turn's start is one turn; 120 s opens the next",
         two,
         {mine(0, "a"), mine(50, "b"), mine(100, "c"), mine(119.9, "d"), mine(120, "e")},
         {{"Ana", 0, "a b c d"}, {"Ana", 120, "e"}}},
        {"another speaker in between closes the turn",
         two,
         {call(0, "a", 0), call(10, "b", 1), call(20, "c", 0)},
         {{"Bruno", 0, "a"}, {"Carla", 10, "b"}, {"Bruno", 20, "c"}}},
        {"start order, equal starts in stored order",
         two,
         {call(30, "late", 1), mine(5, "first"), call(5, "second", 0), mine(5, "third")},
         {{"Ana", 5, "first"}, {"Bruno", 5, "second"}, {"Ana", 5, "third"}, {"Carla", 30, "late"}}},
        {"texts joined by one space, untrimmed",
         two,
         {mine(0, " olá "), mine(1, "tudo bem? ")},
         {{"Ana", 0, " olá  tudo bem? "}}},
        {"a start that is not a number opens a new turn",
         two,
         {mine(0, "a"), mine(nan, "b")},
         {{"Ana", 0, "a"}, {"Ana", nan, "b"}}},
        {"two clusters with one displayed name merge; so do the owner and a speaker named like her",
         withLabels({label(0, "Ana", "voz", false), label(1, "Ana", "voz", false)}),
         {mine(0, "eu"), call(3, "um", 0), call(6, "dois", 1)},
         {{"Ana", 0, "eu um dois"}}},
        {"an unlabelled cluster with one label in the meeting takes that label",
         withLabels({label(0, "Bruno", "agenda", false)}),
         {call(0, "a", 7), call(3, "b")},
         {{"Bruno", 0, "a b"}}},
        {"unlabelled segments with several labels are the other participants",
         two,
         {call(0, "a", 9), call(3, "b")},
         {{"Outros participantes", 0, "a b"}}},
        {"no segments, no turns", two, {}, {}},
    };
    for (const Case& c : cases) {
        const auto got = shown(turns(c.segments, c.meeting, "Ana"));
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.expected[i].name) << c.what;
            EXPECT_EQ(got[i].text, c.expected[i].text) << c.what;
            if (std::isnan(c.expected[i].start))
                EXPECT_TRUE(std::isnan(got[i].start)) << c.what;
            else
                EXPECT_EQ(got[i].start, c.expected[i].start) << c.what;
        }
    }
}

TEST(Turns, IdentityAndChannelComeFromTheFirstSegment) {
    const Meeting m = withLabels({label(0, "Ana", "voz", false)});
    const std::vector<Segment> segments = {call(0, "da call", 0), mine(3, "do microfone")};
    const auto list = turns(segments, m, "Ana");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, segments[0].id);
    EXPECT_FALSE(list[0].me);
}

TEST(Turns, ProbableMarkFollowsSourceAndConfirmation) {
    struct Case {
        const char* source;
        bool confirmed;
        bool probable;
    } cases[] = {{"voz", false, false},    {"agenda", false, false}, {"desconhecido", false, false},
                 {"claude", false, true},  {"manual", false, true},  {"", false, true},
                 {"claude", true, false}};
    for (const Case& c : cases) {
        const Meeting m = withLabels({label(0, "Bruno Souza", c.source, c.confirmed)});
        const auto list = turns({call(0, "oi", 0)}, m, "Ana");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(turnIsProbable(list[0]), c.probable) << c.source << " confirmed " << c.confirmed;
        EXPECT_EQ(turnSpeakerText(list[0]), "Bruno Souza") << c.source;
    }
    // The user's own turn reads "Você", whatever the owner is called.
    EXPECT_EQ(turnSpeakerText(Turn{UUID(), "Ana Lima", true, 0, "x"}), "Você");
    // Only a trailing mark is taken off.
    EXPECT_EQ(turnSpeakerText(Turn{UUID(), "Eva (provável) Reis", false, 0, "x"}), "Eva (provável) Reis");
}

// A name from outside may be of any length, and each turn holds its own copy: one of a megabyte in
// a pulled meeting whose speakers take turns held gigabytes. A turn keeps what its row shows of
// the name, with its mark; two names alike in that part are still two people.
TEST(Turns, AHugeNameIsKeptInPartByEveryTurn) {
    const std::string alike(100'000, 'a');
    const Meeting m = withLabels({label(0, alike + "x", "claude", false), label(1, alike + "y", "voz", false)});
    std::vector<Segment> segments;
    for (int i = 0; i < 200; ++i) segments.push_back(call(i, "fala " + std::to_string(i), i % 2));
    const auto list = turns(segments, m, "Ana");
    ASSERT_EQ(list.size(), 200u);
    std::size_t held = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(turnSpeakerText(list[i]), shownPart(alike, titleShownCharacters)) << i;
        EXPECT_EQ(turnIsProbable(list[i]), i % 2 == 0) << i;
        held += list[i].name.size();
    }
    EXPECT_LT(held, 200 * (titleShownCharacters + 20));
    // Names of ordinary length are kept as they are.
    const auto plain = turns({call(0, "oi", 0)}, withLabels({label(0, "Bruno Souza", "claude", false)}), "Ana");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].name, "Bruno Souza (provável)");
}

TEST(Turns, LiveTurnsJoinConsecutiveChannelsWhateverTheGap) {
    struct Case {
        const char* what;
        std::vector<Segment> live;
        std::vector<Shown> expected;
    } cases[] = {
        {"me, me, others, me",
         {mine(0, "a"), mine(2, "b"), call(4, "c", 3), mine(6, "d")},
         {{"Você", 0, "a b"}, {"Call", 4, "c"}, {"Você", 6, "d"}}},
        {"ten minutes apart, still one turn", {mine(0, "a"), mine(600, "b")}, {{"Você", 0, "a b"}}},
        {"sorted by start first", {call(8, "c"), mine(1, "a"), mine(5, "b")}, {{"Você", 1, "a b"}, {"Call", 8, "c"}}},
        {"nothing yet", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(liveTurns(c.live)), c.expected) << c.what;
    }
    const auto list = liveTurns({mine(0, "a"), call(1, "b")});
    EXPECT_TRUE(list[0].me);
    EXPECT_FALSE(list[1].me);
}

TEST(TurnViewRendered, HeaderShowsSpeakerMarkAndClock) {
    test::ensureApplication();
    struct Case {
        Turn turn;
        std::vector<std::string> texts;
        bool probableShown;
    } cases[] = {
        {{UUID(), "Bruno Souza (provável)", false, 3725.9, "Texto da fala."},
         {"Bruno Souza", "provável", "01:02:05", "Texto da fala."}, true},
        {{UUID(), "Bruno Souza", false, 120, "Outra."}, {"Bruno Souza", "00:02:00", "Outra."}, false},
        {{UUID(), "Ana Lima", true, 0, "Minha fala."}, {"Você", "00:00:00", "Minha fala."}, false},
    };
    for (const Case& c : cases) {
        TurnView view(c.turn);
        view.resize(600, 80);
        test::showOffscreen(&view);
        EXPECT_EQ(view.speaker()->text().toStdString(), c.texts[0]);
        EXPECT_EQ(view.probable() != nullptr, c.probableShown);
        EXPECT_EQ(view.clockLabel()->text().toStdString(), c.probableShown ? c.texts[2] : c.texts[1]);
        EXPECT_TRUE(test::clippedTexts(&view).empty());
        // One person keeps one colour before and after confirmation.
        if (!c.turn.me) {
            EXPECT_EQ(view.speaker()->color(), Theme::color("Bruno Souza"));
        }
        if (c.turn.me) {
            EXPECT_EQ(view.speaker()->color(), Theme::yellowInk);
            EXPECT_EQ(view.layout()->contentsMargins(), QMargins(10, 10, 10, 10));
        } else {
            EXPECT_EQ(view.layout()->contentsMargins(), QMargins(0, 0, 0, 0));
        }
    }
}

// Names come from invites, the notes model, the knowledge base or a pull, of any length. A long
// one held the turn at its whole width, wider than the transcript: the clock and the right part
// of every line of that speaker's words fell outside the pane.
TEST(TurnViewRendered, ALongNameIsCutAndLeavesTheWordsTheirWidth) {
    test::ensureApplication();
    for (const std::string& name : {std::string("Maria Aparecida dos Santos Oliveira (Diretoria de Operações Financeiras e Contábeis)"),
                                    std::string(5000, 'N') + " (provável)"}) {
        SCOPED_TRACE(name.substr(0, 40));
        TurnView view({UUID(), name, false, 65, std::string(300, 'w').insert(150, " ")});
        view.resize(400, 200);
        test::showOffscreen(&view);
        view.resize(400, view.heightForWidth(400) > 0 ? view.heightForWidth(400) : 200);
        QCoreApplication::processEvents();
        EXPECT_LE(view.minimumSizeHint().width(), 400);
        EXPECT_EQ(view.width(), 400);
        EXPECT_TRUE(view.speaker()->isTruncated());
        EXPECT_FALSE(view.clockLabel()->isTruncated());
        const QRect clock(view.clockLabel()->mapTo(&view, QPoint(0, 0)), view.clockLabel()->size());
        EXPECT_TRUE(view.rect().contains(clock));
        // The cut name still begins as the name does.
        EXPECT_EQ(view.speaker()->text().left(20).toStdString(), name.substr(0, 20));
    }
}

// What a text shows at `width`: its height there and its pixels.
struct Drawn {
    int height = 0;
    QImage pixels;
};
Drawn drawn(SelectableText& text, int width, int extraHeight = 0) {
    Drawn d;
    d.height = text.heightForWidth(width) + extraHeight;
    text.resize(width, d.height);
    // At the screen's scale, as the window draws it.
    const qreal scale = text.devicePixelRatioF();
    d.pixels = QImage(int(std::ceil(width * scale)), int(std::ceil(d.height * scale)), QImage::Format_ARGB32);
    d.pixels.setDevicePixelRatio(scale);
    d.pixels.fill(Qt::white);
    text.render(&d.pixels);
    return d;
}

// A long call's transcript held one text document for every turn made, read or not: about half
// of each row's memory. A turn the user has not come near holds none now, and is still selected
// by the mouse as before.
TEST(TurnViewRendered, AnUntouchedTurnHoldsNoTextDocumentAndTheMouseStillSelectsIt) {
    test::ensureApplication();
    TurnView view({UUID(), "Call", false, 65, "O prazo é sexta-feira, às dez. Pode ser na sala grande?"});
    const int width = 700;
    view.resize(width, 120);
    test::showOffscreen(&view);
    view.resize(width, view.heightForWidth(width));
    view.layout()->activate();
    QCoreApplication::processEvents();
    SelectableText* body = view.body();
    EXPECT_TRUE(view.findChildren<QTextDocument*>().isEmpty());
    const QImage before = view.grab().toImage();
    const int heightBefore = body->heightForWidth(body->width());

    // The pointer comes over the words, then drags across the first two.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), body->mapToGlobal(QPointF(2, 2)));
    QCoreApplication::sendEvent(body, &enter);
    EXPECT_EQ(body->heightForWidth(body->width()), heightBefore);
    EXPECT_EQ(view.grab().toImage(), before) << "the words stay where they were drawn";
    const int y = body->height() / 4;
    QTest::mousePress(body, Qt::LeftButton, {}, QPoint(1, y));
    QTest::mouseMove(body, QPoint(body->fontMetrics().horizontalAdvance(QStringLiteral("O prazo")) + 1, y));
    QTest::mouseRelease(body, Qt::LeftButton, {},
                        QPoint(body->fontMetrics().horizontalAdvance(QStringLiteral("O prazo")) + 1, y));
    EXPECT_EQ(body->selectedText(), QStringLiteral("O prazo"));
    EXPECT_EQ(body->focusPolicy(), Qt::ClickFocus);
}

// Drawn without its document, a text shows what the document shows: the same lines at the same
// height, pixel for pixel; a text the two draw apart has its document from the start.
TEST(TurnViewRendered, ATextShowsTheSameWithOrWithoutItsDocument) {
    test::ensureApplication();
    const char* texts[] = {
        "então a gente precisa revisar o cronograma da entrega e ver quem fica com a parte do relatório",
        "Bom dia.",
        "https://exemplo.com.br/uma/ligacao/muito/comprida/que/nao/cabe/numa/linha/da/coluna/de/jeito/nenhum/mesmo",
        "linha um\nlinha dois\n\nquatro",
        "  espaços   no   meio   e   no fim   ",
        "emoji 😀 🎉 👍🏽 e acentos: ação, café, pão, Ñandu, e\u0301",
        "中文字符测试一下这个句子看看换行是否一样，还有更多的字",
        "espaço\u00a0duro e\u200bsem\u200blargura",
        // Drawn apart: tabs, carriage returns, separators, soft hyphens, right to left, a bare mark.
        "coluna\tcoluna\tcoluna",
        "um\r\ndois\rtrês",
        "um\u2028dois\u2029três",
        "pala\u00advra pala\u00advra pala\u00advra pala\u00advra pala\u00advra pala\u00advra pala\u00advra",
        "o cliente disse مرحبا بالعالم e depois שלום עולם",
        "marca \u0301 solta",
    };
    for (const char* raw : texts) {
        const QString text = QString::fromUtf8(raw);
        SCOPED_TRACE(raw);
        for (int width : {140, 320, 517}) {
            SCOPED_TRACE(width);
            SelectableText lazy(text, Theme::font(14), Theme::ink);
            SelectableText reference(text, Theme::font(14), Theme::ink);
            reference.setSelection(0, 0);
            ASSERT_TRUE(reference.isSelectable());
            for (int extra : {0, 25}) {
                // Given more height than it needs (a row beside something taller), too.
                const Drawn a = drawn(lazy, width, extra), b = drawn(reference, width, extra);
                EXPECT_EQ(a.height, b.height) << extra;
                EXPECT_TRUE(a.pixels == b.pixels) << extra;
            }
        }
    }
}

}  // namespace
}  // namespace sonavel
