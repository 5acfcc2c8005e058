#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "MeetingWorld.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Views/NotesTab.h"
#include "UITest.h"

namespace sonavel {
namespace {

TEST(NotesRules, UserLinesAreTrimmedExactAndNormalised) {
    const std::set<std::string> mine = userLines("  palavra  \n\n\tsegunda\r\nterceira\u2028quarta\u000Bquinta\u00A0");
    EXPECT_EQ(mine, (std::set<std::string>{"palavra", "segunda", "terceira", "quarta", "quinta"}));
    struct Case {
        const char* line;
        bool marked;
    } cases[] = {
        {"palavra", true},        {"    palavra", true},  {"palavra\t ", true},
        {"- palavra", false},     {"Palavra", false},   {"palavra\r", false},
        {"", false},              {"   ", false},       {"segunda", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isUserLine(c.line, mine), c.marked) << '"' << c.line << '"';
    // Composed and decomposed letters are one line.
    const std::set<std::string> accented = userLines("a\u0303o");  // a + combining tilde + o
    EXPECT_TRUE(isUserLine("\u00E3o", accented));
    EXPECT_TRUE(userLines(" \n\t\n").empty());
}

TEST(NotesRules, LineLayouts) {
    using K = NoteLineLayout::Kind;
    struct Case {
        const char* raw;
        K kind;
        int level;
        double size;
        const char* text;
    } cases[] = {
        {"### Três", K::heading, 0, 19, "Três"},
        {"## Dois", K::heading, 0, 19, "Dois"},
        {"# Um", K::heading, 0, 22, "Um"},
        {"#", K::heading, 0, 22, ""},
        {"#palavra", K::heading, 0, 22, "palavra"},
        {"    # recuado", K::heading, 0, 22, "recuado"},
        {"  - item", K::bullet, 1, 0, "item"},
        {"* item", K::bullet, 0, 0, "item"},
        {"\t- item", K::bullet, 0, 0, "item"},
        {"-item", K::plain, 0, 0, "-item"},
        {"   texto", K::plain, 1, 0, "texto"},
        {" texto", K::plain, 0, 0, "texto"},
        {"", K::spacer, 0, 0, ""},
        {"    ", K::spacer, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const NoteLineLayout l = noteLineLayout(c.raw);
        EXPECT_EQ(l.kind, c.kind) << c.raw;
        EXPECT_EQ(l.level, c.level) << c.raw;
        if (c.kind == K::heading) {
            EXPECT_EQ(l.headingSize, c.size) << c.raw;
        }
        EXPECT_EQ(l.text, c.text) << c.raw;
    }
}

TEST(NotesRules, PlaceholderByStatusNotesAndModel) {
    struct Case {
        MeetingStatus status;
        std::optional<std::string> enhanced;
        bool model;
        std::optional<std::string> text;
    } cases[] = {
        {MeetingStatus::done, "# notas", false, std::nullopt},
        {MeetingStatus::processing, "# notas", false, std::nullopt},
        {MeetingStatus::done, "", true, "Sem notas do Claude para esta reunião."},
        {MeetingStatus::done, std::nullopt, false,
         "Para ter notas e resumo, coloque a chave da API do Claude em Ajustes."},
        {MeetingStatus::failed, std::nullopt, true, "As notas aparecem aqui quando o processamento terminar."},
        {MeetingStatus::recording, std::nullopt, false, "As notas aparecem aqui quando o processamento terminar."},
        {MeetingStatus::processing, "", true, "As notas aparecem aqui quando o processamento terminar."},
    };
    for (const Case& c : cases) {
        Meeting m;
        m.status = c.status;
        m.enhancedNotes = c.enhanced;
        EXPECT_EQ(notesPlaceholder(m, c.model), c.text) << toString(c.status);
    }
}

// The block of the document that shows line `i` of the Markdown.
QTextBlock line(NotesDocument& doc, int i) { return doc.document()->findBlockByNumber(i); }

TEST(NotesDocumentRendered, MarksTheUsersLinesAndStylesEachLine) {
    test::ensureApplication();
    const std::string markdown =
        "# Título\n## Sub\n- palavra\npalavra\n  palavra\nPalavra\nlinha com **negrito** e *ênfase*\n\n---\n"
        "  - fundo\ntexto\r";
    NotesDocument doc(markdown, " palavra \n\ntexto");
    doc.resize(600, 10);
    test::showOffscreen(&doc);
    EXPECT_EQ(doc.marked(),
              (std::vector<bool>{false, false, false, true, true, false, false, false, false, false, false}));
    EXPECT_EQ(doc.document()->blockCount(), 11);

    // Headings in the serif face, 22 and 19, always ink, however they match.
    const QTextCharFormat h1 = line(doc, 0).begin().fragment().charFormat();
    const QTextCharFormat h2 = line(doc, 1).begin().fragment().charFormat();
    EXPECT_EQ(h1.font().pixelSize(), 22);
    EXPECT_EQ(h2.font().pixelSize(), 19);
    EXPECT_EQ(h1.font().families().value(0), Theme::serifFamily());
    EXPECT_EQ(line(doc, 0).text(), "Título");
    EXPECT_EQ(line(doc, 0).blockFormat().leftMargin(), 0);

    // The user's line in ink and medium weight, the model's muted and regular.
    const QTextCharFormat mineFormat = line(doc, 3).begin().fragment().charFormat();
    const QTextCharFormat theirs = line(doc, 5).begin().fragment().charFormat();
    EXPECT_EQ(mineFormat.foreground().color(), Theme::ink.resolve(Appearance::light));
    EXPECT_EQ(mineFormat.fontWeight(), QFont::Medium);
    EXPECT_EQ(theirs.foreground().color(), Theme::muted.resolve(Appearance::light));
    EXPECT_EQ(theirs.fontWeight(), QFont::Normal);
    EXPECT_EQ(theirs.font().pixelSize(), 15);
    // Two leading spaces indent a plain line one level.
    EXPECT_EQ(line(doc, 4).blockFormat().leftMargin(), 20);

    // Inline Markdown of one line: the word in bold, the rest regular, no asterisks left.
    const QTextBlock bold = line(doc, 6);
    EXPECT_EQ(bold.text(), "linha com negrito e ênfase");
    bool sawBold = false, sawItalic = false;
    for (auto it = bold.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        if (f.text() == "negrito") sawBold = f.charFormat().fontWeight() >= QFont::Bold;
        if (f.text() == "ênfase") sawItalic = f.charFormat().fontItalic();
        EXPECT_EQ(f.charFormat().font().pixelSize(), 15);
    }
    EXPECT_TRUE(sawBold);
    EXPECT_TRUE(sawItalic);
    // A thematic break is not lost; an empty line is a 4-pixel spacer.
    EXPECT_EQ(line(doc, 8).text(), "---");
    EXPECT_EQ(line(doc, 7).blockFormat().lineHeight(), 4);
    // The nested bullet is indented one level; its dot is the model's yellow.
    EXPECT_EQ(line(doc, 9).blockFormat().leftMargin(), 20 + 13);
    EXPECT_EQ(line(doc, 2).begin().fragment().charFormat().foreground().color(),
              Theme::yellow.resolve(Appearance::light));
    // Lines split at line feeds only: "texto\r" is not the typed "texto".
    EXPECT_FALSE(doc.marked()[10]);
    // The whole stack is laid out, not cut.
    EXPECT_GE(doc.height(), int(doc.document()->size().height()));

    // In the dark the same lines take the dark colours at the next paint.
    Theme::setWindowAppearance(&doc, Appearance::dark);
    doc.grab();
    EXPECT_EQ(line(doc, 3).begin().fragment().charFormat().foreground().color(), Theme::ink.resolve(Appearance::dark));
    EXPECT_EQ(line(doc, 5).begin().fragment().charFormat().foreground().color(),
              Theme::muted.resolve(Appearance::dark));
}

// Set again with other typed notes, the document marks the lines a document made anew for them
// marks: blanks, line breaks, letter case and composed letters as there.
TEST(NotesDocumentRendered, TypedNotesSetAgainMarkWhatNotesShownAnewMark) {
    test::ensureApplication();
    const std::string markdown =
        "# Título\n- palavra\npalavra\n\u00E3o\n\u0915\u093C\ntexto\r\n  segunda linha  \nfim";
    NotesDocument doc(markdown, "");
    doc.resize(600, 10);
    test::showOffscreen(&doc);
    const char* typed[] = {
        "palavra",
        "  palavra\u00A0\u3000",
        "a\u0303o",           // decomposed: the line "ão"
        "\u0958",             // composes to two letters, the line of U+0915 U+093C
        "x\u2028palavra\u2029fim",
        "texto\r\nsegunda linha",
        "Palavra\n- palavra\nTítulo",
        "palavra\npalavra\n\n\tfim\v\u00E3o\u0085segunda linha\f\u0915\u093C",
        "",
        "fim",
    };
    for (const char* t : typed) {
        doc.set(markdown, t);
        NotesDocument fresh(markdown, t);
        EXPECT_EQ(doc.marked(), fresh.marked()) << '"' << t << '"';
    }
    EXPECT_EQ(doc.marked(), (std::vector<bool>{false, false, false, false, false, false, false, true}));
}

using NotesTabTest = test::StoredMeetingsTest;

TEST_F(NotesTabTest, TypedNotesSurviveAListRefreshAndAreSavedByTheButton) {
    NotesTab tab(world.state());
    tab.resize(700, 600);
    test::showOffscreen(&tab);
    tab.setMeeting(meeting("done"));
    EXPECT_FALSE(tab.notesOpen());
    tab.setNotesOpen(true);
    EXPECT_FALSE(tab.editInProgress());

    tab.editor()->moveCursor(QTextCursor::End);
    test::typeText(tab.editor(), QString::fromUtf8("\nnova ideia durante o processamento"));
    const std::string typed = tab.typedNotes();
    ASSERT_EQ(tab.editInProgress(), typed);

    // Something else changes the list (processing ends, another meeting is saved): the detail
    // hands the tab the stored meeting again.
    Meeting other = meeting("failed");
    other.title = "Entrevista técnica (revisada)";
    world.state().saveEdited(other);
    tab.setMeeting(meeting("done"));
    EXPECT_EQ(tab.typedNotes(), typed);
    EXPECT_EQ(tab.editInProgress(), typed);

    // The button stores exactly the typed text, then asks for notes again without re-transcribing.
    QTest::mouseClick(tab.redoButton(), Qt::LeftButton);
    EXPECT_EQ(meeting("done").notes, typed);
    world.state().waitForBackgroundWork();
    const auto calls = world.finishCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "done");
    EXPECT_EQ(calls[0].notes, typed);
    EXPECT_FALSE(calls[0].retranscribe);
    EXPECT_TRUE(calls[0].summarize);
    tab.setMeeting(meeting("done"));
    EXPECT_FALSE(tab.editInProgress());
    EXPECT_EQ(tab.typedNotes(), typed);

    // The button stores the detail's whole working copy: a title typed in the header goes too.
    Meeting working = meeting("done");
    working.title = "Planejamento do trimestre (revisto)";
    tab.setWorkingCopy([&working] { return working; });
    test::typeText(tab.editor(), QString::fromUtf8(" ✍️"));
    QTest::mouseClick(tab.redoButton(), Qt::LeftButton);
    world.state().waitForBackgroundWork();
    EXPECT_EQ(meeting("done").title, "Planejamento do trimestre (revisto)");
    EXPECT_EQ(world.finishCalls().back().notes, typed + " ✍️");
}

TEST_F(NotesTabTest, WithoutAnEditTheStoredNotesReplaceTheEditor) {
    NotesTab tab(world.state());
    tab.setMeeting(meeting("done"));
    Meeting changed = meeting("done");
    changed.notes = "escrito em outro lugar";
    world.state().saveEdited(changed);
    world.state().waitForBackgroundWork();
    tab.setMeeting(meeting("done"));
    EXPECT_EQ(tab.typedNotes(), "escrito em outro lugar");
    // Another meeting never inherits an edit.
    test::typeText(tab.editor(), QString::fromUtf8(" e mais"));
    tab.setMeeting(meeting("acentos"));
    EXPECT_EQ(tab.typedNotes(), meeting("acentos").notes);
    EXPECT_FALSE(tab.editInProgress());
}

TEST_F(NotesTabTest, TypingMarksMatchingLinesAtOnce) {
    NotesTab tab(world.state());
    tab.resize(700, 600);
    test::showOffscreen(&tab);
    tab.setMeeting(meeting("done"));
    tab.setNotesOpen(true);
    // "Uma linha *completada* pelo modelo." is the model's until the user types it.
    const auto& before = tab.document()->marked();
    EXPECT_FALSE(before.back());
    tab.editor()->moveCursor(QTextCursor::End);
    test::typeText(tab.editor(), QString::fromUtf8("\nUma linha *completada* pelo modelo."));
    EXPECT_TRUE(tab.document()->marked().back());
}

// A key that makes no line of the notes the user's leaves them as shown: written and laid out
// again at each key, notes typed up to a megabyte took the window away for a good part of it.
TEST_F(NotesTabTest, AKeyThatChangesNoMarkLeavesTheShownNotesAlone) {
    NotesTab tab(world.state());
    tab.resize(700, 600);
    test::showOffscreen(&tab);
    tab.setMeeting(meeting("done"));
    tab.setNotesOpen(true);
    ASSERT_TRUE(tab.document()->isSettled());
    const std::vector<bool> before = tab.document()->marked();
    QTextDocument* shown = tab.document()->document();
    int changes = 0;
    QObject::connect(shown, &QTextDocument::contentsChanged, [&changes] { ++changes; });
    tab.editor()->moveCursor(QTextCursor::End);
    test::typeText(tab.editor(), QString::fromUtf8("\nUma linha"));
    EXPECT_EQ(tab.document()->document(), shown);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(tab.document()->marked(), before);
    // The rest of a line of the notes makes it the user's at once.
    test::typeText(tab.editor(), QString::fromUtf8(" *completada* pelo modelo."));
    EXPECT_TRUE(tab.document()->marked().back());
    EXPECT_GT(changes, 0);
}

TEST_F(NotesTabTest, PlaceholderTextsByMeeting) {
    NotesTab tab(world.state());
    struct Case {
        const char* id;
        bool placeholder;
    } cases[] = {{"done", false}, {"processing", true}, {"failed", true}, {"recording", true}, {"no-notes", true},
                 {"acentos", false}};
    for (const Case& c : cases) {
        tab.setMeeting(meeting(c.id));
        EXPECT_EQ(!tab.placeholderText().isEmpty(), c.placeholder) << c.id;
    }
    tab.setMeeting(meeting("failed"));
    EXPECT_EQ(tab.placeholderText(), "As notas aparecem aqui quando o processamento terminar.");
}

// Tab types a tab in the typed notes, so only Ctrl+Tab and Ctrl+Shift+Tab lead a keyboard user
// out of them, on to the button and back to the group's disclosure.
TEST_F(NotesTabTest, TheKeyboardLeavesTheTypedNotesWithCtrlTabBothWays) {
    NotesTab tab(world.state());
    tab.resize(700, 600);
    test::showOffscreen(&tab);
    tab.setMeeting(meeting("done"));
    tab.setNotesOpen(true);
    tab.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tab, 5000));
    QWidget* editor = tab.editor();
    editor->setFocus(Qt::MouseFocusReason);
    tab.editor()->moveCursor(QTextCursor::End);
    const QString before = tab.editor()->toPlainText();
    QTest::keyClick(editor, Qt::Key_Tab);
    QTest::keyClicks(editor, "b");
    EXPECT_EQ(tab.editor()->toPlainText(), before + QStringLiteral("\tb"));

    QTest::keyClick(editor, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), tab.redoButton()) << "Ctrl+Tab left the keyboard in the notes";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::focusWidget(), editor);
    QTest::keyClick(editor, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QWidget* back = QApplication::focusWidget();
    EXPECT_NE(back, editor) << "Ctrl+Shift+Tab left the keyboard in the notes";
    EXPECT_TRUE(back && tab.isAncestorOf(back));
    EXPECT_EQ(tab.editor()->toPlainText(), before + QStringLiteral("\tb"));
    // Where the keys land, a screen reader read a nameless editor: its title is the group's
    // disclosure above it.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(editor);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name).toStdString(), "O que você digitou");
}

}  // namespace
}  // namespace sonavel
