#include <gtest/gtest.h>

#include <QCoreApplication>
#include <functional>
#include <QAbstractButton>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "MeetingWorld.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/SelectableText.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Views/Card.h"
#include "Sonavel/Views/MeetingDetail.h"
#include "Sonavel/Views/NotesTab.h"
#include "Sonavel/Views/Placeholder.h"
#include "Sonavel/Views/SummaryTab.h"
#include "Sonavel/Views/TranscriptTab.h"
#include "Sonavel/Views/Turns.h"
#include "UITest.h"

namespace sonavel {
namespace {

TEST(SummaryRules, OwnerChipsAndWhichCardsShow) {
    struct Owners {
        const char* owners;
        std::vector<std::string> names;
    } owners[] = {
        {" Ana Lima ,  Bruno\t", {"Ana Lima", "Bruno"}},
        {" , ,\u00A0, ", {}},
        {"", {}},
        {"Ana,Ana", {"Ana", "Ana"}},
        {"João Gonçalves", {"João Gonçalves"}},
    };
    for (const Owners& c : owners) {
        EXPECT_EQ(ownerNames(c.owners), c.names) << c.owners;
    }
    // The first names only, empty pieces not counted.
    EXPECT_EQ(ownerNames(" , Ana, ,Bruno,Caio", 2), (std::vector<std::string>{"Ana", "Bruno"}));
    EXPECT_EQ(ownerNames("Ana", 0), std::vector<std::string>{});

    struct Parts {
        std::optional<std::string> summary;
        std::vector<std::string> decisions;
        std::vector<ActionItem> items;
        bool s, d, a, placeholder;
    } parts[] = {
        {std::nullopt, {}, {}, false, false, false, true},
        {"", {}, {}, true, false, false, false},
        {std::nullopt, {"x"}, {}, false, true, false, false},
        {std::nullopt, {}, {{"t", "", std::nullopt}}, false, false, true, false},
    };
    for (const Parts& c : parts) {
        Meeting m;
        m.summary = c.summary;
        m.decisions = c.decisions;
        m.actionItems = c.items;
        const SummaryParts got = summaryParts(m);
        EXPECT_EQ(got.summary, c.s);
        EXPECT_EQ(got.decisions, c.d);
        EXPECT_EQ(got.actionItems, c.a);
        EXPECT_EQ(got.placeholder(), c.placeholder);
    }
}

TEST(TranscriptRules, SourceTexts) {
    struct Case {
        const char* source;
        const char* text;
    } cases[] = {{"voz", "voz reconhecida"}, {"agenda", "pela agenda"}, {"claude", "sugerido pelo Claude"},
                 {"manual", "confirmado"},   {"Voz", "não identificado"}, {"", "não identificado"},
                 {"desconhecido", "não identificado"}};
    for (const Case& c : cases) {
        SpeakerLabel l;
        l.source = c.source;
        EXPECT_EQ(sourceText(l), c.text) << c.source;
    }
}

std::vector<std::string> cardTitles(QWidget* root) {
    std::vector<std::string> out;
    for (Card* card : root->findChildren<Card*>()) out.push_back(card->title()->text().toStdString());
    return out;
}

using TabsOverStore = test::StoredMeetingsTest;

TEST_F(TabsOverStore, SummaryShowsOnlyCardsWithContent) {
    SummaryTab tab;
    tab.resize(720, 400);
    test::showOffscreen(&tab);
    struct Case {
        const char* id;
        std::vector<std::string> cards;
        bool placeholder;
    } cases[] = {
        {"done", {"Em resumo", "Decisões", "Próximos passos"}, false},
        {"audio-deleted", {"Em resumo"}, false},  // an empty summary still shows its card
        {"speakers", {"Decisões"}, false},
        {"no-notes", {}, true},
    };
    for (const Case& c : cases) {
        tab.setMeeting(meeting(c.id));
        EXPECT_EQ(cardTitles(&tab), c.cards) << c.id;
        const auto placeholders = tab.findChildren<Placeholder*>();
        EXPECT_EQ(!placeholders.empty(), c.placeholder) << c.id;
        if (c.placeholder) {
            EXPECT_EQ(placeholders[0]->text(), "Sem resumo ainda.");
        }
    }
    // Owner chips with trimmed names, in the name's colour; empty details give a line of their own.
    tab.setMeeting(meeting("acentos"));
    std::vector<std::string> chips;
    for (Chip* chip : tab.findChildren<Chip*>()) {
        chips.push_back(chip->text().toStdString());
        EXPECT_EQ(chip->tint(), Theme::color(chip->text().toStdString()));
        EXPECT_EQ(chip->icon(), std::optional<std::string>("person"));
    }
    EXPECT_EQ(chips, (std::vector<std::string>{"João Gonçalves", "Ana Lima"}));
}

TEST_F(TabsOverStore, TranscriptCardAndConversationByMeeting) {
    TranscriptTab tab(world.state());
    tab.resize(720, 600);
    test::showOffscreen(&tab);
    struct Case {
        const char* id;
        bool card;
        bool placeholder;
    } cases[] = {{"done", true, false}, {"processing", false, false}, {"failed", false, true}};
    for (const Case& c : cases) {
        tab.setMeeting(meeting(c.id));
        const auto texts = test::visibleTexts(&tab);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Quem falou") == 1, c.card) << c.id;
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Sem falas transcritas.") == 1, c.placeholder) << c.id;
    }
    // Labels and no segments: the card above the placeholder.
    Meeting labelsOnly = meeting("done");
    labelsOnly.segments.clear();
    tab.setMeeting(labelsOnly);
    const auto texts = test::visibleTexts(&tab);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Quem falou"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Sem falas transcritas."), 1);
}

TEST_F(TabsOverStore, ConfirmingASpeakerStoresTheTrimmedNameAndTheWholeWorkingCopy) {
    TranscriptTab tab(world.state());
    tab.resize(720, 600);
    test::showOffscreen(&tab);
    Meeting working = meeting("done");
    tab.setMeeting(working);
    // Typed notes elsewhere in the pane ride along with the confirmation.
    working.notes = "nota digitada e não salva";
    tab.setWorkingCopy([&working] { return working; });

    // A blank name does nothing.
    QLineEdit* field = tab.nameField(1);
    ASSERT_NE(field, nullptr);
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(tab.names().at(1), "");
    tab.confirm(1);
    EXPECT_FALSE(meeting("done").speakers[1].confirmed);

    field->selectAll();
    test::typeText(field, QString::fromUtf8(" Carla Mendes"));
    EXPECT_EQ(tab.names().at(1), " Carla Mendes");
    auto* button = [&] {
        for (QAbstractButton* b : field->parentWidget()->findChildren<QAbstractButton*>()) return b;
        return static_cast<QAbstractButton*>(nullptr);
    }();
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);  // the row is rebuilt after the click returns
    world.state().waitForBackgroundWork();  // the name is stored off the main thread

    const Meeting stored = meeting("done");
    EXPECT_EQ(stored.speakers[1].name, "Carla Mendes");
    EXPECT_EQ(stored.speakers[1].source, "manual");
    EXPECT_TRUE(stored.speakers[1].confirmed);
    EXPECT_EQ(stored.notes, "nota digitada e não salva");
    world.state().waitForBackgroundWork();
    EXPECT_EQ(world.learned(), std::vector<std::string>{"Carla Mendes"});

    // The refresh: "Voz salva", the chip "confirmado", no "provável" in her turns; the field keeps
    // what was typed.
    tab.setMeeting(stored);
    QCoreApplication::processEvents();
    const auto texts = test::visibleTexts(&tab);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Voz salva"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "confirmado"), 1);
    EXPECT_EQ(tab.nameField(1)->text(), " Carla Mendes");
    for (const Turn& t : tab.conversation()->turns())
        if (t.name.rfind("Carla", 0) == 0) {
            EXPECT_EQ(t.name, "Carla Mendes");
        }

    // Another meeting starts with no names typed.
    tab.setMeeting(meeting("speakers"));
    EXPECT_TRUE(tab.names().empty());
}

// The name is stored off the main thread, so the row shows "É essa pessoa" a while after the press
// (long on a four-hour meeting, or a database another program holds). A second press meanwhile
// (a double click, a press again because nothing seemed to happen) names the voice once: one
// profile sample, one export, not two from the same meeting.
TEST_F(TabsOverStore, PressingTheButtonAgainBeforeTheNameIsStoredNamesTheVoiceOnce) {
    MeetingDetail detail(world.state(), meeting("done"), 1);
    detail.resize(900, 700);
    test::showOffscreen(&detail);
    QCoreApplication::processEvents();
    TranscriptTab* tab = detail.transcriptTab();
    QLineEdit* field = tab->nameField(1);
    ASSERT_NE(field, nullptr);
    field->selectAll();
    test::typeText(field, QString::fromUtf8("Carla Mendes"));
    QAbstractButton* button = nullptr;
    for (QAbstractButton* b : field->parentWidget()->findChildren<QAbstractButton*>()) button = b;
    ASSERT_NE(button, nullptr);
    // Both presses before the write comes back to the main thread.
    button->click();
    button->click();
    world.state().waitForBackgroundWork();
    QCoreApplication::processEvents();
    world.state().waitForBackgroundWork();
    EXPECT_EQ(world.learned(), std::vector<std::string>{"Carla Mendes"});
    EXPECT_TRUE(meeting("done").speakers[1].confirmed);
    const auto texts = test::visibleTexts(tab);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Voz salva"), 1);

    // Another speaker of the same pane is named as before, with one press.
    QLineEdit* other = tab->nameField(0);
    ASSERT_NE(other, nullptr);
    other->selectAll();
    test::typeText(other, QString::fromUtf8("Bruno Lima"));
    QAbstractButton* second = nullptr;
    for (QAbstractButton* b : other->parentWidget()->findChildren<QAbstractButton*>()) second = b;
    ASSERT_NE(second, nullptr);
    second->click();
    world.state().waitForBackgroundWork();
    QCoreApplication::processEvents();
    world.state().waitForBackgroundWork();
    EXPECT_EQ(world.learned(), (std::vector<std::string>{"Carla Mendes", "Bruno Lima"}));
    EXPECT_EQ(meeting("done").speakers[0].name, "Bruno Lima");
}

// A name typed (not yet confirmed) while "Reprocessar tudo" runs: the new separation numbers the
// voices anew. The name stays with the voice it was typed for, so the press names that voice and
// not whoever now has its number; a voice no longer found takes the name with it.
TEST_F(TabsOverStore, ANameBeingTypedFollowsItsVoiceThroughANewSeparation) {
    Meeting m = meeting("done");
    m.speakers[0].embedding = std::vector<float>{1, 0, 0};
    m.speakers[1].embedding = std::vector<float>{0, 1, 0};
    world.add({m});
    MeetingDetail detail(world.state(), meeting("done"), 1);
    detail.resize(900, 700);
    test::showOffscreen(&detail);
    QCoreApplication::processEvents();
    TranscriptTab* tab = detail.transcriptTab();
    ASSERT_NE(tab->nameField(0), nullptr);
    tab->nameField(0)->selectAll();
    test::typeText(tab->nameField(0), QString::fromUtf8("Bruno Costa"));

    // The run's result: the two voices swapped numbers, and a third one came.
    Meeting result = meeting("done");
    result.speakers = {{0, "Falante 1", std::nullopt, "desconhecido", false, std::vector<float>{0, 1, 0}},
                       {1, "Falante 2", std::nullopt, "desconhecido", false, std::vector<float>{1, 0, 0}},
                       {2, "Falante 3", std::nullopt, "desconhecido", false, std::vector<float>{0, 0, 1}}};
    world.add({result});
    QCoreApplication::processEvents();
    EXPECT_EQ(tab->names(), (std::map<int, std::string>{{1, "Bruno Costa"}}));
    ASSERT_NE(tab->nameField(1), nullptr);
    EXPECT_EQ(tab->nameField(1)->text().toStdString(), "Bruno Costa");
    EXPECT_EQ(tab->nameField(0)->text().toStdString(), "Falante 1");
    tab->confirm(1);
    world.state().waitForBackgroundWork();
    const Meeting stored = meeting("done");
    EXPECT_EQ(stored.speakers[1].name, "Bruno Costa");
    EXPECT_EQ(stored.speakers[1].embedding, (std::optional<std::vector<float>>{{1, 0, 0}}));
    EXPECT_EQ(stored.speakers[0].name, "Falante 1");

    // Typed for a voice the next separation does not find: the name goes with it.
    QCoreApplication::processEvents();
    tab->nameField(2)->selectAll();
    test::typeText(tab->nameField(2), QString::fromUtf8("Dora"));
    Meeting again = meeting("done");
    again.speakers.pop_back();
    world.add({again});
    QCoreApplication::processEvents();
    EXPECT_EQ(tab->names().count(2), 0u);
    EXPECT_EQ(tab->nameField(0)->text().toStdString(), "Falante 1");
}

TEST_F(TabsOverStore, LongTranscriptBuildsRowsAsTheUserScrolls) {
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    auto* tab = new TranscriptTab(world.state());
    scroll.setWidget(tab);
    scroll.resize(800, 700);
    test::showOffscreen(&scroll);
    tab->setMeeting(meeting("long"));
    QCoreApplication::processEvents();
    const int turns = int(tab->conversation()->turns().size());
    ASSERT_GT(turns, 200);
    const int first = tab->conversation()->builtRows();
    EXPECT_LT(first, turns);
    EXPECT_GT(first, 0);
    for (int i = 0; i < 400 && tab->conversation()->builtRows() < turns; ++i) {
        scroll.verticalScrollBar()->setValue(scroll.verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(tab->conversation()->builtRows(), turns);
    // Rows follow the turns in order.
    EXPECT_EQ(tab->conversation()->row(turns - 1)->turn(), tab->conversation()->turns().back());
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {

// The turn at the top of what the scroll area shows.
int topTurn(QScrollArea& scroll, Conversation* conversation) {
    for (int i = conversation->firstBuiltRow(); i < conversation->firstBuiltRow() + conversation->builtRows(); ++i) {
        TurnView* row = conversation->row(i);
        if (row && row->mapTo(scroll.viewport(), QPoint(0, row->height())).y() > 0) return i;
    }
    return -1;
}

// Scrolls far past the rows made first, as a reader would go.
void readFarDown(QScrollBar* bar, Conversation* conversation) {
    for (int i = 0; i < 400 && conversation->builtRows() < 160; ++i) {
        bar->setValue(bar->value() + 400);
        QCoreApplication::processEvents();
    }
}

TEST_F(TabsOverStore, ARunsResultOrANameGivenKeepsTheReaderWhereTheyWere) {
    // Every turn's row changes under a reader far down the meeting's transcript, as the store
    // tells it: a speaker named elsewhere (each of their turns renamed), a run's result (every
    // segment new).
    const std::function<void(Meeting&)> changes[] = {
        [](Meeting& m) {
            m.speakers[2].name = "Gustavo Reis";
            m.speakers[2].confirmed = true;
        },
        [](Meeting& m) { m.segments = test::longTranscript(120); },
    };
    for (const auto& change : changes) {
        Meeting m = meeting("long");
        MeetingDetail detail(world.state(), m, 1);
        detail.resize(900, 700);
        test::showOffscreen(&detail);
        detail.resize(900, 700);
        QCoreApplication::processEvents();
        Conversation* conversation = detail.transcriptTab()->conversation();
        QScrollBar* bar = detail.verticalScrollBar();
        readFarDown(bar, conversation);
        // Back up a little, so rows lie made below the reader too.
        bar->setValue(bar->value() - 1000);
        QCoreApplication::processEvents();
        const int value = bar->value();
        const int top = topTurn(detail, conversation);
        ASSERT_GT(top, 80);

        change(m);
        world.add({m});
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        ASSERT_EQ(conversation->turns(), turns(m.segments, m));
        EXPECT_EQ(topTurn(detail, conversation), top);
        EXPECT_EQ(bar->value(), value);
    }
}

// A speaker named in a long transcript read far down: the rows made stay, the renamed ones with
// their new name and what the user selected in them; a name that joins two speakers' turns, or
// parts them again, keeps every other row. Each row shows the turn at its place.
TEST_F(TabsOverStore, ANameGivenKeepsTheRowsMadeAndWhatIsSelectedInThem) {
    Meeting m = meeting("long");
    MeetingDetail detail(world.state(), m, 1);
    detail.resize(900, 700);
    test::showOffscreen(&detail);
    QCoreApplication::processEvents();
    Conversation* conversation = detail.transcriptTab()->conversation();
    QScrollBar* bar = detail.verticalScrollBar();
    readFarDown(bar, conversation);
    ASSERT_GE(conversation->builtRows(), 160);

    // Turns go the user, Elisa, Fábio, Falante 3, and again; the row selected in is one renamed, one
    // whose turn grows by the next one's, one untouched.
    struct Step {
        const char* what;
        int selectedRow;
        std::function<void(Meeting&)> change;
    } steps[] = {
        {"Falante 3 named", 103,
         [](Meeting& x) {
             x.speakers[2].name = "Gustavo Reis";
             x.speakers[2].confirmed = true;
             x.speakers[2].source = "manual";
         }},
        {"named as the speaker before, their turns join", 102,
         [](Meeting& x) {
             for (int c : {1, 2}) {
                 x.speakers[std::size_t(c)].name = "Fábio Nunes";
                 x.speakers[std::size_t(c)].confirmed = true;
             }
         }},
        {"named apart again", 100,
         [](Meeting& x) { x.speakers[2].name = "Gustavo Reis"; }},
    };
    for (const Step& step : steps) {
        std::map<std::string, TurnView*> before;
        for (int i = 0; i < conversation->builtRows(); ++i) {
            TurnView* row = conversation->row(conversation->firstBuiltRow() + i);
            before[row->turn().id.uuidString()] = row;
        }
        // Selected for copying: a word of a row's text.
        TurnView* chosen = conversation->row(step.selectedRow);
        ASSERT_NE(chosen, nullptr);
        chosen->body()->setSelection(0, 5);
        const QString selected = chosen->body()->selectedText();
        ASSERT_FALSE(selected.isEmpty());
        const std::string chosenID = chosen->turn().id.uuidString();

        step.change(m);
        world.add({m});
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        ASSERT_EQ(conversation->turns(), turns(m.segments, m)) << step.what;
        EXPECT_GE(conversation->builtRows(), 150) << step.what;
        bool chosenKept = false;
        for (int i = 0; i < conversation->builtRows(); ++i) {
            const int index = conversation->firstBuiltRow() + i;
            TurnView* row = conversation->row(index);
            ASSERT_NE(row, nullptr) << step.what << " " << index;
            const Turn& turn = conversation->turns()[std::size_t(index)];
            ASSERT_EQ(row->turn(), turn) << step.what << " " << index;
            EXPECT_EQ(row->speaker()->text().toStdString(), turnSpeakerText(turn)) << step.what << " " << index;
            EXPECT_EQ(row->probable() != nullptr, turnIsProbable(turn)) << step.what << " " << index;
            const auto was = before.find(turn.id.uuidString());
            if (was == before.end()) continue;
            EXPECT_EQ(row, was->second) << step.what << ": the row of turn " << index << " was made again";
            if (turn.id.uuidString() == chosenID) {
                chosenKept = true;
                EXPECT_EQ(row->body()->selectedText(), selected) << step.what;
            }
        }
        EXPECT_TRUE(chosenKept) << step.what;
        chosen = nullptr;
    }
}

}  // namespace
}  // namespace sonavel
